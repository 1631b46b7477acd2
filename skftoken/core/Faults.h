// Test hooks kept in the key's "faults" file: failing, corrupting or dying
// after chosen calls, steering the random generator and choosing the byte that
// fills a newly created file. Counters are per process and start again
// whenever the file changes.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Bytes.h"

namespace skft {

// The function a rule applies to; "*" applies to every counted call.
inline constexpr const char *kAnyFunction = "*";

enum class FaultAction : uint8_t { Fail, Corrupt, Kill };

struct FaultRule {
    std::string function;
    FaultAction action = FaultAction::Fail;
    uint32_t code = 0;
    uint32_t skip = 0;
    uint32_t count = 0;  // 0: every call after the skipped ones
};

struct FaultFile {
    std::vector<FaultRule> rules;
    std::string rngMode = "normal";  // normal | constant | fail
    Bytes rngPattern;
    // What a created file holds until it is written. Real keys differ here:
    // some leave zero bytes, some 0xFF.
    uint8_t fill = 0;
};

std::string formatFaults(const FaultFile &f);
std::optional<FaultFile> parseFaults(const std::string &text);

struct FaultHit {
    bool fail = false;
    bool corrupt = false;
    uint32_t code = 0;
};

enum class RngMode { Normal, Constant, Fail };

// How the key's generator answers: as usual, with a repeated pattern, or not.
struct RngSetting {
    RngMode mode = RngMode::Normal;
    Bytes pattern;
};

// Counts this call of `function` against the key's rules. A kill rule that
// hits is remembered for the calling thread: the call runs to its end, and
// the C boundary then ends the process (killRequested), as a crash or a
// pulled plug right after the call would. A call that also draws random
// bytes takes the generator's setting from the same reading of the file
// (`rng`), so the file is looked at once per call.
FaultHit checkFault(const std::string &keyDir, const char *function, RngSetting *rng = nullptr);
// True once after a kill rule hit a call of this thread.
bool killRequested();

// The byte a file created on the key is filled with.
uint8_t createdFileFill(const std::string &keyDir);

}  // namespace skft
