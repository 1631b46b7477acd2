#include "command/DataCollectorCommand.h"

#include <iostream>

#include "Client.h"
#include "command/DataCollectorCalls.h"
#include "command/Handlers.h"

namespace ClientCommand {

namespace {

constexpr int kSm3Digest = 10;
constexpr int kSm4Mac = 20;
constexpr int kSm4Encrypt = 30;
constexpr int kSm4Decrypt = 40;

void addSharedOptions(CLI::App *sub, int &count, std::string &out) {
    sub->add_option("-c,--count,count", count, "Test group count, default is 10");
    sub->add_option("-o,--out,out", out, "Output file, default is stdout");
}

// Exactly one of the operation flags must be given.
void requireOneFlag(std::initializer_list<bool> flags) {
    int given = 0;
    for (bool flag : flags) given += flag ? 1 : 0;
    if (given > 1) throw CLI::ValidationError("You can only choose one option to test");
    if (given == 0) throw CLI::ValidationError("You must choose one option to test");
}

}  // namespace

void DataCollector::setSM2Subcommand(CLI::App *sub, Options &options) const {
    sub->add_flag("-g,--genkey", options.genkey, "Generate SM2 key pair");
    sub->add_flag("-e,--encrypt", options.encrypt, "Encrypt data by SM2 algorithm");
    sub->add_flag("-d,--decrypt", options.decrypt, "Decrypt data by SM2 algorithm");
    sub->add_flag("-s,--sign", options.sign, "Sign data by SM2 algorithm");
    sub->add_flag("-v,--verify", options.verify, "Verify data by SM2 algorithm");
    addSharedOptions(sub, options.count, options.out);
    sub->callback([&options] {
        requireOneFlag(
            {options.genkey, options.encrypt, options.decrypt, options.sign, options.verify});
    });
}

void DataCollector::setSM3Subcommand(CLI::App *sub, Options &options) const {
    sub->add_flag("-i,--with-id", options.withId, "With ID");
    addSharedOptions(sub, options.count, options.out);
}

void DataCollector::setSM4Subcommand(CLI::App *sub, Options &options) const {
    sub->add_flag("-m,--mac", options.mac, "Generate MAC by SM4 algorithm");
    sub->add_flag("-e,--encrypt", options.encrypt, "Encrypt data by SM4 algorithm");
    sub->add_flag("-d,--decrypt", options.decrypt, "Decrypt data by SM4 algorithm");
    sub->add_option("-t,--type,type", options.type, "Algorithm type, 0(SM4_ECB) or 1(SM4_CBC)");
    addSharedOptions(sub, options.count, options.out);
    sub->callback([&options] {
        requireOneFlag({options.mac, options.encrypt, options.decrypt});
        if (static_cast<unsigned>(options.type) > 1u) {
            throw CLI::ValidationError(
                "type", "Invalid type, only 0(SM4_ECB) or 1(SM4_CBC) can be set to type.");
        }
    });
}

int DataCollector::collectSM2(const Options &options) const {
    const int type = options.genkey    ? 1
                     : options.encrypt ? 2
                     : options.decrypt ? 3
                     : options.sign    ? 4
                                       : 5;
    return sm2DataCollector(*gClient, type, options.count, options.out);
}

int DataCollector::collectSM3(const Options &options) const {
    return sm3DataCollector(*gClient, kSm3Digest + (options.withId ? 1 : 0), options.count,
                            options.out);
}

int DataCollector::collectSM4(const Options &options) const {
    const int type = options.mac       ? kSm4Mac
                     : options.encrypt ? kSm4Encrypt + options.type
                                       : kSm4Decrypt + options.type;
    return sm4DataCollector(*gClient, type, options.count, options.out);
}

int DataCollector::run() {
    Options options;
    CLI::App app{
        "Collector for collecting test data for SM2, SM3, and SM4 algorithm encryption and "
        "decryption.",
        "collector"};
    app.get_formatter()->column_width(60);
    app.set_help_all_flag("--help-all", "Expand all help");
    setSM2Subcommand(app.add_subcommand("sm2", "Collect test data for SM2 algorithm"), options);
    setSM3Subcommand(app.add_subcommand("sm3", "Collect test data for SM3 algorithm"), options);
    setSM4Subcommand(app.add_subcommand("sm4", "Collect test data for SM4 algorithm"), options);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        return app.exit(e);
    }
    if (!gClient) {
        std::cout << "Invalid operation, use OPEN and LOGIN first" << std::endl;
        return 1;
    }
    if (options.count < 1 || options.count > kMaxCollectGroups) {
        std::cout << "Invalid count, count must be in [1,10]" << std::endl;
        return 1;
    }
    const std::vector<CLI::App *> given = app.get_subcommands();
    if (given.empty()) {
        std::cout << "Invalid operation, only sm2, sm3 and sm4 are available." << std::endl;
        return 1;
    }
    if (options.out.empty()) {
        std::cout << "Invalid output file, output data will be printed to stdout" << std::endl;
    }
    const std::string name = given.front()->get_name();
    const char *failure = nullptr;
    int rv = 0;
    if (name == "sm2") {
        rv = collectSM2(options);
        failure = "Failed to collect data with SM2 algorithm.";
    } else if (name == "sm3") {
        rv = collectSM3(options);
        failure = "Failed to collect data with SM3 algorithm.";
    } else if (name == "sm4") {
        rv = collectSM4(options);
        failure = "Failed to collect data with SM4 algorithm.";
    } else {
        std::cout << "Invalid operation, only sm2, sm3 and sm4 are available." << std::endl;
        return 1;
    }
    if (rv != 0) {
        std::cout << failure << std::endl;
        return 1;
    }
    return 0;
}

namespace Command {

int collectorProcess(int argc, const char *const *argv) {
    DataCollector collector(argc, argv);
    return collector.run();
}

}  // namespace Command
}  // namespace ClientCommand
