// Stand-in body for a command whose implementation has not landed yet.
#pragma once

namespace ClientCommand {

// Answers --help with the command's description; otherwise says the command
// is not available yet and answers 1.
int pendingCommand(int argc, const char *const *argv, const char *description);

}  // namespace ClientCommand
