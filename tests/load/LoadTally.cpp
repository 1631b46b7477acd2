/*
 * Counts replies per kind and code, and turns an unexpected code into a violation with a readable
 * example. No lock guards the counters, so threads need a tally each, combined through merge.
 */
#include "LoadTally.h"

#include <cstdio>

#include "util/ResultCode.h"

void LoadTally::expect(const char *kind, uint32_t code, std::initializer_list<uint32_t> allowed) {
    // Counted before the check, so unexpected codes also appear in calls() and summary().
    ++counts_[{kind, code}];
    for (uint32_t ok : allowed) {
        if (code == ok) return;
    }
    char text[160];
    std::snprintf(text, sizeof text, "%s answered 0x%08x (%s), not an expected code", kind, code,
                  resultCodeText(code));
    violation(text);
}

void LoadTally::violation(const std::string &what) {
    ++violations_;
    if (examples_.size() < MAX_EXAMPLES) examples_.push_back(what);
}

// Violations add up in full while examples stop at the cap: 15 held plus 10 merged keeps 20 texts
// but counts 25.
void LoadTally::merge(const LoadTally &other) {
    for (const auto &entry : other.counts_) counts_[entry.first] += entry.second;
    violations_ += other.violations_;
    for (const std::string &example : other.examples_) {
        if (examples_.size() < MAX_EXAMPLES) examples_.push_back(example);
    }
}

uint64_t LoadTally::calls() const {
    uint64_t total = 0;
    for (const auto &entry : counts_) total += entry.second;
    return total;
}

std::string LoadTally::summary() const {
    std::string text;
    for (const auto &entry : counts_) {
        char line[160];
        std::snprintf(line, sizeof line, "  %-14s 0x%08x %-28s %llu\n", entry.first.first.c_str(),
                      entry.first.second, resultCodeText(entry.first.second),
                      static_cast<unsigned long long>(entry.second));
        text += line;
    }
    return text;
}
