// The "client" command manages the client's own key; it may prepare the key
// only while no daemon session uses it.
#include "Client.h"
#include "ClientKeyCommand.h"
#include "command/Handlers.h"
#include "common/HiddenInput.h"

namespace ClientCommand {
namespace Command {

int clientProcess(int argc, const char *const *argv) {
    return runClientKeyCommand(argc, argv, gClient != nullptr, promptSecret);
}

}  // namespace Command
}  // namespace ClientCommand
