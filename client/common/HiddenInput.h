// Reading secrets (passwords, PINs, device authentication codes) from the
// user without showing them.
#pragma once

#include <cstddef>
#include <string>

namespace ClientCommand {

// Longest secret accepted at a prompt.
constexpr std::size_t kMaxSecretLength = 1024;

// What a prompt read.
enum class PromptRead {
    Line,        // a line (possibly empty), or the last text before the end of input
    TooLong,     // longer than kMaxSecretLength: read to its end and refused
    EndOfInput,  // nothing at all before the end of input (Ctrl-D, a pipe that ended)
};

// Said when the input ends at a prompt: the command is cancelled, nothing sent.
constexpr const char *kInputEndedAtPrompt = "Input ended at the prompt: the command is cancelled.";

// Reads one line from standard input with the terminal's echo switched off,
// and restores the terminal afterwards (also when the user interrupts). The
// line end is not part of the result and nothing is printed. When standard
// input is not a terminal the line is read as it comes. Reads byte by byte so
// that no input beyond the line is taken from the console. Unless a Line is
// read, `line` is left empty.
PromptRead readHiddenLine(std::string &line);

// Prints `prompt`, reads a hidden line and ends the prompt's line. A refused
// line and the end of input are reported with a line of their own; the result
// is then false and the caller ends its command without sending anything.
bool promptSecret(const std::string &prompt, std::string &secret);

// Overwrites the text's bytes before it is released.
void wipeString(std::string &text);

}  // namespace ClientCommand
