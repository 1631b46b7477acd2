#include "command/BenchmarkCommand.h"

#include <iostream>
#include <string>

#include "Client.h"
#include "command/BenchmarkCalls.h"
#include "command/Handlers.h"

namespace ClientCommand {

namespace {

// The console ends on a handler result of -1, so a benchmark that failed
// with -1 (a payload that could not be wrapped, or a ret that reads as -1)
// must not be passed on as it is.
constexpr int kEndConsole = -1;

void addCount(CLI::App *sub, int &count) {
    sub->add_option("-c,--count,count", count,
                    "The number of groups to be tested, default is 1000");
}

void addSize(CLI::App *sub, int &size) {
    sub->add_option("-l,--size,size", size, "The size of each group, default is 128 Bytes");
}

void requireOneFlag(std::initializer_list<bool> flags) {
    int given = 0;
    for (bool flag : flags) given += flag ? 1 : 0;
    if (given > 1) throw CLI::ValidationError("You can only choose one option to test");
    if (given == 0) throw CLI::ValidationError("You must choose one option to test");
}

void checkCount(int count) {
    if (count <= 0) {
        throw CLI::ValidationError("count", "Invalid count, count must be greater than 0.");
    }
}

void checkSize(int size) {
    if (size <= 0) throw CLI::ValidationError("size", "Invalid size, size must be greater than 0.");
}

}  // namespace

void Benchmark::setSM2Subcommand(CLI::App *sub, bool &genkey, bool &encrypt, bool &decrypt,
                                 bool &sign, bool &verify, int &count, int &size) const {
    sub->add_flag("-g,--genkey", genkey, "Testing Generate Key Pair performance");
    sub->add_flag("-e,--encrypt", encrypt, "Testing SM2 Encrypt performance");
    sub->add_flag("-d,--decrypt", decrypt, "Testing SM2 Decrypt performance");
    sub->add_flag("-s,--sign", sign, "Testing SM2 Sign performance");
    sub->add_flag("-v,--verify", verify, "Testing SM2 Verify performance");
    addCount(sub, count);
    addSize(sub, size);
    sub->callback([&] {
        requireOneFlag({genkey, encrypt, decrypt, sign, verify});
        checkCount(count);
        checkSize(size);
    });
}

void Benchmark::setSM3Subcommand(CLI::App *sub, bool &withId, int &count, int &size) const {
    sub->add_flag("-i,--withId", withId, "Testing SM3 with ID performance");
    addCount(sub, count);
    addSize(sub, size);
    sub->callback([&] {
        checkCount(count);
        checkSize(size);
    });
}

void Benchmark::setSM4Subcommand(CLI::App *sub, bool &mac, bool &encrypt, bool &decrypt, int &type,
                                 int &count, int &size) const {
    sub->add_flag("-m,--mac", mac, "Testing SM4 MAC performance");
    sub->add_flag("-e,--encrypt", encrypt, "Testing SM4 Encrypt performance");
    sub->add_flag("-d,--decrypt", decrypt, "Testing SM4 Decrypt performance");
    sub->add_option("-t,--type", type, "Grouping type, 0 is ECB, 1 is CBC, default is 0");
    addCount(sub, count);
    addSize(sub, size);
    sub->callback([&] {
        requireOneFlag({mac, encrypt, decrypt});
        if (static_cast<unsigned>(type) > 1u) {
            throw CLI::ValidationError(
                "type", "Invalid type, only 0(SM4_ECB) or 1(SM4_CBC) can be set to type.");
        }
        checkCount(count);
        checkSize(size);
        if (mac && size % 16 != 0) {
            throw CLI::ValidationError(
                "size", "Invalid size, size must be multiple of 16 when testing SM4 MAC.");
        }
    });
}

void Benchmark::setSessionKeySubcommand(CLI::App *sub, int &count) const {
    addCount(sub, count);
    sub->callback([&] { checkCount(count); });
}

int Benchmark::run() {
    bool genkey = false;
    bool encrypt = false;
    bool decrypt = false;
    bool sign = false;
    bool verify = false;
    bool withId = false;
    bool mac = false;
    int type = 0;
    int count = 1000;
    int size = 128;

    CLI::App app{"Benchmark test of encryption and decryption service", "benchmark"};
    app.get_formatter()->column_width(60);
    app.set_help_all_flag("--help-all", "Expand all help");
    CLI::App *sm2 = app.add_subcommand("sm2", "Testing the performance of the SM2 algorithm");
    CLI::App *sm3 = app.add_subcommand("sm3", "Testing the performance of the SM3 algorithm");
    CLI::App *sm4 = app.add_subcommand("sm4", "Testing the performance of the SM4 algorithm");
    CLI::App *sessionKey = app.add_subcommand(
        "sessionkey", "Testing the performance of the session key generation");
    setSM2Subcommand(sm2, genkey, encrypt, decrypt, sign, verify, count, size);
    setSM3Subcommand(sm3, withId, count, size);
    setSM4Subcommand(sm4, mac, encrypt, decrypt, type, count, size);
    setSessionKeySubcommand(sessionKey, count);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        return app.exit(e);
    }
    if (!gClient) {
        std::cout << "Invalid operation, use OPEN and LOGIN first" << std::endl;
        return 1;
    }
    const std::vector<CLI::App *> given = app.get_subcommands();
    if (given.empty()) {
        std::cout << "Invalid operation, choose one of sm2, sm3, sm4 and sessionkey." << std::endl;
        return 1;
    }
    const CLI::App *chosen = given.front();
    int rv = 1;
    if (chosen == sm2) {
        rv = sm2Benchmark(*gClient, genkey, encrypt, decrypt, sign, verify, count, size);
    } else if (chosen == sm3) {
        rv = sm3Benchmark(*gClient, withId, count, size);
    } else if (chosen == sm4) {
        rv = sm4Benchmark(*gClient, mac, encrypt, decrypt, type, count, size);
    } else if (chosen == sessionKey) {
        rv = sessionKeyBenchmark(*gClient, count);
    }
    return rv == kEndConsole ? 1 : rv;
}

namespace Command {

int benchmarkProcess(int argc, const char *const *argv) {
    Benchmark benchmark(argc, argv);
    return benchmark.run();
}

}  // namespace Command
}  // namespace ClientCommand
