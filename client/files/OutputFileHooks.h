// Points inside writeOutputFile where a test may step in, so that races and
// kills at a chosen moment can be reproduced. Both are empty in the programs.
#pragma once

#include <string>

namespace ClientCommand {

struct OutputFileHooks {
    // Just before the output path is opened.
    void (*beforeOpen)(const std::string &path) = nullptr;
    // After the bytes are written and before the file is finished.
    void (*afterWrite)(const std::string &path) = nullptr;
};

extern OutputFileHooks gOutputFileHooks;

}  // namespace ClientCommand
