// Reading secrets (passwords, PINs, device authentication codes) from the
// user without showing them.
#pragma once

#include <cstddef>
#include <string>

namespace ClientCommand {

// Longest secret accepted at a prompt.
constexpr std::size_t kMaxSecretLength = 1024;

// Reads one line from standard input with the terminal's echo switched off,
// and restores the terminal afterwards (also when the user interrupts). The
// line end is not part of the result and nothing is printed. When standard
// input is not a terminal the line is read as it comes. Reads byte by byte so
// that no input beyond the line is taken from the console. A line longer than
// kMaxSecretLength is read to its end and refused: false, `line` empty.
bool readHiddenLine(std::string &line);

// Prints `prompt`, reads a hidden line and ends the prompt's line. A refused
// line is reported with a line of its own; the result is then false.
bool promptSecret(const std::string &prompt, std::string &secret);

// Overwrites the text's bytes before it is released.
void wipeString(std::string &text);

}  // namespace ClientCommand
