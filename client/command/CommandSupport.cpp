/*
 * Gives the command handlers one common start: help layout, parser name, session test against
 * gClient, and parsing.
 */
#include "command/CommandSupport.h"

#include <iostream>

#include "Client.h"

namespace ClientCommand {
namespace Command {

void setSubcommandHelp(CLI::App &app) {
    app.get_formatter()->column_width(kHelpColumnWidth);
    app.set_help_all_flag("--help-all", "Expand all help");
}

const char *commandName(int argc, const char *const *argv, const char *fallback) {
    return argc > 0 ? argv[0] : fallback;
}

bool sessionOpen(const char *refusal) {
    if (gClient) return true;
    std::cout << refusal << std::endl;
    return false;
}

std::optional<int> endedByParser(CLI::App &app, int argc, const char *const *argv) {
    try {
        // CLI11 throws for a help request too, so both help and errors end in the catch; an empty
        // optional means the command goes on.
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        return app.exit(e);
    }
    return std::nullopt;
}

}  // namespace Command
}  // namespace ClientCommand
