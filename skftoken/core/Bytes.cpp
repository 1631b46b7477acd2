/*
 * Clears memory, turns bytes into lowercase hex and back, and compares buffers. One template
 * encodes and one decodes behind the public overloads, so ordinary and self-wiping containers
 * follow the same rules. Decoding empties the output before it starts and again on a bad digit, so
 * a failure leaves no partial result.
 */
#include "Bytes.h"

#include <openssl/crypto.h>

namespace skft {

void wipe(void *p, std::size_t n) {
    // OPENSSL_cleanse is not optimised away as a plain memset before a release can be. The test
    // covers empty vectors, whose data() may be null.
    if (p && n) OPENSSL_cleanse(p, n);
}

namespace {
template <class Text>
void hexInto(Text &out, const uint8_t *p, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < n; ++i) {
        // The high half goes first, so 0xa7 becomes "a7".
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
}
}  // namespace

std::string toHex(const uint8_t *p, std::size_t n) {
    std::string s;
    s.reserve(n * 2);
    hexInto(s, p, n);
    return s;
}

void appendHex(SecretText &out, const uint8_t *p, std::size_t n) { hexInto(out, p, n); }

namespace {
int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
template <class V>
bool decodeInto(std::string_view s, V *out) {
    // clear() keeps the storage and its old bytes, so they are overwritten while size() still
    // covers them.
    wipe(out->data(), out->size());
    out->clear();
    if (s.size() % 2) return false;
    out->resize(s.size() / 2);
    for (std::size_t i = 0; i < out->size(); ++i) {
        int hi = nibble(s[2 * i]), lo = nibble(s[2 * i + 1]);
        // The test must precede the shift, since nibble marks a bad digit with -1. For "3f" the
        // halves 3 and 15 give 63.
        if (hi < 0 || lo < 0) {
            wipe(out->data(), out->size());
            out->clear();
            return false;
        }
        (*out)[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}
template <class V>
std::optional<V> decode(std::string_view s) {
    V out;
    if (!decodeInto(s, &out)) return std::nullopt;
    return out;
}
}  // namespace

std::optional<Bytes> fromHex(std::string_view s) { return decode<Bytes>(s); }
std::optional<Secret> secretFromHex(std::string_view s) { return decode<Secret>(s); }
bool decodeHex(std::string_view s, Bytes *out) { return decodeInto(s, out); }
bool decodeHex(std::string_view s, Secret *out) { return decodeInto(s, out); }

bool constEq(const uint8_t *a, const uint8_t *b, std::size_t n) {
    // The time taken depends on n and not on where the buffers differ.
    return CRYPTO_memcmp(a, b, n) == 0;
}

}  // namespace skft
