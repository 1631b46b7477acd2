// The "collector" command: test data for SM2, SM3 and SM4 made by the daemon
// and written as labelled hexadecimal text.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "command/OperationOptions.h"

namespace ClientCommand {

class DataCollector {
  public:
    DataCollector(int argc, const char *const *argv) : argc(argc), argv(argv) {}

    // Parses the command line and runs the chosen collection: 0, 1 on
    // failure, or the parser's exit code.
    int run();

  private:
    // What one command line asks for.
    struct Options : OperationFlags {
        int count = 10;
        std::string out;
    };

    void setSM2Subcommand(CLI::App *sub, Options &options) const;
    void setSM3Subcommand(CLI::App *sub, Options &options) const;
    void setSM4Subcommand(CLI::App *sub, Options &options) const;
    int collectSM2(const Options &options) const;
    int collectSM3(const Options &options) const;
    int collectSM4(const Options &options) const;

    int argc;
    const char *const *argv;
};

}  // namespace ClientCommand
