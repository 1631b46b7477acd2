// The C boundary: every export runs its body through wall(), which starts the
// runtime lazily and turns any exception into a result code.
#pragma once
#include <skf/skf.h>

#include <csignal>
#include <cstring>
#include <new>
#include <string>

#include "Events.h"
#include "Limits.h"
#include "Token.h"

#define SKF_EXPORT extern "C" __attribute__((visibility("default")))

namespace skft {

template <class F>
ULONG wall(F &&f) noexcept {
    try {
        startEventCursor();
        ULONG rv = f();
        // An injected crash: the call's effect is on the key, its caller never learns of it.
        if (killRequested()) std::raise(SIGKILL);
        return rv;
    } catch (const std::bad_alloc &) {
        return SAR_MEMORYERR;
    } catch (...) {
        return SAR_UNKNOWNERR;
    }
}

// A NUL-terminated name, bounded so a missing terminator cannot run away.
inline bool cname(const CHAR *s, std::size_t max, Bytes *out) {
    if (!s) return false;
    const void *end = std::memchr(s, 0, max + 1);
    std::size_t n = end ? static_cast<std::size_t>(static_cast<const CHAR *>(end) - s) : max + 1;
    out->assign(s, s + n);
    return true;
}

// Writes a list of names, each followed by NUL, plus a final NUL; size 0 for none.
template <class Names>
ULONG writeNameList(const Names &names, LPSTR out, ULONG *size) {
    if (!size) return SAR_INVALIDPARAMERR;
    std::size_t need = 0;
    for (const auto &n : names) need += n.size() + 1;
    if (need) ++need;
    if (!out) {
        *size = ULONG(need);
        return SAR_OK;
    }
    if (*size < need) {
        *size = ULONG(need);
        return SAR_BUFFER_TOO_SMALL;
    }
    std::size_t off = 0;
    for (const auto &n : names) {
        std::memcpy(out + off, n.data(), n.size());
        off += n.size();
        out[off++] = 0;
    }
    if (need) out[off] = 0;
    *size = ULONG(need);
    return SAR_OK;
}

// Copies a 32-byte value into the right half of a 64-byte field.
inline void putRight(BYTE field[64], const uint8_t v[32]) {
    std::memset(field, 0, 32);
    std::memcpy(field + 32, v, 32);
}
inline bool highZero(const BYTE field[64]) {
    for (int i = 0; i < 32; ++i)
        if (field[i]) return false;
    return true;
}

}  // namespace skft

namespace skft {
// A symmetric key handle of `alg` on the connection; SM1 ids run as SM4 in the same mode.
ULONG newKeyHandle(const std::shared_ptr<Conn> &conn, ULONG alg, const uint8_t key[16], HANDLE *ph);
bool symmAlgSupported(ULONG alg);
}  // namespace skft
