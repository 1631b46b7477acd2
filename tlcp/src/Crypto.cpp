/*
 * Wraps the SM2, SM3 and SM4 operations, random bytes and certificate conversions behind small
 * functions that report failure as false, null or an empty result. libgcrypt does SM4-GCM and
 * OpenSSL does the rest. SM2 operations first pass their key through asSm2Key, and signing,
 * verifying and setCertSm2Id all use the same signer ID. HmacSm3 and Sm4Gcm hold a keyed context:
 * setKey must succeed before they are used, and one object must not serve two threads at once.
 */
#include "tlcp/Crypto.h"

#include <gcrypt.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <cstring>
#include <mutex>

#include "tlcp/Protocol.h"

namespace tlcp {

namespace {

// These deleters let unique_ptr own the C objects, so every early return below frees what was made
// so far.
struct MdCtxFree { void operator()(EVP_MD_CTX *p) const { EVP_MD_CTX_free(p); } };
struct PkeyCtxFree { void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); } };
struct BioFree { void operator()(BIO *p) const { BIO_free(p); } };
// Clears the number before freeing it, since sm2KeyFromRaw keeps the private scalar in one.
struct BnFree { void operator()(BIGNUM *p) const { BN_clear_free(p); } };
struct ParamBldFree { void operator()(OSSL_PARAM_BLD *p) const { OSSL_PARAM_BLD_free(p); } };
struct ParamFree { void operator()(OSSL_PARAM *p) const { OSSL_PARAM_free(p); } };
struct KdfCtxFree { void operator()(EVP_KDF_CTX *p) const { EVP_KDF_CTX_free(p); } };
struct GroupFree { void operator()(EC_GROUP *p) const { EC_GROUP_free(p); } };
struct PointFree { void operator()(EC_POINT *p) const { EC_POINT_free(p); } };
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

void initGcrypt() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Another part of the process may have set libgcrypt up already.
        if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
            // libgcrypt requires this call before other use, as it sets up the library's
            // internals; INITIALIZATION_FINISHED has to come last.
            gcry_check_version(nullptr);
            gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
            gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        }
    });
}

// SM2 hashes the signer ID in front of the message, so a signature verifies only if both sides set
// the same ID.
PkeyCtxPtr pkeyCtxWithId(EVP_PKEY *key) {
    PkeyCtxPtr pctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!pctx || EVP_PKEY_CTX_set1_id(pctx.get(), kSm2Id, kSm2IdLen) <= 0) return nullptr;
    return pctx;
}

}  // namespace

void wipe(Bytes &secret) {
    // Must run before clear, which sets the size to 0 but leaves the bytes in memory.
    // OPENSSL_cleanse is not optimised away as a plain memset could be.
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

// Asking for 0 bytes succeeds without a call; len must fit an int.
bool randomBytes(uint8_t *out, size_t len) {
    return len == 0 || RAND_bytes(out, static_cast<int>(len)) == 1;
}

// Returns an empty vector on failure, so callers have to check the size before using the digest.
Bytes sm3(const uint8_t *data, size_t len) {
    Bytes out(kSm3Len);
    unsigned int n = 0;
    if (EVP_Digest(data, len, out.data(), &n, EVP_sm3(), nullptr) != 1 || n != kSm3Len) return {};
    return out;
}

// Derives len bytes from the secret. out must not be the same object as secret, because it is
// overwritten before the derivation reads its input.
bool prfSm3(const Bytes &secret, const std::string &label, const Bytes &seed, size_t len,
            Bytes &out) {
    EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
    if (kdf == nullptr) return false;
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf));
    // The context holds its own reference to the KDF, so this one can go at once.
    EVP_KDF_free(kdf);
    if (!ctx) return false;
    // The KDF takes label and seed as one value, label first: a 13-byte label and a 64-byte seed
    // make 77 bytes.
    Bytes fullSeed(label.begin(), label.end());
    fullSeed.insert(fullSeed.end(), seed.begin(), seed.end());
    char digest[] = "SM3";
    // The parameters point to these buffers and do not copy them, so digest, secret and fullSeed
    // must live until the derivation is done.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET,
                                          const_cast<uint8_t *>(secret.data()), secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, fullSeed.data(), fullSeed.size()),
        OSSL_PARAM_construct_end(),
    };
    out.assign(len, 0);
    if (EVP_KDF_derive(ctx.get(), out.data(), len, params) != 1) {
        wipe(out);
        return false;
    }
    return true;
}

struct HmacSm3::State {
    EVP_MAC *mac = nullptr;
    EVP_MAC_CTX *ctx = nullptr;
    // Both free functions accept null, so a state whose setup stopped halfway is released
    // correctly too.
    ~State() {
        EVP_MAC_CTX_free(ctx);
        EVP_MAC_free(mac);
    }
};

// A failed fetch does not throw; it leaves ctx null, which setKey reports as false.
HmacSm3::HmacSm3() : state_(new State) {
    state_->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (state_->mac != nullptr) state_->ctx = EVP_MAC_CTX_new(state_->mac);
}

HmacSm3::~HmacSm3() = default;

bool HmacSm3::setKey(const uint8_t *key, size_t len) {
    if (state_->ctx == nullptr) return false;
    char digest[] = "SM3";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    return EVP_MAC_init(state_->ctx, key, len, params) == 1;
}

// Authenticates part1 followed by part2 without joining them in memory. mac must have room for
// kSm3Len bytes. ctx is not checked here, so setKey must have succeeded first.
bool HmacSm3::compute(const uint8_t *part1, size_t len1, const uint8_t *part2, size_t len2,
                      uint8_t *mac) {
    size_t outLen = 0;
    // A null key restarts the MAC with the key given to setKey.
    return EVP_MAC_init(state_->ctx, nullptr, 0, nullptr) == 1 &&
           EVP_MAC_update(state_->ctx, part1, len1) == 1 &&
           (len2 == 0 || EVP_MAC_update(state_->ctx, part2, len2) == 1) &&
           EVP_MAC_final(state_->ctx, mac, &outLen, kSm3Len) == 1 && outLen == kSm3Len;
}

Sm4Cbc::Sm4Cbc() : ctx_(EVP_CIPHER_CTX_new()) {}
Sm4Cbc::~Sm4Cbc() { EVP_CIPHER_CTX_free(ctx_); }

// Each call sets key, IV and direction anew, so nothing carries over from the one before. Padding
// is the caller's task: with 16-byte blocks a len of 32 is accepted and 33 is refused. The upper
// limit is there because OpenSSL takes the length as an int.
bool Sm4Cbc::crypt(bool encrypt, const uint8_t *key, const uint8_t *iv, const uint8_t *in,
                   size_t len, uint8_t *out) {
    if (ctx_ == nullptr || len % kSm4BlockLen != 0 || len > INT32_MAX) return false;
    int n = 0;
    int fin = 0;
    return EVP_CipherInit_ex(ctx_, EVP_sm4_cbc(), nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
           EVP_CIPHER_CTX_set_padding(ctx_, 0) == 1 &&
           EVP_CipherUpdate(ctx_, out, &n, in, static_cast<int>(len)) == 1 &&
           EVP_CipherFinal_ex(ctx_, out + n, &fin) == 1 && static_cast<size_t>(n + fin) == len;
}

Sm4Gcm::Sm4Gcm() {
    // Has to come before the cipher is opened, since libgcrypt must be initialised before use.
    initGcrypt();
    gcry_cipher_hd_t h = nullptr;
    if (gcry_cipher_open(&h, GCRY_CIPHER_SM4, GCRY_CIPHER_MODE_GCM, 0) == 0) handle_ = h;
}

Sm4Gcm::~Sm4Gcm() {
    if (handle_ != nullptr) gcry_cipher_close(static_cast<gcry_cipher_hd_t>(handle_));
}

bool Sm4Gcm::setKey(const uint8_t *key) {
    return handle_ != nullptr &&
           gcry_cipher_setkey(static_cast<gcry_cipher_hd_t>(handle_), key, kSm4KeyLen) == 0;
}

// Writes len bytes to out and kGcmTagLen bytes to tag. A nonce must never repeat under one key:
// GCM would then reveal how the two plaintexts differ and lose its protection against forgery.
bool Sm4Gcm::seal(const uint8_t *nonce, const uint8_t *aad, size_t aadLen, const uint8_t *in,
                  size_t len, uint8_t *out, uint8_t *tag) {
    auto h = static_cast<gcry_cipher_hd_t>(handle_);
    // The order is fixed: the nonce starts a new message, the additional data comes before any
    // text, and final announces that the next encrypt call is the last.
    if (h == nullptr || gcry_cipher_setiv(h, nonce, 12) != 0 ||
        gcry_cipher_authenticate(h, aad, aadLen) != 0 || gcry_cipher_final(h) != 0)
        return false;
    // With no text the tag covers the additional data alone.
    if (len > 0 && gcry_cipher_encrypt(h, out, len, in, len) != 0) return false;
    return gcry_cipher_gettag(h, tag, kGcmTagLen) == 0;
}

// The text is decrypted into out before the tag is compared, so on false the caller must discard
// whatever out holds.
bool Sm4Gcm::open(const uint8_t *nonce, const uint8_t *aad, size_t aadLen, const uint8_t *in,
                  size_t len, const uint8_t *tag, uint8_t *out) {
    auto h = static_cast<gcry_cipher_hd_t>(handle_);
    if (h == nullptr || gcry_cipher_setiv(h, nonce, 12) != 0 ||
        gcry_cipher_authenticate(h, aad, aadLen) != 0 || gcry_cipher_final(h) != 0)
        return false;
    if (len > 0 && gcry_cipher_decrypt(h, out, len, in, len) != 0) return false;
    return gcry_cipher_checktag(h, tag, kGcmTagLen) == 0;
}

// Returns a key of type SM2 that the caller owns, or null for any other kind. The same curve can
// also arrive as a generic EC key, for which the SM2 operations would not be chosen; such a key is
// exported and rebuilt under the SM2 type.
PkeyPtr asSm2Key(EVP_PKEY *key) {
    if (key == nullptr) return nullptr;
    if (EVP_PKEY_is_a(key, "SM2")) {
        if (EVP_PKEY_up_ref(key) != 1) return nullptr;
        return PkeyPtr(key);
    }
    if (!EVP_PKEY_is_a(key, "EC")) return nullptr;
    char group[64] = {0};
    if (EVP_PKEY_get_group_name(key, group, sizeof group, nullptr) != 1 ||
        std::strcmp(group, "SM2") != 0)
        return nullptr;
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
    // The pair is tried first so that a private key is kept; a key that does not pass as a pair
    // gets a second try as a public key only.
    for (int selection : {EVP_PKEY_KEYPAIR, EVP_PKEY_PUBLIC_KEY}) {
        OSSL_PARAM *raw = nullptr;
        if (EVP_PKEY_todata(key, selection, &raw) != 1) continue;
        // Each export allocates a new array, freed at the end of its round whether or not the
        // import worked.
        std::unique_ptr<OSSL_PARAM, ParamFree> params(raw);
        EVP_PKEY *out = nullptr;
        if (EVP_PKEY_fromdata(ctx.get(), &out, selection, params.get()) == 1) return PkeyPtr(out);
    }
    return nullptr;
}

// Builds a key pair from a 32-byte scalar and point coordinates, all big-endian. step is set
// before each stage, so after a null result failed names the stage that stopped; on success it is
// kNone.
PkeyPtr sm2KeyFromRaw(const uint8_t d[32], const uint8_t x[32], const uint8_t y[32],
                      RawKeyStep *failed) {
    RawKeyStep unused = RawKeyStep::kNone;
    RawKeyStep &step = failed != nullptr ? *failed : unused;
    step = RawKeyStep::kCurveGroup;
    std::unique_ptr<EC_GROUP, GroupFree> group(EC_GROUP_new_by_curve_name(NID_sm2));
    if (!group) return nullptr;
    step = RawKeyStep::kKeyParameters;
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
    if (!bld ||
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) != 1)
        return nullptr;
    step = RawKeyStep::kPrivateKey;
    // The builder keeps a pointer to the number, not a copy, so priv must live until
    // OSSL_PARAM_BLD_to_param has run. The same holds for encoded below.
    BnPtr priv(BN_bin2bn(d, 32, nullptr));
    if (!priv || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) != 1)
        return nullptr;
    step = RawKeyStep::kPointCoordinates;
    std::unique_ptr<EC_POINT, PointFree> point(EC_POINT_new(group.get()));
    BnPtr bx(BN_bin2bn(x, 32, nullptr));
    BnPtr by(BN_bin2bn(y, 32, nullptr));
    // OpenSSL refuses coordinates that do not lie on the curve, so a wrong x or y stops here and
    // not at the import.
    if (!point || !bx || !by ||
        EC_POINT_set_affine_coordinates(group.get(), point.get(), bx.get(), by.get(), nullptr) != 1)
        return nullptr;
    step = RawKeyStep::kPublicKey;
    // The uncompressed form is one marker byte and two 32-byte coordinates: 1 + 32 + 32 = 65.
    uint8_t encoded[65];
    if (EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, encoded,
                           sizeof encoded, nullptr) != sizeof encoded ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, encoded,
                                         sizeof encoded) != 1)
        return nullptr;
    step = RawKeyStep::kKeyObject;
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
    step = RawKeyStep::kKeyImport;
    EVP_PKEY *out = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &out, EVP_PKEY_KEYPAIR, params.get()) != 1) return nullptr;
    step = RawKeyStep::kNone;
    return PkeyPtr(out);
}

PkeyPtr generateSm2Key() { return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")); }

bool sm2Sign(EVP_PKEY *key, const uint8_t *msg, size_t len, Bytes &derSig) {
    PkeyPtr sm2 = asSm2Key(key);
    if (!sm2) return false;
    MdCtxPtr md(EVP_MD_CTX_new());
    PkeyCtxPtr pctx = pkeyCtxWithId(sm2.get());
    if (!md || !pctx) return false;
    // Must come before the init call, which would otherwise create a context without the signer
    // ID. The digest context does not take ownership; pctx frees it.
    EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
    size_t sigLen = 0;
    // The first EVP_DigestSign only asks for the largest size. A DER signature varies in length,
    // so the buffer is cut to the real size after the second call.
    if (EVP_DigestSignInit(md.get(), nullptr, EVP_sm3(), nullptr, sm2.get()) != 1 ||
        EVP_DigestSign(md.get(), nullptr, &sigLen, msg, len) != 1)
        return false;
    derSig.assign(sigLen, 0);
    if (EVP_DigestSign(md.get(), derSig.data(), &sigLen, msg, len) != 1) return false;
    derSig.resize(sigLen);
    return true;
}

// A malformed signature, a wrong one and an internal error all come back as false; OpenSSL may
// return a negative value, hence the comparison with 1.
bool sm2Verify(EVP_PKEY *key, const uint8_t *msg, size_t len, const uint8_t *sig,
               size_t sigLen) {
    PkeyPtr sm2 = asSm2Key(key);
    if (!sm2) return false;
    MdCtxPtr md(EVP_MD_CTX_new());
    PkeyCtxPtr pctx = pkeyCtxWithId(sm2.get());
    if (!md || !pctx) return false;
    EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
    return EVP_DigestVerifyInit(md.get(), nullptr, EVP_sm3(), nullptr, sm2.get()) == 1 &&
           EVP_DigestVerify(md.get(), sig, sigLen, msg, len) == 1;
}

// Sized like the signature above: ask for the upper bound, encrypt, then trim to what was written.
bool sm2Encrypt(EVP_PKEY *key, const uint8_t *msg, size_t len, Bytes &der) {
    PkeyPtr sm2 = asSm2Key(key);
    if (!sm2) return false;
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(sm2.get(), nullptr));
    size_t outLen = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &outLen, msg, len) != 1)
        return false;
    der.assign(outLen, 0);
    if (EVP_PKEY_encrypt(ctx.get(), der.data(), &outLen, msg, len) != 1) return false;
    der.resize(outLen);
    return true;
}

// plain is meaningful only when the result is true; a failure in the second call leaves it at the
// size first asked for.
bool sm2Decrypt(EVP_PKEY *key, const uint8_t *der, size_t len, SecretBytes &plain) {
    PkeyPtr sm2 = asSm2Key(key);
    if (!sm2) return false;
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(sm2.get(), nullptr));
    size_t outLen = 0;
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &outLen, der, len) != 1)
        return false;
    plain.get().assign(outLen, 0);
    if (EVP_PKEY_decrypt(ctx.get(), plain.data(), &outLen, der, len) != 1) return false;
    plain.get().resize(outLen);
    return true;
}

// Changes the certificate itself, so one that is shared must be copied first, as
// Context::addTrustedCa does for an intermediate.
bool setCertSm2Id(X509 *cert) {
    ASN1_OCTET_STRING *id = ASN1_OCTET_STRING_new();
    if (id == nullptr) return false;
    if (ASN1_OCTET_STRING_set(id, reinterpret_cast<const unsigned char *>(kSm2Id),
                              static_cast<int>(kSm2IdLen)) != 1) {
        ASN1_OCTET_STRING_free(id);
        return false;
    }
    // The certificate now owns id, so it is freed here only on the failure path above.
    X509_set0_distinguishing_id(cert, id);
    return true;
}

Bytes certDer(X509 *cert) {
    unsigned char *buf = nullptr;
    // With buf null OpenSSL allocates the output, which must go back through OPENSSL_free.
    int n = i2d_X509(cert, &buf);
    if (n <= 0) return {};
    Bytes out(buf, buf + n);
    OPENSSL_free(buf);
    return out;
}

X509Ptr certFromDer(const uint8_t *der, size_t len) {
    const unsigned char *p = der;
    // The length is passed on as a long, which has only 32 bits on some platforms.
    if (len > INT32_MAX) return nullptr;
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(len)));
    // Trailing bytes after the certificate mean the length fields disagree.
    if (cert && p != der + len) return nullptr;
    return cert;
}

// Reads the first certificate in the text and ignores any that follow. The BIO reads pem in place,
// which is enough as it ends with this call.
X509Ptr certFromPem(const std::string &pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return nullptr;
    return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

PkeyPtr keyFromPem(const std::string &pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return nullptr;
    // No password callback is given, so for an encrypted key OpenSSL falls back to its own, which
    // prompts on the terminal.
    return PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

std::string toHex(const uint8_t *data, size_t len) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (size_t i = 0; i < len; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0f]);
    }
    return out;
}

// Accepts both cases: "1aF0" gives 0x1a, 0xf0. An odd length leaves out untouched, but a bad digit
// leaves the bytes decoded before it, so out counts only when the result is true.
bool fromHex(const std::string &hex, Bytes &out) {
    if (hex.size() % 2 != 0) return false;
    out.clear();
    out.reserve(hex.size() / 2);
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = nibble(hex[i]);
        int lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

}  // namespace tlcp
