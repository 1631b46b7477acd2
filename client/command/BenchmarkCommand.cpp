/*
 * Reads the benchmark command line and starts the one run it asks for. Four subcommands are bound
 * to separate settings, and their callbacks reject bad values by throwing a validation error. Once
 * the parser has produced no early result and a session is open, the first subcommand given
 * selects the function that does the timing. Its result becomes the command's result, except for
 * the one value that would close the console.
 */
#include "command/BenchmarkCommand.h"

#include <iostream>
#include <string>

#include "Client.h"
#include "command/BenchmarkCalls.h"
#include "command/CommandSupport.h"
#include "command/Handlers.h"

namespace ClientCommand {

namespace {

// The console ends on a handler result of -1, so a benchmark that failed
// with -1 (a payload that could not be wrapped, or a ret that reads as -1)
// must not be passed on as it is.
constexpr int kEndConsole = -1;

// The last name in the list has no dashes, so the count may also be given by position. Without
// either form the variable keeps the value it had before parsing.
void addCount(CLI::App *sub, int &count) {
    sub->add_option("-c,--count,count", count,
                    "The number of groups to be tested, default is 1000");
}

void addSize(CLI::App *sub, int &size) {
    sub->add_option("-l,--size,size", size, "The size of each group, default is 128 Bytes");
}

// Refuses zero and negative counts during parsing, before any request goes to the daemon.
void checkCount(int count) {
    if (count <= 0) {
        throw CLI::ValidationError("count", "Invalid count, count must be greater than 0.");
    }
}

void checkSize(int size) {
    if (size <= 0) throw CLI::ValidationError("size", "Invalid size, size must be greater than 0.");
}

}  // namespace

void Benchmark::setSM2Subcommand(CLI::App *sub, OperationFlags &flags, int &count,
                                 int &size) const {
    addSm2Flags(sub, flags,
                {"Testing Generate Key Pair performance", "Testing SM2 Encrypt performance",
                 "Testing SM2 Decrypt performance", "Testing SM2 Sign performance",
                 "Testing SM2 Verify performance"});
    addCount(sub, count);
    addSize(sub, size);
    // The lambda outlives this method, but the parameters are references to settings owned by
    // run(), which stay alive until parsing is over. Passing a count or size by value here would
    // leave the callback with a dangling reference.
    sub->callback([&] {
        requireOneSm2Flag(flags);
        checkCount(count);
        checkSize(size);
    });
}

void Benchmark::setSM3Subcommand(CLI::App *sub, OperationFlags &flags, int &count,
                                 int &size) const {
    // The flag is optional: without it the plain digest is measured, so there is no check that an
    // operation was chosen.
    sub->add_flag("-i,--withId", flags.withId, "Testing SM3 with ID performance");
    addCount(sub, count);
    addSize(sub, size);
    sub->callback([&] {
        checkCount(count);
        checkSize(size);
    });
}

void Benchmark::setSM4Subcommand(CLI::App *sub, OperationFlags &flags, int &count,
                                 int &size) const {
    addSm4Flags(
        sub, flags,
        {"Testing SM4 MAC performance", "Testing SM4 Encrypt performance",
         "Testing SM4 Decrypt performance", "Grouping type, 0 is ECB, 1 is CBC, default is 0"},
        "-t,--type");
    addCount(sub, count);
    addSize(sub, size);
    sub->callback([&] {
        requireOneSm4FlagAndType(flags);
        checkCount(count);
        checkSize(size);
        // A MAC takes whole 16-byte blocks: 128 passes, 130 leaves a remainder of 2 and is
        // refused. Encryption and decryption are exempt because their parameter record sets a
        // padding type.
        if (flags.mac && size % 16 != 0) {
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
    // Each subcommand has its own options: only the first one given runs,
    // with the values given to it.
    struct Settings {
        OperationFlags flags;
        int count = 1000;
        int size = 128;
    } sm2Settings, sm3Settings, sm4Settings, sessionKeySettings;

    CLI::App app{"Benchmark test of encryption and decryption service",
                 Command::commandName(argc, argv, "benchmark")};
    Command::setSubcommandHelp(app);
    CLI::App *sm2 = app.add_subcommand("sm2", "Testing the performance of the SM2 algorithm");
    CLI::App *sm3 = app.add_subcommand("sm3", "Testing the performance of the SM3 algorithm");
    CLI::App *sm4 = app.add_subcommand("sm4", "Testing the performance of the SM4 algorithm");
    CLI::App *sessionKey = app.add_subcommand(
        "sessionkey", "Testing the performance of the session key generation");
    setSM2Subcommand(sm2, sm2Settings.flags, sm2Settings.count, sm2Settings.size);
    setSM3Subcommand(sm3, sm3Settings.flags, sm3Settings.count, sm3Settings.size);
    setSM4Subcommand(sm4, sm4Settings.flags, sm4Settings.count, sm4Settings.size);
    setSessionKeySubcommand(sessionKey, sessionKeySettings.count);
    // The settings are filled in only after this step, so they must not be read earlier. A value
    // here means the command is already finished, and it is returned as it stands.
    if (const auto ended = Command::endedByParser(app, argc, argv)) return *ended;
    // Checked after parsing, so wrong arguments are reported even without a session, and before
    // gClient is dereferenced below.
    if (!Command::sessionOpen()) return 1;
    // CLI11 lists the parsed subcommands in the order they were given, so front() is the first one
    // on the command line.
    const std::vector<CLI::App *> given = app.get_subcommands();
    if (given.empty()) {
        std::cout << "Invalid operation, choose one of sm2, sm3, sm4 and sessionkey." << std::endl;
        return 1;
    }
    const CLI::App *chosen = given.front();
    int rv = 1;
    if (chosen == sm2) {
        const OperationFlags &flags = sm2Settings.flags;
        rv = sm2Benchmark(*gClient, flags.genkey, flags.encrypt, flags.decrypt, flags.sign,
                          flags.verify, sm2Settings.count, sm2Settings.size);
    } else if (chosen == sm3) {
        rv = sm3Benchmark(*gClient, sm3Settings.flags.withId, sm3Settings.count, sm3Settings.size);
    } else if (chosen == sm4) {
        const OperationFlags &flags = sm4Settings.flags;
        rv = sm4Benchmark(*gClient, flags.mac, flags.encrypt, flags.decrypt, flags.type,
                          sm4Settings.count, sm4Settings.size);
    } else if (chosen == sessionKey) {
        rv = sessionKeyBenchmark(*gClient, sessionKeySettings.count);
    }
    // A result of -1 becomes 1, while other codes pass unchanged: 0 stays 0 and 14 stays 14.
    return rv == kEndConsole ? 1 : rv;
}

namespace Command {

int benchmarkProcess(int argc, const char *const *argv) { return Benchmark(argc, argv).run(); }

}  // namespace Command
}  // namespace ClientCommand
