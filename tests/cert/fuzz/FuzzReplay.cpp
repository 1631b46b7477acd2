// Runs a fuzz entry over its seeds and the inputs fuzzing once found faults
// with, in every build (also the sanitizer build), not only the clang fuzzing
// one. Each input goes in whole and cut short at a few points, as a file cut
// by a pulled key or a broken copy would be. The folders are given by
// FUZZ_REPLAY_DIRS, separated by ';'; the entry aborts on any broken rule.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

struct Input {
    std::string name;
    std::vector<uint8_t> bytes;
};

std::vector<Input> inputsOf(const std::string &dir) {
    std::vector<Input> out;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return out;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(dir + "/" + e->d_name, std::ios::binary);
        if (!in) continue;
        out.push_back({dir + "/" + e->d_name, std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                                                   std::istreambuf_iterator<char>())});
    }
    closedir(d);
    return out;
}

std::vector<std::string> replayDirs() {
    std::vector<std::string> dirs;
    std::stringstream list(FUZZ_REPLAY_DIRS);
    for (std::string dir; std::getline(list, dir, ';');) {
        if (!dir.empty()) dirs.push_back(dir);
    }
    return dirs;
}

TEST(FuzzReplay, SeedsAndFoundInputsWholeAndCut) {
    size_t inputs = 0;
    for (const std::string &dir : replayDirs()) {
        const auto found = inputsOf(dir);
        EXPECT_FALSE(found.empty()) << "no inputs in " << dir;
        for (const Input &input : found) {
            SCOPED_TRACE(input.name);
            const size_t size = input.bytes.size();
            LLVMFuzzerTestOneInput(input.bytes.data(), size);
            // A copy of exactly the cut length, so that a read past it is seen.
            for (size_t cut : {size_t{0}, size / 2, size - std::min<size_t>(size, 1)}) {
                if (cut >= size) continue;
                const std::vector<uint8_t> part(input.bytes.begin(), input.bytes.begin() + cut);
                LLVMFuzzerTestOneInput(part.data(), part.size());
            }
            ++inputs;
        }
    }
    EXPECT_GT(inputs, 0u);
}

}  // namespace
