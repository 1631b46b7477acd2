// Which typed lines carry a secret (password, PIN, device authentication code,
// symmetric key) and so must never reach the console history.
#pragma once

#include <string>

namespace ClientCommand {

// False when the line gives a secret option of its command in any form the
// option parsers accept ("-p x", "-px", "-xp x", "--pin x", "--pin=x", quoted
// parts), or belongs to a command that also takes secrets as plain positional
// words and has arguments. Lines of unknown commands are judged against every
// secret option, so a mistyped command name does not leak its password.
bool keepInHistory(const std::string &line);

}  // namespace ClientCommand
