// Byte buffers; Secret wipes its storage on release.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skft {

void wipe(void *p, std::size_t n);

template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U> &) {}
    T *allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T *p, std::size_t n) {
        wipe(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <class U>
    bool operator==(const WipingAllocator<U> &) const { return true; }
    template <class U>
    bool operator!=(const WipingAllocator<U> &) const { return false; }
};

using Bytes = std::vector<uint8_t>;
using Secret = std::vector<uint8_t, WipingAllocator<uint8_t>>;
// Text that holds secrets (the key's state on its way to and from disk). Only
// strings longer than the small-string buffer reach the allocator, so callers
// keep such text long or wipe it themselves.
using SecretText = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

std::string toHex(const uint8_t *p, std::size_t n);
// Appends the hex form in place, with no temporary copy.
void appendHex(SecretText &out, const uint8_t *p, std::size_t n);
template <class V>
std::string toHex(const V &v) { return toHex(v.data(), v.size()); }
// Empty optional on odd length or a non-hex digit.
std::optional<Bytes> fromHex(std::string_view s);
std::optional<Secret> secretFromHex(std::string_view s);
// Decodes into `out` (resized); false on odd length or a non-hex digit, with
// `out` wiped and cleared.
bool decodeHex(std::string_view s, Bytes *out);
bool decodeHex(std::string_view s, Secret *out);

bool constEq(const uint8_t *a, const uint8_t *b, std::size_t n);

}  // namespace skft
