// The console command "client": prepares (init), re-keys (reinit) or clears
// (reset) the client's own USB key while no session is open.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ClientCommand {

// Prints a prompt and reads a secret without echo into `secret`; false when
// the secret typed was refused (the reader has said why).
using SecretReader = std::function<bool(const std::string &prompt, std::string &secret)>;

// A device authentication code as typed: its characters, or with hexMode the
// bytes of its hexadecimal digits (two per byte). False for hexadecimal text
// that is not, after the decoder's line on standard error.
bool deviceCodeBytes(const std::string &text, bool hexMode, std::vector<uint8_t> &bytes);

// argv[0] is the command's name. `sessionOpen` tells whether a daemon session
// exists; the key may only be prepared while none does.
int runClientKeyCommand(int argc, const char *const *argv, bool sessionOpen,
                        const SecretReader &readSecret);

}  // namespace ClientCommand
