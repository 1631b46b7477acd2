// What the console's command handlers share: the refusals without a session,
// the name a parser shows, and the end of a command at its option parser.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>

namespace ClientCommand {
namespace Command {

constexpr const char *kUseOpenFirst = "Invalid operation, use OPEN first";
constexpr const char *kUseOpenAndLoginFirst = "Invalid operation, use OPEN and LOGIN first";
// Help column width of the commands that set one.
constexpr std::size_t kHelpColumnWidth = 60;

// The help layout of a command with subcommands: column width 60, --help-all.
void setSubcommandHelp(CLI::App &app);

// argv[0] when there is one: the name the parser shows in its messages.
const char *commandName(int argc, const char *const *argv, const char *fallback);

// True when "open" has made the client; otherwise prints `refusal`.
bool sessionOpen(const char *refusal = kUseOpenAndLoginFirst);

// Parses the command's words. After a help request or a parse error, CLI11's
// exit handling has printed what it prints and the command ends with its code.
std::optional<int> endedByParser(CLI::App &app, int argc, const char *const *argv);

}  // namespace Command
}  // namespace ClientCommand
