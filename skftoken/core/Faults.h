// Test hooks kept in the key's "faults" file: failing or corrupting chosen
// calls and steering the random generator. Counters are per process and start
// again whenever the file changes.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Bytes.h"

namespace skft {

struct FaultRule {
    std::string function;
    bool corrupt = false;
    uint32_t code = 0;
    uint32_t skip = 0;
    uint32_t count = 0;  // 0: every call after the skipped ones
};

struct FaultFile {
    std::vector<FaultRule> rules;
    std::string rngMode = "normal";  // normal | constant | fail
    Bytes rngPattern;
};

std::string formatFaults(const FaultFile &f);
std::optional<FaultFile> parseFaults(const std::string &text);

struct FaultHit {
    bool fail = false;
    bool corrupt = false;
    uint32_t code = 0;
};

// Counts this call of `function` against the key's rules.
FaultHit checkFault(const std::string &keyDir, const char *function);

enum class RngMode { Normal, Constant, Fail };
RngMode rngMode(const std::string &keyDir, Bytes *pattern);

}  // namespace skft
