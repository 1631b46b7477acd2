// Byte buffers; Secret wipes its storage on release.
#pragma once
#include <cstddef>
#include <cstdint>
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

std::string toHex(const uint8_t *p, std::size_t n);
template <class V>
std::string toHex(const V &v) { return toHex(v.data(), v.size()); }
// Empty optional on odd length or a non-hex digit.
std::optional<Bytes> fromHex(std::string_view s);
std::optional<Secret> secretFromHex(std::string_view s);

bool constEq(const uint8_t *a, const uint8_t *b, std::size_t n);

}  // namespace skft
