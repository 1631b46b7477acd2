// The console's commands in the order of the help list.
#pragma once

#include <vector>

namespace CppReadline {
class Console;
}

namespace ClientCommand {

using Handler = int (*)(int, const char *const *);

struct CommandEntry {
    const char *name;
    Handler handler;  // null for the separators, whose names begin with "phase"
};

const std::vector<CommandEntry> &commandTable();

// Registers every command that has a handler, hands the whole table to the
// console for its help list and installs the rule that keeps secrets out of
// the history.
void installCommands(CppReadline::Console &console);

}  // namespace ClientCommand
