// The console command "client": prepares (init), re-keys (reinit) or clears
// (reset) the client's own USB key while no session is open.
#pragma once

#include <functional>
#include <string>

namespace ClientCommand {

// Prints a prompt and reads a secret without echo.
using SecretReader = std::function<std::string(const std::string &prompt)>;

// argv[0] is the command's name. `sessionOpen` tells whether a daemon session
// exists; the key may only be prepared while none does.
int runClientKeyCommand(int argc, const char *const *argv, bool sessionOpen,
                        const SecretReader &readSecret);

}  // namespace ClientCommand
