/*
 * Turns one collector command line into a request for test data and reports the outcome. run()
 * builds a parser with three subcommands, each bound by reference to its own Options, then takes
 * the first one given and checks its count. The matching collect function folds the flags into one
 * number for algorithm and operation and passes it on with the count and the output file. Parsing
 * and the session check must come first, because the collect functions dereference gClient without
 * a test of their own.
 */
#include "command/DataCollectorCommand.h"

#include <iostream>

#include "Client.h"
#include "command/CommandSupport.h"
#include "command/DataCollectorCalls.h"
#include "command/Handlers.h"

namespace ClientCommand {

namespace {

// Base values to which a variant is added: a digest is 10, or 11 with an ID; encryption is 30 or
// 31 and decryption 40 or 41, depending on the algorithm type. The MAC has one form, 20.
constexpr int kSm3Digest = 10;
constexpr int kSm4Mac = 20;
constexpr int kSm4Encrypt = 30;
constexpr int kSm4Decrypt = 40;

// The bare names at the end of each list also make the options positional, filled in the order
// they are added: "sm3 5 out.txt" gives count 5 and out "out.txt".
void addSharedOptions(CLI::App *sub, int &count, std::string &out) {
    sub->add_option("-c,--count,count", count, "Test group count, default is 10");
    sub->add_option("-o,--out,out", out, "Output file, default is stdout");
}

}  // namespace

void DataCollector::setSM2Subcommand(CLI::App *sub, Options &options) const {
    addSm2Flags(
        sub, options,
        {"Generate SM2 key pair", "Encrypt data by SM2 algorithm", "Decrypt data by SM2 algorithm",
         "Sign data by SM2 algorithm", "Verify data by SM2 algorithm"});
    addSharedOptions(sub, options.count, options.out);
    sub->callback([&options] { requireOneSm2Flag(options); });
}

void DataCollector::setSM3Subcommand(CLI::App *sub, Options &options) const {
    sub->add_flag("-i,--with-id", options.withId, "With ID");
    addSharedOptions(sub, options.count, options.out);
}

void DataCollector::setSM4Subcommand(CLI::App *sub, Options &options) const {
    // These come before the shared options, so the positional order is type, count, out.
    addSm4Flags(sub, options,
                {"Generate MAC by SM4 algorithm", "Encrypt data by SM4 algorithm",
                 "Decrypt data by SM4 algorithm", "Algorithm type, 0(SM4_ECB) or 1(SM4_CBC)"},
                "-t,--type,type");
    addSharedOptions(sub, options.count, options.out);
    sub->callback([&options] { requireOneSm4FlagAndType(options); });
}

int DataCollector::collectSM2(const Options &options) const {
    // The last case, 5 for verification, is reached by elimination: it relies on the parser
    // callback having required one flag.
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
    // Each subcommand has its own options: only the first one given runs,
    // with the values given to it.
    Options sm2Options, sm3Options, sm4Options;
    // Declared after the three Options because its options and callbacks hold references to them.
    CLI::App app{
        "Collector for collecting test data for SM2, SM3, and SM4 algorithm encryption and "
        "decryption.",
        Command::commandName(argc, argv, "collector")};
    Command::setSubcommandHelp(app);
    setSM2Subcommand(app.add_subcommand("sm2", "Collect test data for SM2 algorithm"), sm2Options);
    setSM3Subcommand(app.add_subcommand("sm3", "Collect test data for SM3 algorithm"), sm3Options);
    setSM4Subcommand(app.add_subcommand("sm4", "Collect test data for SM4 algorithm"), sm4Options);
    if (const auto ended = Command::endedByParser(app, argc, argv)) return *ended;
    if (!Command::sessionOpen()) return 1;
    const std::vector<CLI::App *> given = app.get_subcommands();
    const std::string name = given.empty() ? std::string() : given.front()->get_name();
    // Without a subcommand this falls back to sm2Options, whose default count of 10 passes the
    // range check, so the message about the operation is the one shown.
    const Options &options = name == "sm3" ? sm3Options : name == "sm4" ? sm4Options : sm2Options;
    if (options.count < 1 || options.count > kMaxCollectGroups) {
        std::cout << "Invalid count, count must be in [1,10]" << std::endl;
        return 1;
    }
    if (given.empty()) {
        std::cout << "Invalid operation, only sm2, sm3 and sm4 are available." << std::endl;
        return 1;
    }
    if (options.out.empty()) {
        std::cout << "Invalid output file, output data will be printed to stdout" << std::endl;
    }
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
    // A gRPC code, a daemon ret and -1 all become exit code 1.
    if (rv != 0) {
        std::cout << failure << std::endl;
        return 1;
    }
    return 0;
}

namespace Command {

int collectorProcess(int argc, const char *const *argv) { return DataCollector(argc, argv).run(); }

}  // namespace Command
}  // namespace ClientCommand
