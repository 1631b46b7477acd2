// Independent reference computations with OpenSSL for the crypto tests.
#pragma once
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <skf/skf.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace ref {

using Bytes = std::vector<uint8_t>;

// Recomputes SM4, SM3 and SM2 results through OpenSSL and converts between the token's fixed-width
// blobs and the DER that OpenSSL reads and writes. sm2Key turns key blobs into an EVP_PKEY, which
// the sign, verify, encrypt and decrypt helpers take. Their DER goes to blob form through
// sigFromDer and blobFromDer, and sigToDer and derFromBlob lead back. Blob numbers are 32-byte
// big-endian values in the upper half of 64-byte fields, hence the recurring + 32. No state is
// kept between calls.
inline Bytes sm4(bool cbc, bool enc, bool pad, const uint8_t *key, const uint8_t *iv, const Bytes &in,
                 bool *ok = nullptr) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    EVP_CipherInit_ex(c.get(), cbc ? EVP_sm4_cbc() : EVP_sm4_ecb(), nullptr, key, iv, enc);
    EVP_CIPHER_CTX_set_padding(c.get(), pad);
    // Padding can add a whole block: 16 bytes of input become 32. The final call writes behind the
    // first a bytes, so the spare room must be there before it runs.
    Bytes out(in.size() + 32);
    int a = 0, b = 0;
    EVP_CipherUpdate(c.get(), out.data(), &a, in.data(), int(in.size()));
    // Decryption with padding fails here on bad padding, and without padding a length that is no
    // multiple of 16 fails here. The outcome goes to ok.
    int r = EVP_CipherFinal_ex(c.get(), out.data() + a, &b);
    if (ok) *ok = r == 1;
    out.resize(size_t(a + b));
    return out;
}

inline Bytes sm3(const Bytes &in) {
    Bytes d(32);
    unsigned n = 0;
    EVP_Digest(in.data(), in.size(), d.data(), &n, EVP_sm3(), nullptr);
    return d;
}

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PctxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// An OpenSSL SM2 key from the token's blobs (private optional).
inline Pkey sm2Key(const ECCPUBLICKEYBLOB &pub, const ECCPRIVATEKEYBLOB *priv) {
    // Uncompressed point form: the byte 4, then X and Y of 32 bytes each, 65 in all.
    uint8_t point[65];
    point[0] = 4;
    std::memcpy(point + 1, pub.XCoordinate + 32, 32);
    std::memcpy(point + 33, pub.YCoordinate + 32, 32);
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point);
    BIGNUM *d = nullptr;
    if (priv) {
        d = BN_bin2bn(priv->PrivateKey + 32, 32, nullptr);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d);
    }
    // The builder keeps pointers to point and d until this call copies them, so neither may be
    // released earlier.
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    PctxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY *k = nullptr;
    EVP_PKEY_fromdata_init(ctx.get());
    EVP_PKEY_fromdata(ctx.get(), &k, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(d);
    // k stays null when the import fails, so this one check also catches a point that OpenSSL
    // rejects.
    if (!k) throw std::runtime_error("SM2 key import failed");
    return Pkey(k, EVP_PKEY_free);
}

// DER signature <-> right-aligned blob.
inline ECCSIGNATUREBLOB sigFromDer(const Bytes &der) {
    // d2i advances the pointer it is given, so it gets a copy.
    const unsigned char *p = der.data();
    ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &p, long(der.size()));
    ECCSIGNATUREBLOB b{};
    // Pads with leading zeros to exactly 32 bytes. An r of 1 gives 31 zero bytes and a 1 in
    // b.r[63]; the lower half is already zero from the initializer.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), b.r + 32, 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), b.s + 32, 32);
    ECDSA_SIG_free(sig);
    return b;
}
inline Bytes sigToDer(const ECCSIGNATUREBLOB &b) {
    ECDSA_SIG *sig = ECDSA_SIG_new();
    // set0 hands both numbers over to sig, so ECDSA_SIG_free releases them and they must not be
    // freed separately.
    ECDSA_SIG_set0(sig, BN_bin2bn(b.r + 32, 32, nullptr), BN_bin2bn(b.s + 32, 32, nullptr));
    unsigned char *out = nullptr;
    // With out null, i2d allocates the buffer itself; it has to be copied before OPENSSL_free.
    int n = i2d_ECDSA_SIG(sig, &out);
    Bytes der(out, out + n);
    OPENSSL_free(out);
    ECDSA_SIG_free(sig);
    return der;
}

// Signs a 32-byte value as the digest e (no Z), as the key's raw sign does.
inline Bytes signDigest(EVP_PKEY *k, const Bytes &e) {
    PctxPtr c(EVP_PKEY_CTX_new(k, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY_sign_init(c.get());
    // The first call only reports the largest possible size. DER signatures vary in length, so the
    // second call sets n to the real one and the vector is cut to it.
    size_t n = 0;
    EVP_PKEY_sign(c.get(), nullptr, &n, e.data(), e.size());
    Bytes sig(n);
    if (EVP_PKEY_sign(c.get(), sig.data(), &n, e.data(), e.size()) != 1) throw std::runtime_error("sign");
    sig.resize(n);
    return sig;
}
inline bool verifyDigest(EVP_PKEY *k, const Bytes &e, const Bytes &der) {
    PctxPtr c(EVP_PKEY_CTX_new(k, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY_verify_init(c.get());
    // Zero means a wrong signature and negative values mean errors; comparing with 1 turns both
    // into false.
    return EVP_PKEY_verify(c.get(), der.data(), der.size(), e.data(), e.size()) == 1;
}
// Signs a message with Z(ID) prepended, the way certificates are signed.
inline Bytes signMessage(EVP_PKEY *k, const Bytes &id, const Bytes &msg) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    PctxPtr pc(EVP_PKEY_CTX_new(k, nullptr), EVP_PKEY_CTX_free);
    // The ID has to be set before any message data is hashed, because Z is hashed first. The
    // digest context does not take ownership of pc.
    EVP_PKEY_CTX_set1_id(pc.get(), id.data(), id.size());
    EVP_MD_CTX_set_pkey_ctx(md.get(), pc.get());
    EVP_DigestSignInit(md.get(), nullptr, EVP_sm3(), nullptr, k);
    size_t n = 0;
    EVP_DigestSign(md.get(), nullptr, &n, msg.data(), msg.size());
    Bytes sig(n);
    EVP_DigestSign(md.get(), sig.data(), &n, msg.data(), msg.size());
    sig.resize(n);
    return sig;
}

// Minimal DER for the SM2 ciphertext SEQUENCE { x INTEGER, y INTEGER, hash OCTET STRING, c OCTET STRING }.
inline size_t derLen(const Bytes &d, size_t *p) {
    // A first byte below 0x80 is the length itself. Otherwise its low seven bits count the
    // big-endian length bytes that follow: 82 01 2C gives 300.
    size_t l = d[(*p)++];
    if (l < 0x80) return l;
    size_t n = l & 0x7f, v = 0;
    while (n--) v = v << 8 | d[(*p)++];
    return v;
}
// Leaves *p just behind the item, so repeated calls with the same index walk through neighbouring
// items.
inline Bytes derItem(const Bytes &d, size_t *p, uint8_t tag) {
    if (d[(*p)++] != tag) throw std::runtime_error("DER tag");
    size_t l = derLen(d, p);
    Bytes v(d.begin() + long(*p), d.begin() + long(*p + l));
    *p += l;
    return v;
}
inline void putDer(Bytes &out, uint8_t tag, const Bytes &v) {
    out.push_back(tag);
    if (v.size() < 0x80) {
        out.push_back(uint8_t(v.size()));
    } else if (v.size() < 0x100) {
        // A length of 200 is written as 81 C8, and 300 below as 82 01 2C. Two length bytes reach
        // up to 65535.
        out.push_back(0x81), out.push_back(uint8_t(v.size()));
    } else {
        out.push_back(0x82), out.push_back(uint8_t(v.size() >> 8)), out.push_back(uint8_t(v.size()));
    }
    out.insert(out.end(), v.begin(), v.end());
}
inline Bytes derInteger(const uint8_t *v32) {
    // Drops leading zeros but keeps the last byte, so that zero becomes one 00 byte and not an
    // empty INTEGER.
    size_t i = 0;
    while (i < 31 && v32[i] == 0) ++i;
    Bytes v(v32 + i, v32 + 32);
    // DER integers are signed: a top bit that is set would read as negative, so a value starting
    // with 0x80 grows to 33 bytes.
    if (v[0] & 0x80) v.insert(v.begin(), 0);
    return v;
}
// Blob image (164 + CipherLen bytes) from DER.
inline Bytes blobFromDer(const Bytes &der) {
    size_t p = 0;
    Bytes seq = derItem(der, &p, 0x30);
    size_t q = 0;
    Bytes x = derItem(seq, &q, 0x02), y = derItem(seq, &q, 0x02);
    Bytes h = derItem(seq, &q, 0x04), c = derItem(seq, &q, 0x04);
    // Undoes derInteger: a 33-byte value loses its sign byte, and a 30-byte one gets two zeros in
    // front.
    auto strip = [](Bytes v) {
        while (v.size() > 32 && v[0] == 0) v.erase(v.begin());
        Bytes out(32 - v.size(), 0);
        out.insert(out.end(), v.begin(), v.end());
        return out;
    };
    // X ends at byte 64, Y at 128, the hash fills 128 to 159, the length sits at 160 in host byte
    // order and the ciphertext starts at 164.
    Bytes blob(164 + c.size(), 0);
    Bytes xs = strip(x), ys = strip(y);
    std::memcpy(blob.data() + 32, xs.data(), 32);
    std::memcpy(blob.data() + 96, ys.data(), 32);
    std::memcpy(blob.data() + 128, h.data(), 32);
    uint32_t len = uint32_t(c.size());
    std::memcpy(blob.data() + 160, &len, 4);
    std::memcpy(blob.data() + 164, c.data(), c.size());
    return blob;
}
// Inverse of blobFromDer. The length is read from the blob, so 164 plus that many bytes must be
// readable.
inline Bytes derFromBlob(const uint8_t *blob) {
    uint32_t len;
    std::memcpy(&len, blob + 160, 4);
    Bytes seq;
    putDer(seq, 0x02, derInteger(blob + 32));
    putDer(seq, 0x02, derInteger(blob + 96));
    putDer(seq, 0x04, Bytes(blob + 128, blob + 160));
    putDer(seq, 0x04, Bytes(blob + 164, blob + 164 + len));
    Bytes out;
    putDer(out, 0x30, seq);
    return out;
}
inline Bytes encrypt(EVP_PKEY *k, const Bytes &m) {
    PctxPtr c(EVP_PKEY_CTX_new(k, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY_encrypt_init(c.get());
    size_t n = 0;
    EVP_PKEY_encrypt(c.get(), nullptr, &n, m.data(), m.size());
    Bytes out(n);
    if (EVP_PKEY_encrypt(c.get(), out.data(), &n, m.data(), m.size()) != 1) throw std::runtime_error("enc");
    out.resize(n);
    return out;
}
// Returns false where encrypt throws, so a caller can treat rejection as a result. The first size
// is an upper bound, hence the second resize; m counts only when true is returned.
inline bool decrypt(EVP_PKEY *k, const Bytes &der, Bytes *m) {
    PctxPtr c(EVP_PKEY_CTX_new(k, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY_decrypt_init(c.get());
    size_t n = 0;
    if (EVP_PKEY_decrypt(c.get(), nullptr, &n, der.data(), der.size()) != 1) return false;
    m->resize(n);
    if (EVP_PKEY_decrypt(c.get(), m->data(), &n, der.data(), der.size()) != 1) return false;
    m->resize(n);
    return true;
}

}  // namespace ref
