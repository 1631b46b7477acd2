// What the load threads saw: per call kind, how often each result code came
// back, and the first few replies that broke an expectation.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

class LoadTally {
  public:
    // Counts code under kind; a code outside allowed is a violation.
    void expect(const char *kind, uint32_t code, std::initializer_list<uint32_t> allowed);
    // A fault found by other means (wrong bytes, a failed transport status, a leak).
    void violation(const std::string &what);
    void merge(const LoadTally &other);

    uint64_t calls() const;
    uint64_t violations() const { return violations_; }
    const std::vector<std::string> &examples() const { return examples_; }
    // One line per (kind, code): "Sm4Encrypt 0x00000000 ok: 12345".
    std::string summary() const;

  private:
    static constexpr size_t MAX_EXAMPLES = 20;
    std::map<std::pair<std::string, uint32_t>, uint64_t> counts_;
    uint64_t violations_ = 0;
    std::vector<std::string> examples_;
};
