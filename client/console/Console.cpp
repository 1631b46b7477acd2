/*
 * Runs a command interpreter: a line comes from readline or from a LineReader, may enter the
 * history, and goes to executeCommand, which finds its first word in a table and calls that
 * function with an argument vector. Scripts feed their lines through the same executeCommand and
 * stop at the first result other than 0. Readline has a single global history, so activeConsole
 * records whose history it holds; when another console reads a line, the previous one's history is
 * parked in its Impl.
 */
#include "console/Console.h"

#include <fcntl.h>
#include <readline/history.h>
#include <readline/readline.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <unordered_map>

#include "console/LineReader.h"
#include "console/LineSplit.h"

namespace CppReadline {

namespace {

using CommandMap = std::unordered_map<std::string, CommandFunction>;

// The console whose history readline holds and whose commands Tab offers. It is null until a
// console first reads a line, and again once the active console is destroyed.
Console *activeConsole = nullptr;
// Readline's empty history as it was before any console existed; a console
// that has not been used yet starts from it.
HISTORY_STATE *initialHistory = history_get_history_state();
CommandMap::const_iterator completionCursor;

// Typed lines may hold secrets; clear them before the memory is released.
void wipe(void *data, std::size_t size) {
    // Writes through a volatile pointer must be carried out, so the compiler cannot drop them as
    // stores to memory about to be freed.
    volatile unsigned char *p = static_cast<volatile unsigned char *>(data);
    while (size-- > 0) *p++ = 0;
}

void wipe(std::string &text) {
    if (!text.empty()) wipe(&text[0], text.size());
    text.clear();
}

// Frees a parked history: the entries, their array and the record. It must not get a state that
// readline still uses, because the record shares its array with readline.
void releaseHistoryState(HISTORY_STATE *state) {
    if (state == nullptr) return;
    for (int i = 0; i < state->length; ++i) {
        histdata_t data = free_history_entry(state->entries[i]);
        std::free(data);
    }
    std::free(state->entries);
    std::free(state);
}

struct FileCloser {
    int fd;
    ~FileCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// Nested runs of scripts, counted across consoles.
struct ScriptDepth {
    explicit ScriptDepth(int &depth) : depth_(depth) { ++depth_; }
    ~ScriptDepth() { --depth_; }
    int &depth_;
};

}  // namespace

struct Console::Impl {
    std::string greeting;
    CommandMap commands;
    HISTORY_STATE *savedHistory = nullptr;
    HistoryFilter historyFilter;
    int inputFd = -1;  // -1: the terminal through readline
    std::unique_ptr<LineReader> input;
    // Each console has its own count; executeFile holds it raised for as long as a script runs.
    int scriptDepth = 0;
};

Console::Console(const std::string &greeting) : pimpl_(std::make_unique<Impl>()) {
    pimpl_->greeting = greeting;
    rl_attempted_completion_function = &Console::completeCommandName;
    if (!::isatty(STDIN_FILENO)) readFrom(STDIN_FILENO);

    registerCommand("help", [this](int, char **) {
        std::cout << "Available commands are:\n";
        for (const auto &name : listCommandNames()) std::cout << "\t" << name << "\n";
        return 0;
    });
    registerCommand("run", [this](int argc, char **argv) {
        if (argc < 2) {
            std::cout << "Usage: " << argv[0] << " script_filename\n";
            return 1;
        }
        // The script's result becomes this command's result, so a -1 inside a script also ends the
        // console.
        return executeFile(argv[1]);
    });
}

Console::~Console() {
    if (activeConsole == this) {
        // Readline keeps using its own array; hand it back empty.
        HISTORY_STATE *current = history_get_history_state();
        // clear_history frees the entries but not the array that held them, so the array is freed
        // through the record fetched before. Installing the initial state then replaces readline's
        // pointer to it.
        clear_history();
        std::free(current->entries);
        std::free(current);
        history_set_history_state(initialHistory);
        activeConsole = nullptr;
    }
    releaseHistoryState(pimpl_->savedHistory);
}

void Console::registerCommand(const std::string &name, CommandFunction command) {
    pimpl_->commands[name] = std::move(command);
}

void Console::setCommandList(CommandList commands) { commands_ = std::move(commands); }

void Console::setHistoryFilter(HistoryFilter filter) { pimpl_->historyFilter = std::move(filter); }

void Console::readFrom(int fd) {
    pimpl_->inputFd = fd;
    pimpl_->input = std::make_unique<LineReader>(fd, true);
}

// Works on the list from setCommandList, not on the command table: a command that was only
// registered can be called but is not listed. A name such as "phase1" becomes an empty string.
std::vector<std::string> Console::listCommandNames() const {
    std::vector<std::string> names;
    names.reserve(commands_.size());
    for (const auto &entry : commands_) {
        names.push_back(entry.first.rfind("phase", 0) == 0 ? std::string() : entry.first);
    }
    return names;
}

// Switches readline's global history to this console. The outgoing state must be saved before the
// incoming one is installed, or the pointer to its entries would be lost.
void Console::activateHistory() {
    if (activeConsole == this) return;
    if (activeConsole != nullptr) {
        releaseHistoryState(activeConsole->pimpl_->savedHistory);
        activeConsole->pimpl_->savedHistory = history_get_history_state();
    }
    if (pimpl_->savedHistory != nullptr) {
        history_set_history_state(pimpl_->savedHistory);
        // Readline owns the entries again; only the record itself is ours.
        std::free(pimpl_->savedHistory);
        pimpl_->savedHistory = nullptr;
    } else {
        history_set_history_state(initialHistory);
    }
    activeConsole = this;
}

int Console::readLine() {
    activateHistory();
    std::string line;
    if (pimpl_->input) {
        switch (pimpl_->input->next(line)) {
            case LineReader::Status::Line:
                break;
            case LineReader::Status::TooLong:
                std::cout << "Input line longer than " << kMaxLineLength << " bytes was ignored."
                          << std::endl;
                // Not -1: the reader has already skipped this line to its end, so the next call
                // can go on with the following one.
                return 1;
            case LineReader::Status::Error:
                std::cout << "Could not read the input: " << std::strerror(errno) << "\n";
                [[fallthrough]];
            case LineReader::Status::End:
                std::cout << std::endl;
                return -1;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
    } else {
        char *raw = readline(pimpl_->greeting.c_str());
        if (raw == nullptr) {
            std::cout << std::endl;
            return -1;
        }
        line = raw;
        // The returned copy and readline's edit buffer both hold the typed text, so each is
        // cleared; the copy in line is still needed and is cleared after the command has run.
        wipe(raw, std::strlen(raw));
        std::free(raw);
        if (rl_line_buffer != nullptr) wipe(rl_line_buffer, std::strlen(rl_line_buffer));
    }
    if (!line.empty() && (!pimpl_->historyFilter || pimpl_->historyFilter(line))) {
        add_history(line.c_str());
    }
    int result = executeCommand(line);
    wipe(line);
    return result;
}

// Splits the line twice: white space alone finds the name, and the quote-aware split builds the
// arguments. For run "my file" there are three words but argc is 2, with argv[1] holding my file.
// An empty line counts as success.
int Console::executeCommand(const std::string &line) {
    const std::vector<std::string> words = splitWords(line);
    if (words.empty()) return 0;
    auto found = pimpl_->commands.find(words.front());
    if (found == pimpl_->commands.end()) {
        std::cout << "Command '" << words.front() << "' not found.\n" << std::flush;
        return 1;
    }
    std::vector<std::string> arguments = splitArguments(line);
    std::vector<char *> argv;
    argv.reserve(arguments.size() + 1);
    // argv points straight into the argument strings, so these must not be resized or reassigned
    // until the command has returned.
    for (auto &argument : arguments) argv.push_back(&argument[0]);
    argv.push_back(nullptr);

    // Copy the function: a command may register or replace commands while it runs.
    CommandFunction command = found->second;
    int result = 1;
    try {
        result = command(static_cast<int>(arguments.size()), argv.data());
    } catch (const std::exception &e) {
        std::cout << "Command '" << words.front() << "' failed: " << e.what() << "\n";
        result = 1;
    }
    for (auto &argument : arguments) wipe(argument);
    std::cout << std::flush;
    return result;
}

int Console::executeFile(const std::string &fileName) {
    // Checked before the count is raised: with 15 scripts open a 16th may start, and with 16 open
    // the next is refused.
    if (pimpl_->scriptDepth >= kMaxScriptDepth) {
        std::cout << "Scripts nested deeper than " << kMaxScriptDepth << " levels; stopped.\n";
        return 1;
    }
    FileCloser file{::open(fileName.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) {
        std::cout << "Could not find the specified file to execute.\n";
        return 1;
    }
    ScriptDepth depth(pimpl_->scriptDepth);
    return runScript(file.fd, fileName);
}

int Console::runScript(int fd, const std::string &fileName) {
    LineReader reader(fd, false);
    std::string line;
    int n = 0;
    for (;;) {
        const LineReader::Status status = reader.next(line);
        if (status == LineReader::Status::End) return 0;
        if (status == LineReader::Status::Error) {
            std::cout << "Could not read " << fileName << ": " << std::strerror(errno) << "\n";
            return 1;
        }
        if (status == LineReader::Status::TooLong) {
            std::cout << fileName << ":" << reader.lineCount() << ": line longer than "
                      << kMaxLineLength << " bytes; script stopped.\n";
            return 1;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line.front() == '#') continue;
        // Commands receive their arguments as C strings, which a NUL byte would cut short
        // unnoticed.
        if (line.find('\0') != std::string::npos) {
            std::cout << fileName << ":" << reader.lineCount()
                      << ": line holds a NUL byte; script stopped.\n";
            return 1;
        }
        // A script line that carries a secret is announced without its arguments.
        if (!pimpl_->historyFilter || pimpl_->historyFilter(line)) {
            std::cout << "[" << n << "] " << line << "\n";
        } else {
            const std::vector<std::string> words = splitWords(line);
            std::cout << "[" << n << "] " << (words.empty() ? std::string() : words.front())
                      << " (arguments not shown: they hold a secret)\n";
        }
        int result = executeCommand(line);
        wipe(line);
        if (result != 0) return result;
        std::cout << "\n";
        ++n;
    }
}

char **Console::completeCommandName(const char *text, int start, int /*end*/) {
    // Only the first word is a command name; for later words the null result leaves readline to
    // its default file name completion.
    if (start != 0) return nullptr;
    return rl_completion_matches(text, &Console::nextCommandMatch);
}

// Readline calls this with state 0 to start and then with other values until it returns null;
// completionCursor keeps the place in between. The text may occur anywhere in a name, so "un"
// finds "run".
char *Console::nextCommandMatch(const char *text, int state) {
    if (activeConsole == nullptr) return nullptr;
    const CommandMap &commands = activeConsole->pimpl_->commands;
    if (state == 0) completionCursor = commands.begin();
    while (completionCursor != commands.end()) {
        const std::string &name = (completionCursor++)->first;
        // Readline releases each match with free, so it needs a malloc'ed copy.
        if (name.find(text) != std::string::npos) return strdup(name.c_str());
    }
    return nullptr;
}

}  // namespace CppReadline
