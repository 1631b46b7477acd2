// How a console line becomes words: one split to find the command name and
// another, quote-aware one for the argument vector handed to the command.
#pragma once

#include <string>
#include <vector>

namespace CppReadline {

// Words separated by any run of white space (spaces, tabs, line ends); quotes
// have no meaning here. Used to find the command name.
std::vector<std::string> splitWords(const std::string &line);

// The argument vector of a command line. Only the space character separates
// arguments; a double quote toggles quoting and is dropped, so quoted text may
// begin or end inside a word and empty quotes add nothing. Tabs stay inside
// arguments.
std::vector<std::string> splitArguments(const std::string &line);

}  // namespace CppReadline
