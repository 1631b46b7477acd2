// The client's command interpreter: a prompt with line editing, history and
// Tab completion of command names, a table of named commands called like
// program entry points, and script files of commands.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace CppReadline {

// A command: argc and argv with argv[0] the command's name (argv[argc] is a
// null pointer); 0 for success, -1 to end the console, anything else a failure.
using CommandFunction = std::function<int(int, char **)>;
using CommandList = std::vector<std::pair<std::string, CommandFunction>>;
// Decides whether a line is free of secrets (true). Other lines are kept out
// of the history, and a script shows them without their arguments.
using HistoryFilter = std::function<bool(const std::string &)>;

// Scripts may run scripts, but a script that runs itself must not exhaust the stack.
constexpr int kMaxScriptDepth = 16;

class Console {
  public:
    explicit Console(const std::string &greeting);
    ~Console();
    Console(const Console &) = delete;
    Console &operator=(const Console &) = delete;

    // Replaces an existing command of the same name.
    void registerCommand(const std::string &name, CommandFunction command);
    // The ordered list shown by "help"; names beginning with "phase" separate groups.
    void setCommandList(CommandList commands);
    void setHistoryFilter(HistoryFilter filter);
    // Reads lines from `fd` without line editing or prompt instead of from the
    // terminal. Chosen automatically when standard input is not a terminal.
    void readFrom(int fd);

    // Reads and runs one line; -1 at the end of input or when a command asks to end.
    int readLine();
    int executeCommand(const std::string &line);
    int executeFile(const std::string &fileName);
    std::vector<std::string> listCommandNames() const;

  private:
    struct Impl;

    void activateHistory();
    int runScript(int fd, const std::string &fileName);
    static char **completeCommandName(const char *text, int start, int end);
    static char *nextCommandMatch(const char *text, int state);

    std::unique_ptr<Impl> pimpl_;
    CommandList commands_;
};

}  // namespace CppReadline
