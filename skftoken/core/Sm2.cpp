/*
 * Generates SM2 keys, signs, verifies, encrypts, decrypts and computes the identity hash, using
 * OpenSSL's big numbers and its SM2 curve. Private keys and points that are to be multiplied are
 * first converted from 32-byte big-endian values and refused if out of range or off the curve. Bad
 * input comes back as a Status or false, while a failing library call throws through check or
 * fail. sign and verify hash nothing: they take a ready digest, which by the SM2 standard covers
 * zValue's result followed by the message.
 */
#include "Sm2.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace skft::sm2 {
namespace {

struct BnFree { void operator()(BIGNUM *b) const { BN_clear_free(b); } };
struct CtxFree { void operator()(BN_CTX *c) const { BN_CTX_free(c); } };
struct PointFree { void operator()(EC_POINT *p) const { EC_POINT_clear_free(p); } };
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, CtxFree>;
using EcPoint = std::unique_ptr<EC_POINT, PointFree>;

[[noreturn]] void fail() { throw std::runtime_error("SM2 arithmetic failed"); }
Bn bn() {
    Bn b(BN_new());
    if (!b) fail();
    return b;
}
void check(int ok) {
    // Fits OpenSSL calls that return 1 or 0. Any nonzero value passes, -1 included, so a call that
    // returns a length is compared first, as in toCoord.
    if (!ok) fail();
}

// The group is immutable once built and OpenSSL allows shared read-only use.
const EC_GROUP *group() {
    static const EC_GROUP *g = [] {
        EC_GROUP *grp = EC_GROUP_new_by_curve_name(NID_sm2);
        if (!grp) fail();
        return grp;
    }();
    return g;
}
const BIGNUM *order() { return EC_GROUP_get0_order(group()); }

Bn fromBytes(const uint8_t *p, std::size_t n) {
    Bn b(BN_bin2bn(p, static_cast<int>(n), nullptr));
    if (!b) fail();
    return b;
}
// Pads with leading zeros to 32 bytes and throws if the number is too big: 1 becomes 31 zero bytes
// and 01. The hash inputs and the stored keys depend on this fixed width.
void toCoord(const BIGNUM *b, uint8_t out[32]) { check(BN_bn2binpad(b, out, 32) == 32); }

EcPoint toEc(const Point &p, BN_CTX *ctx) {
    EcPoint pt(EC_POINT_new(group()));
    if (!pt) fail();
    Bn x = fromBytes(p.x.data(), 32), y = fromBytes(p.y.data(), 32);
    if (!EC_POINT_set_affine_coordinates(group(), pt.get(), x.get(), y.get(), ctx)) return nullptr;
    if (EC_POINT_is_on_curve(group(), pt.get(), ctx) != 1) return nullptr;
    return pt;
}
void fromEc(const EC_POINT *pt, Point *p, BN_CTX *ctx) {
    Bn x = bn(), y = bn();
    check(EC_POINT_get_affine_coordinates(group(), pt, x.get(), y.get(), ctx));
    toCoord(x.get(), p->x.data());
    toCoord(y.get(), p->y.data());
}

// Uniform in [1, n-2]: the private-key range, also fine for the per-use nonce.
Bn randomScalar() {
    Bn range = bn(), k = bn();
    // The draw is below range = n - 2, so adding 1 gives 1 to n - 2; with n = 11 it draws 0 to 8
    // and returns 1 to 9. n - 1 must stay out, since 1 + d would then be 0 mod n and sign could
    // not invert it.
    check(BN_sub(range.get(), order(), BN_value_one()));
    check(BN_sub_word(range.get(), 1));
    check(BN_priv_rand_range(k.get(), range.get()));
    check(BN_add_word(k.get(), 1));
    BN_set_flags(k.get(), BN_FLG_CONSTTIME);
    return k;
}

bool validPrivate(const BIGNUM *d) {
    Bn max = bn();
    check(BN_sub(max.get(), order(), BN_value_one()));
    return !BN_is_zero(d) && !BN_is_negative(d) && BN_cmp(d, max.get()) < 0;
}

Bn digestValue(const uint8_t *data, std::size_t n, BN_CTX *ctx) {
    Bn e = fromBytes(data, n), r = bn();
    check(BN_nnmod(r.get(), e.get(), order(), ctx));
    return r;
}

// KDF(Z, klen) = SM3(Z || ct) || ... with a 32-bit big-endian counter from 1.
Secret kdf(const uint8_t z[64], std::size_t klen) {
    Secret out(klen);
    Secret buf(68);
    std::copy(z, z + 64, buf.begin());
    uint32_t ct = 1;
    // Only the four counter bytes change between rounds. A klen of 70 takes three rounds, giving
    // 32, 32 and 6 bytes, the last block cut short by the min.
    for (std::size_t off = 0; off < klen; off += 32, ++ct) {
        buf[64] = uint8_t(ct >> 24), buf[65] = uint8_t(ct >> 16);
        buf[66] = uint8_t(ct >> 8), buf[67] = uint8_t(ct);
        Digest32 h = sm3(buf.data(), buf.size());
        std::copy(h.begin(), h.begin() + std::min<std::size_t>(32, klen - off), out.begin() + off);
        wipe(h.data(), h.size());
    }
    return out;
}

}  // namespace

bool onCurve(const Point &p) {
    BnCtx ctx(BN_CTX_new());
    if (!ctx) fail();
    return toEc(p, ctx.get()) != nullptr;
}

bool publicFromPrivate(const uint8_t d[32], Point *pub) {
    BnCtx ctx(BN_CTX_new());
    if (!ctx) fail();
    Bn k = fromBytes(d, 32);
    BN_set_flags(k.get(), BN_FLG_CONSTTIME);
    if (!validPrivate(k.get())) return false;
    EcPoint p(EC_POINT_new(group()));
    if (!p) fail();
    check(EC_POINT_mul(group(), p.get(), k.get(), nullptr, nullptr, ctx.get()));
    fromEc(p.get(), pub, ctx.get());
    return true;
}

KeyPair generate() {
    KeyPair kp;
    kp.d.resize(32);
    Bn d = randomScalar();
    toCoord(d.get(), kp.d.data());
    if (!publicFromPrivate(kp.d.data(), &kp.pub)) fail();
    return kp;
}

Status sign(const uint8_t dBytes[32], const uint8_t *data, std::size_t n, Signature *sig) {
    BnCtx ctx(BN_CTX_new());
    if (!ctx) fail();
    Bn d = fromBytes(dBytes, 32);
    BN_set_flags(d.get(), BN_FLG_CONSTTIME);
    if (!validPrivate(d.get())) return Status::BadKey;
    Bn e = digestValue(data, n, ctx.get());
    const BIGNUM *ord = order();
    // (1 + d)^-1 does not depend on the nonce.
    Bn inv = bn(), tmp = bn();
    check(BN_add(tmp.get(), d.get(), BN_value_one()));
    if (!BN_mod_inverse(inv.get(), tmp.get(), ord, ctx.get())) return Status::BadKey;
    EcPoint kg(EC_POINT_new(group()));
    if (!kg) fail();
    for (int attempt = 0; attempt < 64; ++attempt) {
        Bn k = randomScalar(), x1 = bn(), r = bn(), s = bn(), rk = bn();
        check(EC_POINT_mul(group(), kg.get(), k.get(), nullptr, nullptr, ctx.get()));
        check(EC_POINT_get_affine_coordinates(group(), kg.get(), x1.get(), nullptr, ctx.get()));
        check(BN_mod_add(r.get(), e.get(), x1.get(), ord, ctx.get()));
        check(BN_add(rk.get(), r.get(), k.get()));
        // With r + k = n, k - r*d becomes k*(1 + d) and s would equal the nonce itself. As r < n
        // and k <= n - 2, the sum stays below 2n, so n is the only multiple to test for. r = 0 is
        // drawn again because verify refuses it.
        if (BN_is_zero(r.get()) || BN_cmp(rk.get(), ord) == 0) continue;
        // s = (1 + d)^-1 * (k - r*d) mod n
        check(BN_mod_mul(tmp.get(), r.get(), d.get(), ord, ctx.get()));
        check(BN_mod_sub(tmp.get(), k.get(), tmp.get(), ord, ctx.get()));
        check(BN_mod_mul(s.get(), inv.get(), tmp.get(), ord, ctx.get()));
        if (BN_is_zero(s.get())) continue;
        toCoord(r.get(), sig->r.data());
        toCoord(s.get(), sig->s.data());
        return Status::Ok;
    }
    return Status::Error;
}

Status verify(const Point &pub, const uint8_t *data, std::size_t n, const Signature &sig) {
    BnCtx ctx(BN_CTX_new());
    if (!ctx) fail();
    EcPoint p = toEc(pub, ctx.get());
    if (!p) return Status::BadKey;
    const BIGNUM *ord = order();
    Bn r = fromBytes(sig.r.data(), 32), s = fromBytes(sig.s.data(), 32);
    if (BN_is_zero(r.get()) || BN_cmp(r.get(), ord) >= 0 || BN_is_zero(s.get()) ||
        BN_cmp(s.get(), ord) >= 0)
        return Status::BadInput;
    Bn t = bn(), x1 = bn(), rr = bn();
    // For a genuine signature s + t*d comes back to the nonce k. Toy case n = 11, d = 3, k = 2, r
    // = 5: sign gives s = 3 * (2 - 15) mod 11 = 5; here t = 10 and 5 + 10 * 3 = 35, which is 2 mod
    // 11.
    check(BN_mod_add(t.get(), r.get(), s.get(), ord, ctx.get()));
    if (BN_is_zero(t.get())) return Status::BadInput;
    EcPoint q(EC_POINT_new(group()));
    if (!q) fail();
    // s*G + t*P
    check(EC_POINT_mul(group(), q.get(), s.get(), p.get(), t.get(), ctx.get()));
    // The point at infinity has no x coordinate, so the next call would fail and throw instead of
    // refusing the signature.
    if (EC_POINT_is_at_infinity(group(), q.get())) return Status::BadInput;
    check(EC_POINT_get_affine_coordinates(group(), q.get(), x1.get(), nullptr, ctx.get()));
    Bn e = digestValue(data, n, ctx.get());
    check(BN_mod_add(rr.get(), e.get(), x1.get(), ord, ctx.get()));
    return BN_cmp(rr.get(), r.get()) == 0 ? Status::Ok : Status::BadInput;
}

Status encrypt(const Point &pub, const uint8_t *m, std::size_t n, Cipher *out) {
    // An empty message has an empty keystream, which the all-zero test below would take for zero
    // on each of the 64 attempts, ending in Error instead of BadInput.
    if (n == 0) return Status::BadInput;
    BnCtx ctx(BN_CTX_new());
    if (!ctx) fail();
    EcPoint p = toEc(pub, ctx.get());
    if (!p) return Status::BadKey;
    EcPoint c1(EC_POINT_new(group())), kp(EC_POINT_new(group()));
    if (!c1 || !kp) fail();
    for (int attempt = 0; attempt < 64; ++attempt) {
        Bn k = randomScalar();
        check(EC_POINT_mul(group(), c1.get(), k.get(), nullptr, nullptr, ctx.get()));
        check(EC_POINT_mul(group(), kp.get(), nullptr, p.get(), k.get(), ctx.get()));
        Point shared;
        fromEc(kp.get(), &shared, ctx.get());
        Secret z(64);
        std::copy(shared.x.begin(), shared.x.end(), z.begin());
        std::copy(shared.y.begin(), shared.y.end(), z.begin() + 32);
        Secret t = kdf(z.data(), n);
        bool allZero = true;
        for (uint8_t b : t) allZero = allZero && b == 0;
        // A zero keystream would copy the message into c2 unchanged, so a new k is drawn. For a
        // one-byte message this happens about once in 256 attempts, so the retry is a path that
        // really runs.
        if (allZero) continue;
        fromEc(c1.get(), &out->c1, ctx.get());
        out->c2.resize(n);
        for (std::size_t i = 0; i < n; ++i) out->c2[i] = m[i] ^ t[i];
        // c3 hashes x, message and y in that order: for n = 16, x fills bytes 0 to 31, the message
        // 32 to 47 and y 48 to 79. decrypt must build the same layout.
        Secret h(32 + n + 32);
        std::copy(shared.x.begin(), shared.x.end(), h.begin());
        std::copy(m, m + n, h.begin() + 32);
        std::copy(shared.y.begin(), shared.y.end(), h.begin() + 32 + n);
        out->c3 = sm3(h.data(), h.size());
        wipe(&shared, sizeof shared);
        return Status::Ok;
    }
    return Status::Error;
}

Status decrypt(const uint8_t dBytes[32], const Cipher &c, Secret *plain) {
    if (c.c2.empty()) return Status::BadInput;
    BnCtx ctx(BN_CTX_new());
    if (!ctx) fail();
    Bn d = fromBytes(dBytes, 32);
    BN_set_flags(d.get(), BN_FLG_CONSTTIME);
    if (!validPrivate(d.get())) return Status::BadKey;
    EcPoint c1 = toEc(c.c1, ctx.get());
    if (!c1) return Status::BadInput;
    EcPoint s(EC_POINT_new(group()));
    if (!s) fail();
    // d*c1 = d*k*G = k*P, the same point from which encrypt derived its keystream.
    check(EC_POINT_mul(group(), s.get(), nullptr, c1.get(), d.get(), ctx.get()));
    Point shared;
    fromEc(s.get(), &shared, ctx.get());
    Secret z(64);
    std::copy(shared.x.begin(), shared.x.end(), z.begin());
    std::copy(shared.y.begin(), shared.y.end(), z.begin() + 32);
    std::size_t n = c.c2.size();
    Secret t = kdf(z.data(), n);
    Secret m(n);
    for (std::size_t i = 0; i < n; ++i) m[i] = c.c2[i] ^ t[i];
    Secret h(32 + n + 32);
    std::copy(shared.x.begin(), shared.x.end(), h.begin());
    std::copy(m.begin(), m.end(), h.begin() + 32);
    std::copy(shared.y.begin(), shared.y.end(), h.begin() + 32 + n);
    Digest32 c3 = sm3(h.data(), h.size());
    wipe(&shared, sizeof shared);
    // The plaintext reaches the caller only past this test; on a mismatch *plain keeps what it
    // held before.
    if (!constEq(c3.data(), c.c3.data(), 32)) return Status::HashMismatch;
    *plain = std::move(m);
    return Status::Ok;
}

Digest32 zValue(const uint8_t *id, std::size_t idLen, const Point &pub) {
    BnCtx ctx(BN_CTX_new());
    if (!ctx) fail();
    Bn p = bn(), a = bn(), b = bn(), gx = bn(), gy = bn();
    check(EC_GROUP_get_curve(group(), p.get(), a.get(), b.get(), ctx.get()));
    check(EC_POINT_get_affine_coordinates(group(), EC_GROUP_get0_generator(group()), gx.get(),
                                          gy.get(), ctx.get()));
    Bytes buf;
    std::size_t bits = idLen * 8;
    // The length goes in as a 16-bit count of bits: 16 bytes give 128, written 00 80. The caller
    // must keep idLen within kMaxIdLen (8191), since 8192 * 8 = 65536 would be written as 0.
    buf.push_back(uint8_t(bits >> 8));
    buf.push_back(uint8_t(bits));
    if (idLen) buf.insert(buf.end(), id, id + idLen);
    // The curve's a and b, the generator and then the public key follow, each 32 bytes wide. The
    // standard fixes this order and width; changing either gives a hash that no other SM2
    // implementation reproduces.
    for (const BIGNUM *v : {a.get(), b.get(), gx.get(), gy.get()}) {
        uint8_t c[32];
        toCoord(v, c);
        buf.insert(buf.end(), c, c + 32);
    }
    buf.insert(buf.end(), pub.x.begin(), pub.x.end());
    buf.insert(buf.end(), pub.y.begin(), pub.y.end());
    return sm3(buf);
}

}  // namespace skft::sm2
