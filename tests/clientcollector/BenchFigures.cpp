// The console's benchmark command (SM2 sign and verify, SM3, SM4-ECB) through
// the daemon's real services in this process, beside the same operations done
// by OpenSSL in this process. Items per second are calls per second: each run
// of the command makes kCallsPerRun calls; a run that fails stops its
// benchmark with an error. Times are wall-clock: the work of a console command
// happens in the server's threads.
#include <benchmark/benchmark.h>

#include <string>

#include "Client.h"
#include "CollectorFixture.h"

namespace clientcollector {
namespace {

constexpr int kCallsPerRun = 50;

// The collector tests' console, opened and logged in once for every benchmark.
class ConsoleBench : public ConsoleTest {
  public:
    static ConsoleBench &get() {
        static ConsoleBench *bench = [] {
            ConsoleTest::SetUpTestSuite();
            auto *made = new ConsoleBench;
            made->SetUp();
            made->openAndLogin();
            return made;
        }();
        return *bench;
    }
    static void release() { ClientCommand::gClient.reset(); }

    void TestBody() override {}
    using ConsoleTest::run;
};

void console(benchmark::State &state, const std::string &arguments) {
    ConsoleBench &bench = ConsoleBench::get();
    const std::string line = "benchmark " + arguments + " -c " + std::to_string(kCallsPerRun);
    for (auto _ : state) {
        const Printed printed = bench.run(line);
        if (printed.result != 0 || printed.out.find("cost: ") == std::string::npos) {
            state.SkipWithError(("the command failed: " + printed.out + printed.err).c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kCallsPerRun);
}

void openssl(benchmark::State &state, bool (*operation)()) {
    for (auto _ : state) {
        if (!operation()) {
            state.SkipWithError("the OpenSSL operation failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

EVP_PKEY *opensslKey() {
    static Pkey key = generateSm2Key();
    return key.get();
}

const Bytes &digest() {
    static const Bytes value = randomBytes(32);
    return value;
}

const Bytes &data() {
    static const Bytes value = randomBytes(128);
    return value;
}

bool opensslSign() { return !opensslSignDigest(opensslKey(), digest()).empty(); }

bool opensslVerify() {
    static const Bytes signature = opensslSignDigest(opensslKey(), digest());
    return opensslVerifyDigest(opensslKey(), digest(), signature);
}

bool opensslSm3() { return sm3(data()).size() == 32; }

bool opensslSm4() {
    static const Bytes key = randomBytes(16);
    return sm4Reference(false, true, true, key, {}, data()).size() == 144;
}

BENCHMARK_CAPTURE(console, sm2_sign_32B, std::string("sm2 -s"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(openssl, sm2_sign_32B, opensslSign)->UseRealTime();
BENCHMARK_CAPTURE(console, sm2_verify_32B, std::string("sm2 -v"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(openssl, sm2_verify_32B, opensslVerify)->UseRealTime();
BENCHMARK_CAPTURE(console, sm3_128B, std::string("sm3 -l 128"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(openssl, sm3_128B, opensslSm3)->UseRealTime();
BENCHMARK_CAPTURE(console, sm4_ecb_encrypt_128B, std::string("sm4 -e -l 128"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(openssl, sm4_ecb_encrypt_128B, opensslSm4)->UseRealTime();

}  // namespace
}  // namespace clientcollector

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    clientcollector::ConsoleBench::release();
    return 0;
}
