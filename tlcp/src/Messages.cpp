/*
 * Splits the bodies of four server messages into fields. Each parse function puts a Reader over
 * the body, takes the fields in wire order and returns false at the first one that does not fit.
 * Nested lists get a Reader of their own, so an entry cannot run past its list. After a false
 * return the output may be partly filled.
 */
#include "tlcp/Messages.h"

#include "tlcp/Protocol.h"

namespace tlcp {

namespace {

// Bounds-checked reader over one message body.
class Reader {
public:
    // Keeps a pointer into the caller's buffer and no copy, so the buffer must outlive the Reader.
    Reader(const uint8_t *p, size_t len) : p_(p), left_(len) {}
    bool u8(uint8_t &v) { return take(1, [&](const uint8_t *q) { v = q[0]; }); }
    bool u16(uint16_t &v) {
        return take(2, [&](const uint8_t *q) { v = static_cast<uint16_t>(q[0] << 8 | q[1]); });
    }
    bool u24(uint32_t &v) {
        return take(3, [&](const uint8_t *q) { v = uint32_t(q[0]) << 16 | q[1] << 8 | q[2]; });
    }
    bool bytes(size_t n, Bytes &out) {
        return take(n, [&](const uint8_t *q) { out.assign(q, q + n); });
    }
    bool sub(size_t n, Reader &out) {
        return take(n, [&](const uint8_t *q) { out = Reader(q, n); });
    }
    bool empty() const { return left_ == 0; }

private:
    template <typename F> bool take(size_t n, F f) {
        // Comparing with left_ avoids computing p_ + n, which a large n would push past the
        // buffer. On failure nothing is consumed.
        if (n > left_) return false;
        f(p_);
        p_ += n;
        left_ -= n;
        return true;
    }
    const uint8_t *p_;
    size_t left_;
};

}  // namespace

bool parseServerHello(const uint8_t *p, size_t len, ServerHello &out) {
    Reader r(p, len);
    uint8_t idLen = 0;
    if (!r.u16(out.version) || !r.bytes(kRandomLen, out.random) || !r.u8(idLen) ||
        idLen > kMaxSessionIdLen || !r.bytes(idLen, out.sessionId) || !r.u16(out.suite) ||
        !r.u8(out.compression))
        return false;
    out.extensionCount = 0;
    if (r.empty()) return true;
    // The block is parsed here; whether its extensions were asked for is the
    // handshake's decision.
    uint16_t extLen = 0;
    Reader ext(nullptr, 0);
    // The length must cover the rest exactly. One extension with a 4-byte body needs extLen 8:
    // type 2, length 2, body 4.
    if (!r.u16(extLen) || !r.sub(extLen, ext) || !r.empty()) return false;
    while (!ext.empty()) {
        uint16_t type = 0;
        uint16_t n = 0;
        Reader body(nullptr, 0);
        if (!ext.u16(type) || !ext.u16(n) || !ext.sub(n, body)) return false;
        ++out.extensionCount;
    }
    return true;
}

bool parseCertificateList(const uint8_t *p, size_t len, std::vector<Bytes> &out) {
    Reader r(p, len);
    uint32_t total = 0;
    Reader list(nullptr, 0);
    if (!r.u24(total) || !r.sub(total, list) || !r.empty()) return false;
    out.clear();
    while (!list.empty()) {
        uint32_t n = 0;
        Bytes der;
        // The count is tested before the next entry is read, so a list one over the limit fails; a
        // zero-length certificate fails too.
        if (out.size() >= kMaxCertificatesInChain || !list.u24(n) || n == 0 ||
            !list.bytes(n, der))
            return false;
        out.push_back(std::move(der));
    }
    return true;
}

bool parseServerKeyExchange(const uint8_t *p, size_t len, Bytes &signature) {
    Reader r(p, len);
    uint16_t n = 0;
    return r.u16(n) && n > 0 && r.bytes(n, signature) && r.empty();
}

bool parseCertificateRequest(const uint8_t *p, size_t len, CertificateRequest &out) {
    Reader r(p, len);
    uint8_t typeCount = 0;
    uint16_t namesLen = 0;
    Reader names(nullptr, 0);
    // At least one certificate type is required, but the list of CA names may be empty.
    if (!r.u8(typeCount) || typeCount == 0 || !r.bytes(typeCount, out.types) || !r.u16(namesLen) ||
        !r.sub(namesLen, names) || !r.empty())
        return false;
    out.caNames.clear();
    while (!names.empty()) {
        uint16_t n = 0;
        Bytes name;
        if (!names.u16(n) || !names.bytes(n, name)) return false;
        out.caNames.push_back(std::move(name));
    }
    return true;
}

}  // namespace tlcp
