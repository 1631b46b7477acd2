// The option set-up that the benchmark and collector commands share: an
// algorithm subcommand each for SM2, SM3 and SM4, one operation flag to choose
// within it, the SM4 mode and a group count.
#pragma once

#include <CLI/CLI.hpp>
#include <initializer_list>

namespace ClientCommand {

// The operation chosen within an algorithm subcommand.
struct OperationFlags {
    bool genkey = false;
    bool encrypt = false;
    bool decrypt = false;
    bool sign = false;
    bool verify = false;
    bool withId = false;
    bool mac = false;
    int type = 0;  // SM4: 0 ECB, 1 CBC
};

// Help texts of the SM2 flags (-g, -e, -d, -s, -v) and the SM4 ones (-m, -e,
// -d, -t); the two commands describe them in their own words.
struct Sm2FlagHelp {
    const char *genkey, *encrypt, *decrypt, *sign, *verify;
};
struct Sm4FlagHelp {
    const char *mac, *encrypt, *decrypt, *type;
};

void addSm2Flags(CLI::App *sub, OperationFlags &flags, const Sm2FlagHelp &help);
// `typeName` is the option's name string ("-t,--type" or "-t,--type,type").
void addSm4Flags(CLI::App *sub, OperationFlags &flags, const Sm4FlagHelp &help,
                 const char *typeName);

// Checks for the subcommands' callbacks, thrown as CLI11 validation errors:
// exactly one of the operation flags is given, and the SM4 mode is 0 or 1.
void requireOneFlag(std::initializer_list<bool> flags);
void requireOneSm2Flag(const OperationFlags &flags);
void requireOneSm4FlagAndType(const OperationFlags &flags);

}  // namespace ClientCommand
