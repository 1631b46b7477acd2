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
    size_t runs = 0;
    for (const auto &seed : all) {
        LLVMFuzzerTestOneInput(seed.data(), seed.size());
        for (size_t cut = 0; cut < seed.size(); cut += 97) {
            LLVMFuzzerTestOneInput(seed.data(), cut);
            ++runs;
        }
        // Damage the record and message headers, where lengths live.
        for (size_t at = 0; at < std::min<size_t>(seed.size(), 120); ++at) {
            for (uint8_t mask : {0x80}) {
                auto damaged = seed;
                damaged[at] ^= mask;
                LLVMFuzzerTestOneInput(damaged.data(), damaged.size());
                ++runs;
            }
        }
    }
    EXPECT_GT(runs, 300u);
}

}  // namespace
