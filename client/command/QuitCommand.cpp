#include <CLI/CLI.hpp>

#include "Client.h"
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
    if (gClient) {
        // Leaving anyway: the daemon drops the session itself if this fails.
        gClient->closeSession();
        gClient.reset();
    }
    // -1 ends the console loop.
    return -1;
}

}  // namespace Command
}  // namespace ClientCommand
