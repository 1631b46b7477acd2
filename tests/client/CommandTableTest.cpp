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
        const bool separator = std::string(entry.name).rfind("phase", 0) == 0;
        EXPECT_EQ(separator, entry.handler == nullptr) << entry.name;
        if (separator)
            ++separators;
        else
            handlers.insert(entry.handler);
    }
    EXPECT_EQ(names.size(), 39u);
    EXPECT_EQ(separators, 6);
    EXPECT_EQ(handlers.size(), 32u);  // quit and exit share one
}

TEST_F(CommandTableFixture, EveryCommandResolvesAndShowsItsHelp) {
    for (const auto &entry : ClientCommand::commandTable()) {
        std::string out;
        const std::string name = entry.name;
        int result = run(name + " --help", out);
        if (entry.handler == nullptr) {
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

TEST_F(CommandTableFixture, HelpListsTheTableInOrder) {
    std::string out;
    ASSERT_EQ(run("help", out), 0);
    std::string expected = "Available commands are:\n";
    for (const auto &entry : ClientCommand::commandTable()) {
        const std::string name = entry.name;
        expected += "\t" + (name.rfind("phase", 0) == 0 ? std::string() : name) + "\n";
    }
    EXPECT_EQ(out, expected);
    EXPECT_EQ(out.rfind("Available commands are:\n\topen\n\tlogin\n", 0), 0u);
}

}  // namespace
