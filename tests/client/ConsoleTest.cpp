/*
 * Drives a console with command lines, script files and input read from a descriptor, and checks
 * results, printed text and history. The fixture registers a command that stores its arguments and
 * returns a number taken from them, so a test can choose which line fails and then see which lines
 * ran. A result of 0 lets a script go on, another value stops it and becomes its result, and -1
 * ends the console. Readline's history list is shared by the process, so the last test switches
 * between two consoles.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <readline/history.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "console/Console.h"
#include "console/LineReader.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// A console with a command that records its calls and answers a chosen value,
// and a temporary folder for scripts.
class ConsoleFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/qelm-console-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        console_.registerCommand("rec", [this](int argc, char **argv) {
            std::vector<std::string> call;
            for (int i = 0; i < argc; ++i) call.emplace_back(argv[i]);
            EXPECT_EQ(argv[argc], nullptr);
            calls_.push_back(call);
            // The first argument picks the result: "rec 3 c" returns 3, while a bare "rec" returns
            // 0. atoi also gives 0 for text that is no number.
            return argc > 1 ? std::atoi(argv[1]) : 0;
        });
        console_.registerCommand("quit", [](int, char **) { return -1; });
    }
    void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

    std::string script(const std::string &name, const std::string &content) {
        std::string path = dir_ + "/" + name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is returned. Binary mode keeps line ends exactly as given.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // Runs a command line and returns its result, with the printed text in `out`.
    int run(const std::string &line, std::string &out) {
        CaptureStdout();
        int result = console_.executeCommand(line);
        out = GetCapturedStdout();
        return result;
    }

    std::string dir_;
    CppReadline::Console console_{"test> "};
    std::vector<std::vector<std::string>> calls_;
};

TEST_F(ConsoleFixture, PassesTheArgumentVectorAndTheResult) {
    std::string out;
    EXPECT_EQ(run("  rec 7 \"AB 12\"", out), 7);
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0], (std::vector<std::string>{"rec", "7", "AB 12"}));
    // A tab counts as blank here although the argument split does not treat it as a separator; the
    // line must give 0 without reaching a command.
    EXPECT_EQ(run(" \t ", out), 0);
    EXPECT_EQ(calls_.size(), 1u);
}

TEST_F(ConsoleFixture, UnknownCommandIsReported) {
    std::string out;
    EXPECT_EQ(run("nosuch -x", out), 1);
    EXPECT_EQ(out, "Command 'nosuch' not found.\n");
}

TEST_F(ConsoleFixture, ThrowingCommandFailsWithoutEndingTheConsole) {
    console_.registerCommand("boom", [](int, char **) -> int { throw std::runtime_error("bad"); });
    std::string out;
    EXPECT_EQ(run("boom", out), 1);
    EXPECT_NE(out.find("bad"), std::string::npos);
}

TEST_F(ConsoleFixture, HelpListsTheOrderedCommandsWithBlankSeparators) {
    // All three handlers are null, yet only "phase1" prints as a blank entry, so the help goes by
    // the name.
    console_.setCommandList({{"rec", nullptr}, {"phase1", nullptr}, {"quit", nullptr}});
    std::string out;
    EXPECT_EQ(run("help ignored", out), 0);
    EXPECT_EQ(out, "Available commands are:\n\trec\n\t\n\tquit\n");
}

TEST_F(ConsoleFixture, RunWithoutFileShowsUsage) {
    std::string out;
    EXPECT_EQ(run("run", out), 1);
    EXPECT_EQ(out, "Usage: run script_filename\n");
}

TEST_F(ConsoleFixture, ScriptRunsInOrderSkipsCommentsAndStopsAtFirstFailure) {
    std::string path = script("s", "# note\nrec 0 a\n\nrec 0 b\nrec 3 c\nrec 0 never\n");
    std::string out;
    EXPECT_EQ(run("run " + path, out), 3);
    // The comment line takes no number, but the blank line does: it is shown as [1], so "rec 0 b"
    // becomes [2]. The result 3 stops the script before "rec 0 never".
    EXPECT_EQ(out, "[0] rec 0 a\n\n[1] \n\n[2] rec 0 b\n\n[3] rec 3 c\n");
    ASSERT_EQ(calls_.size(), 3u);
    EXPECT_EQ(calls_.back().back(), "c");
}

TEST_F(ConsoleFixture, ScriptDoesNotShowSecretArguments) {
    // The history filter also governs what a script shows: a refused line prints its command name
    // without arguments, yet the command still receives them in full.
    console_.setHistoryFilter(
        [](const std::string &line) { return line.find("SECRET") == std::string::npos; });
    std::string out;
    EXPECT_EQ(run("run " + script("s", "rec 0 SECRET\n"), out), 0);
    EXPECT_EQ(out.find("SECRET"), std::string::npos);
    EXPECT_EQ(out.rfind("[0] rec (arguments not shown", 0), 0u) << out;
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].back(), "SECRET");
}

TEST_F(ConsoleFixture, QuitInsideScriptEndsWithMinusOne) {
    std::string path = script("s", "rec\nquit\nrec never\n");
    std::string out;
    EXPECT_EQ(run("run " + path, out), -1);
    EXPECT_EQ(calls_.size(), 1u);
}

TEST_F(ConsoleFixture, ScriptLineEndsAreForgiving) {
    // CRLF line ends and a last line without a line end still run as typed.
    std::string path = script("s", "rec 0 a\r\nrec 0 b");
    std::string out;
    EXPECT_EQ(run("run " + path, out), 0);
    ASSERT_EQ(calls_.size(), 2u);
    EXPECT_EQ(calls_[0], (std::vector<std::string>{"rec", "0", "a"}));
    EXPECT_EQ(calls_[1], (std::vector<std::string>{"rec", "0", "b"}));
}

struct BadScript {
    const char *name;
    std::string content;
    const char *message;
};

TEST_F(ConsoleFixture, MalformedScriptsStopWithAMessage) {
    const std::string huge(CppReadline::kMaxLineLength + 10, 'x');
    // The explicit lengths 16 and 10 are needed because a plain literal would be cut at its first
    // NUL. The "\x7f" stands in its own literal since the E after it would otherwise be read as
    // another hex digit.
    const std::vector<BadScript> cases = {
        {"nul", std::string("rec 0 a\nrec\0 0 b\n", 16), "NUL byte"},
        {"huge", "rec 0 a\n" + huge, "longer than"},
        {"huge-comment", "#" + huge + "\nrec 0 b\n", "longer than"},
        {"binary",
         std::string("\x7f"
                     "ELF\x02\x01\x01\0\0\0",
                     10),
         "NUL byte"},
    };
    for (const BadScript &c : cases) {
        calls_.clear();
        std::string out;
        EXPECT_EQ(run("run " + script(c.name, c.content), out), 1) << c.name;
        EXPECT_NE(out.find(c.message), std::string::npos) << c.name << ": " << out;
        // At most the valid first line runs; the overlong comment shows that the length limit
        // covers comments too.
        EXPECT_LE(calls_.size(), 1u) << c.name;
        EXPECT_LT(out.size(), 1024u) << c.name;
    }
}

TEST_F(ConsoleFixture, UnreadableScriptsFailCleanly) {
    std::string out;
    EXPECT_EQ(run("run " + dir_ + "/missing", out), 1);
    EXPECT_EQ(out, "Could not find the specified file to execute.\n");
    EXPECT_EQ(run("run " + dir_, out), 1);
    EXPECT_NE(out.find("Could not read"), std::string::npos);
}

TEST_F(ConsoleFixture, SelfRunningScriptIsStoppedByTheDepthLimit) {
    std::string path = dir_ + "/self";
    script("self", "rec 0\nrun " + path + "\n");
    std::string out;
    EXPECT_EQ(run("run " + path, out), 1);
    // Each level records one call and then runs the file again, so the count equals the depth
    // limit. The refused run returns 1, which stops the levels above it in turn.
    EXPECT_EQ(calls_.size(), static_cast<std::size_t>(CppReadline::kMaxScriptDepth));
    EXPECT_NE(out.find("nested deeper"), std::string::npos);
}

std::vector<std::string> historyLines() {
    std::vector<std::string> lines;
    HIST_ENTRY **list = history_list();
    // history_list returns null when nothing is stored, otherwise a null-terminated array that
    // belongs to readline, so the text is copied out.
    for (int i = 0; list != nullptr && list[i] != nullptr; ++i) lines.emplace_back(list[i]->line);
    return lines;
}

TEST_F(ConsoleFixture, PipedInputRunsLineByLineAndFiltersHistory) {
    const std::string huge(CppReadline::kMaxLineLength + 1, 'y');
    // A file rather than a pipe: the input is larger than a pipe's buffer.
    const int fd = open(
        script("input", "rec 0 a\n   \nrec 0 SECRET\r\n" + huge + "\nrec 4 b\nrec 0 c").c_str(),
        O_RDONLY);
    ASSERT_GE(fd, 0);
    console_.readFrom(fd);
    console_.setHistoryFilter(
        [](const std::string &line) { return line.find("SECRET") == std::string::npos; });

    CaptureStdout();
    std::vector<int> results;
    for (int i = 0; i < 7; ++i) results.push_back(console_.readLine());
    std::string out = GetCapturedStdout();
    close(fd);

    // In order: a, the blank line, SECRET, the overlong line refused with 1, 4 from "rec 4 b", the
    // last line without a line end, then -1 at the end of input.
    EXPECT_EQ(results, (std::vector<int>{0, 0, 0, 1, 4, 0, -1}));
    EXPECT_NE(out.find("longer than"), std::string::npos);
    ASSERT_EQ(calls_.size(), 4u);
    EXPECT_EQ(calls_[1].back(), "SECRET");  // the carriage return is gone
    // Blank lines are kept, secrets and overlong lines are not.
    EXPECT_EQ(historyLines(), (std::vector<std::string>{"rec 0 a", "   ", "rec 4 b", "rec 0 c"}));
}

TEST(ConsoleHistory, EachConsoleKeepsItsOwnHistory) {
    auto feed = [](CppReadline::Console &console, const std::string &text) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        ASSERT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fds[1]);
        console.readFrom(fds[0]);
        CaptureStdout();
        console.readLine();
        GetCapturedStdout();
        close(fds[0]);
    };
    CppReadline::Console first("a> ");
    feed(first, "first line\n");
    {
        CppReadline::Console second("b> ");
        feed(second, "second line\n");
        EXPECT_EQ(historyLines(), std::vector<std::string>{"second line"});
        feed(first, "first again\n");
        EXPECT_EQ(historyLines(), (std::vector<std::string>{"first line", "first again"}));
    }
    // The second console is destroyed by now, and that must leave the first one's two lines in
    // place, so this one makes three.
    feed(first, "third\n");
    EXPECT_EQ(historyLines().size(), 3u);
}

}  // namespace
