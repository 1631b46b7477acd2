// Commands that are registered with their names and descriptions but not yet
// implemented. Each one moves out of this file when its implementation lands.
#include "command/PendingCommands.h"

#include <CLI/CLI.hpp>
#include <iostream>

#include "command/Handlers.h"

namespace ClientCommand {

int pendingCommand(int argc, const char *const *argv, const char *description) {
    const char *name = argc > 0 ? argv[0] : "";
    CLI::App app{description, name};
    app.allow_extras();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        return app.exit(e);
    }
    std::cout << "Command '" << name << "' is not available yet." << std::endl;
    return 1;
}

namespace Command {

#define QELM_PENDING_COMMAND(function, description)     \
    int function(int argc, const char *const *argv) {   \
        return pendingCommand(argc, argv, description); \
    }

#undef QELM_PENDING_COMMAND

}  // namespace Command
}  // namespace ClientCommand
