// Figures, not checks: the benchmark command's totals for SM2 sign, SM2
// verify, SM3 and SM4 beside the same operations done by OpenSSL in this
// process. Printed for the record; the run only has to complete.
#include <chrono>
#include <cstdio>
#include <functional>
#include <regex>

#include "CollectorFixture.h"

namespace clientcollector {
namespace {

constexpr int COUNT = 500;

double opensslMilliseconds(const std::function<void()> &operation) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < COUNT; ++i) operation();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

class BenchFigures : public ConsoleTest {
  protected:
    long commandMilliseconds(const std::string &arguments) {
        const Printed printed = run("benchmark " + arguments + " -c " + std::to_string(COUNT));
        EXPECT_EQ(printed.result, 0) << printed.out;
        std::smatch match;
        if (!std::regex_search(printed.out, match, std::regex("cost: ([0-9]+) ms"))) return -1;
        return std::stol(match[1]);
    }
};

TEST_F(BenchFigures, CommandBesideOpenssl) {
    ASSERT_NO_FATAL_FAILURE(openAndLogin());
    Pkey key = generateSm2Key();
    const Bytes digest = randomBytes(32);
    const Bytes signature = opensslSignDigest(key.get(), digest);
    const Bytes data = randomBytes(128);
    const Bytes sm4Key = randomBytes(16);
    struct Row {
        const char *name;
        std::string arguments;
        std::function<void()> openssl;
    };
    const std::vector<Row> rows = {
        {"SM2 sign (32 B)", "sm2 -s", [&] { opensslSignDigest(key.get(), digest); }},
        {"SM2 verify (32 B)", "sm2 -v", [&] { opensslVerifyDigest(key.get(), digest, signature); }},
        {"SM3 (128 B)", "sm3 -l 128", [&] { sm3(data); }},
        {"SM4-ECB encrypt (128 B)", "sm4 -e -l 128",
         [&] { sm4Reference(false, true, true, sm4Key, {}, data); }},
    };
    std::printf("\n%-24s %14s %14s   (%d operations each)\n", "operation", "command ms",
                "OpenSSL ms", COUNT);
    for (const Row &row : rows) {
        const long command = commandMilliseconds(row.arguments);
        const double raw = opensslMilliseconds(row.openssl);
        std::printf("%-24s %14ld %14.1f\n", row.name, command, raw);
        EXPECT_GE(command, 0);
    }
}

}  // namespace
}  // namespace clientcollector
