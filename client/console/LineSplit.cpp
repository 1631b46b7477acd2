/*
 * Splits a console line in two independent ways: by the stream rules for white space, and by a
 * character loop that tracks quotes.
 */
#include "console/LineSplit.h"

#include <sstream>

namespace CppReadline {

std::vector<std::string> splitWords(const std::string &line) {
    std::istringstream stream(line);
    std::vector<std::string> words;
    std::string word;
    while (stream >> word) words.push_back(word);
    return words;
}

std::vector<std::string> splitArguments(const std::string &line) {
    std::vector<std::string> arguments;
    std::string current;
    bool quoted = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ' ' && !quoted) {
            // Runs of spaces add no empty arguments, while a space inside quotes is kept. An
            // unclosed quote reaches to the end of the line.
            if (!current.empty()) arguments.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) arguments.push_back(std::move(current));
    return arguments;
}

}  // namespace CppReadline
