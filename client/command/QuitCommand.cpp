#include <CLI/CLI.hpp>

#include "command/Handlers.h"

namespace ClientCommand {
namespace Command {

int quitProcess(int argc, const char *const *argv) {
    CLI::App app{"Close session and exit the console", ""};
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        return app.exit(e);
    }
    // -1 ends the console loop.
    return -1;
}

}  // namespace Command
}  // namespace ClientCommand
