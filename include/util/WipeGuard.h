// Scope owner that wipes a secret buffer when the scope ends, on every exit path.
#pragma once

#include <string.h>  // explicit_bzero

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// Zeroes memory in a way the compiler may not drop.
inline void secureWipe(void *data, size_t length) {
    if (data != nullptr && length > 0) explicit_bzero(data, length);
}

// Zeroes the string's whole storage (also what lies beyond its size), then empties it.
inline void secureWipe(std::string &text) {
    text.resize(text.capacity());
    secureWipe(&text[0], text.size());
    text.clear();
}

inline void secureWipe(std::vector<uint8_t> &bytes) {
    bytes.resize(bytes.capacity());
    secureWipe(bytes.data(), bytes.size());
    bytes.clear();
}

class WipeGuard {
public:
    // Runs cleanup when the scope ends.
    explicit WipeGuard(std::function<void()> cleanup) : cleanup_(std::move(cleanup)) {}
    // Zeroes length bytes at data when the scope ends.
    WipeGuard(void *data, size_t length) : cleanup_([data, length] { secureWipe(data, length); }) {}
    template <size_t N>
    explicit WipeGuard(uint8_t (&array)[N]) : WipeGuard(array, N) {}
    template <size_t N>
    explicit WipeGuard(char (&array)[N]) : WipeGuard(array, N) {}
    // Wipes the container as it is when the scope ends (its size may change meanwhile).
    explicit WipeGuard(std::string &text) : cleanup_([&text] { secureWipe(text); }) {}
    explicit WipeGuard(std::vector<uint8_t> &bytes) : cleanup_([&bytes] { secureWipe(bytes); }) {}

    ~WipeGuard() {
        if (cleanup_) cleanup_();
    }
    WipeGuard(const WipeGuard &) = delete;
    WipeGuard &operator=(const WipeGuard &) = delete;

private:
    std::function<void()> cleanup_;
};
