/*
 * Binds an algorithm subcommand's operation flags to an OperationFlags object that CLI11 fills
 * while parsing, so the object must outlive the parse, and the requireOne checks make sense only
 * afterwards, when the chosen flags are set.
 */
#include "command/OperationOptions.h"

namespace ClientCommand {

void addSm2Flags(CLI::App *sub, OperationFlags &flags, const Sm2FlagHelp &help) {
    sub->add_flag("-g,--genkey", flags.genkey, help.genkey);
    sub->add_flag("-e,--encrypt", flags.encrypt, help.encrypt);
    sub->add_flag("-d,--decrypt", flags.decrypt, help.decrypt);
    sub->add_flag("-s,--sign", flags.sign, help.sign);
    sub->add_flag("-v,--verify", flags.verify, help.verify);
}

void addSm4Flags(CLI::App *sub, OperationFlags &flags, const Sm4FlagHelp &help,
                 const char *typeName) {
    sub->add_flag("-m,--mac", flags.mac, help.mac);
    sub->add_flag("-e,--encrypt", flags.encrypt, help.encrypt);
    sub->add_flag("-d,--decrypt", flags.decrypt, help.decrypt);
    sub->add_option(typeName, flags.type, help.type);
}

void requireOneFlag(std::initializer_list<bool> flags) {
    int given = 0;
    // Counts the set flags: -e with -d gives 2 and the first error, no flag gives 0 and the
    // second.
    for (bool flag : flags) given += flag ? 1 : 0;
    if (given > 1) throw CLI::ValidationError("You can only choose one option to test");
    if (given == 0) throw CLI::ValidationError("You must choose one option to test");
}

void requireOneSm2Flag(const OperationFlags &flags) {
    requireOneFlag({flags.genkey, flags.encrypt, flags.decrypt, flags.sign, flags.verify});
}

void requireOneSm4FlagAndType(const OperationFlags &flags) {
    requireOneFlag({flags.mac, flags.encrypt, flags.decrypt});
    // The cast turns a negative type into a huge value, so -1 fails this single test just as 2
    // does.
    if (static_cast<unsigned>(flags.type) > 1u) {
        throw CLI::ValidationError(
            "type", "Invalid type, only 0(SM4_ECB) or 1(SM4_CBC) can be set to type.");
    }
}

}  // namespace ClientCommand
