/*
 * Formats result codes as fixed-width hex and prints them after a message, ending the line with a
 * flush.
 */
#include "PrintError.h"

#include <cstdio>
#include <iostream>

namespace ClientCommand {

namespace {

std::string hex8(uint32_t code, bool upper) {
    // Eight digits plus the terminator; a 32-bit value never needs more.
    char text[9];
    std::snprintf(text, sizeof text, upper ? "%08X" : "%08x", code);
    return text;
}

}  // namespace

void printErrorCode(const std::string &message, uint32_t code) {
    std::cerr << message << " [0x" << hex8(code, true) << "]" << std::endl;
}

void printBracketCode(const std::string &message, uint32_t code) {
    std::cout << message << "[" << hex8(code, false) << "]" << std::endl;
}

}  // namespace ClientCommand
