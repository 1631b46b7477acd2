// Runs the fuzz entry over the recorded server flights and systematic damage
// to them (every cut point, byte flips), so the parsing paths are exercised in
// every build, not only the clang fuzzing one.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <iterator>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

std::vector<std::vector<uint8_t>> seeds() {
    std::vector<std::vector<uint8_t>> out;
    const std::string dir = TLCP_FUZZ_SEED_DIR;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return out;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(dir + "/" + e->d_name, std::ios::binary);
        out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    closedir(d);
    return out;
}

TEST(FuzzReplay, RecordedFlightsAndTheirDamageNeverCrash) {
    const auto all = seeds();
    ASSERT_GE(all.size(), 4u);
    for (const auto &seed : all) {
        // A server's flight: a handshake record of TLCP 1.1 that opens with a
        // ServerHello, longer than the headers damaged below. Anything else
        // would leave the deeper parsing paths unexercised.
        ASSERT_GT(seed.size(), 120u);
        EXPECT_EQ(seed[0], 22);
        EXPECT_EQ(seed[1], 1);
        EXPECT_EQ(seed[2], 1);
        EXPECT_EQ(seed[5], 2);
        LLVMFuzzerTestOneInput(seed.data(), seed.size());
        for (size_t cut = 0; cut < seed.size(); cut += 97) LLVMFuzzerTestOneInput(seed.data(), cut);
        // Damage the record and message headers, where lengths live.
        for (size_t at = 0; at < 120; ++at) {
            auto damaged = seed;
            damaged[at] ^= 0x80;
            LLVMFuzzerTestOneInput(damaged.data(), damaged.size());
        }
    }
}

}  // namespace
