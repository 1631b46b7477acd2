// How the client reports a failed key-library call.
#pragma once

#include <cstdint>
#include <string>

namespace ClientCommand {

// Standard error: the message, " [0x", the code as 8 upper-case hex digits, "]".
void printErrorCode(const std::string &message, uint32_t code);
// Standard output: the message, "[", the code as 8 lower-case hex digits, "]".
void printBracketCode(const std::string &message, uint32_t code);

}  // namespace ClientCommand
