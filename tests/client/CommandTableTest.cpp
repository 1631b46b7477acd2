/*
 * Checks the client's command table through a live console, so that the table entries, the
 * registered handlers and the printed help agree. A fixture installs the commands on a fresh
 * console for each test, and a helper runs one command line and hands back both its result and its
 * captured output. Entries whose name begins with "phase" are separators: they carry a null
 * handler, cannot be run and appear in the help as blank entries.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "command/CommandTable.h"
#include "console/Console.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

class CommandTableFixture : public ::testing::Test {
  protected:
    void SetUp() override { ClientCommand::installCommands(console_); }

    int run(const std::string &line, std::string &out) {
        // Google Test allows one stdout capture at a time, so it must be closed before the next
        // call starts another.
        CaptureStdout();
        int result = console_.executeCommand(line);
        out = GetCapturedStdout();
        return result;
    }

    CppReadline::Console console_{"qelm-client> "};
};

TEST_F(CommandTableFixture, HoldsThirtyNineEntriesWithSixSeparators) {
    const auto &table = ClientCommand::commandTable();
    ASSERT_EQ(table.size(), 39u);
    std::set<std::string> names;
    std::set<ClientCommand::Handler> handlers;
    int separators = 0;
    for (const auto &entry : table) {
        names.insert(entry.name);
        // rfind with start position 0 can match only at the beginning, so this is a prefix test:
        // "phase1" gives 0, a name without that prefix gives npos.
        const bool separator = std::string(entry.name).rfind("phase", 0) == 0;
        EXPECT_EQ(separator, entry.handler == nullptr) << entry.name;
        if (separator)
            ++separators;
        else
            handlers.insert(entry.handler);
    }
    EXPECT_EQ(names.size(), 39u);
    EXPECT_EQ(separators, 6);
    // 39 entries less 6 separators leave 33 commands, hence 32 distinct handlers.
    EXPECT_EQ(handlers.size(), 32u);  // quit and exit share one
}

TEST_F(CommandTableFixture, EveryCommandResolvesAndShowsItsHelp) {
    for (const auto &entry : ClientCommand::commandTable()) {
        std::string out;
        const std::string name = entry.name;
        int result = run(name + " --help", out);
        if (entry.handler == nullptr) {
            // A separator must not be registered, so the console answers it like an unknown name.
            EXPECT_EQ(result, 1) << name;
            EXPECT_EQ(out, "Command '" + name + "' not found.\n");
        } else {
            EXPECT_EQ(result, 0) << name;
            EXPECT_EQ(out.find("not found"), std::string::npos) << name;
            EXPECT_NE(out.find("Usage:"), std::string::npos) << name << ": " << out;
        }
    }
}

TEST_F(CommandTableFixture, QuitAndExitEndTheConsole) {
    std::string out;
    EXPECT_EQ(run("quit", out), -1);
    EXPECT_EQ(run("exit", out), -1);
    // A parse error ends only the command.
    EXPECT_NE(run("quit --bogus", out), -1);
}

// The help list is the command table in its documented order, a blank entry
// for each separator.
TEST_F(CommandTableFixture, HelpListsTheTableInOrder) {
    std::string out;
    ASSERT_EQ(run("help", out), 0);
    EXPECT_EQ(out,
              "Available commands are:\n"
              "\topen\n\tlogin\n\tclose\n\tquit\n\texit\n\t\n"
              "\tinit\n\tpasswd\n\tinfo\n\tautotest\n\tusermgr\n\tdevauth\n\ttimeout\n\t\n"
              "\trandom\n\tsm2signkey\n\tsm2sign\n\tsm2verify\n\tsm2enckey\n\tsm2encrypt\n"
              "\tsm2decrypt\n\tsm3digest\n\tsm4mac\n\tsm4encrypt\n\tsm4decrypt\n\ttlcp\n\t\n"
              "\twhitelist\n\ttrustlist\n\tcrlmgr\n\ttrustca\n\tverifycert\n\t\n"
              "\tauditlog\n\t\n"
              "\tcollector\n\tbenchmark\n\t\n"
              "\tclient\n");
}

}  // namespace
