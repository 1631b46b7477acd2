// The "benchmark" command: how long the daemon takes for a run of identical
// cryptographic requests.
#pragma once

#include <CLI/CLI.hpp>

#include "command/OperationOptions.h"

namespace ClientCommand {

class Benchmark {
  public:
    Benchmark(int argc, const char *const *argv) : argc(argc), argv(argv) {}

    // Parses the command line and runs the chosen benchmark: its result, 1
    // without a session or subcommand, or the parser's exit code.
    int run();

  private:
    void setSM2Subcommand(CLI::App *sub, OperationFlags &flags, int &count, int &size) const;
    void setSM3Subcommand(CLI::App *sub, OperationFlags &flags, int &count, int &size) const;
    void setSM4Subcommand(CLI::App *sub, OperationFlags &flags, int &count, int &size) const;
    void setSessionKeySubcommand(CLI::App *sub, int &count) const;

    int argc;
    const char *const *argv;
};

}  // namespace ClientCommand
