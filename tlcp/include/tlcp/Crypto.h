// Thin wrappers over the cryptographic primitives TLCP needs: SM3, HMAC-SM3,
// the SM3 PRF, SM4-CBC (OpenSSL), SM4-GCM (libgcrypt) and SM2 with the
// protocol's signer ID. Shared by the engine and its test server.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tlcp {

using Bytes = std::vector<uint8_t>;

struct EvpPkeyFree { void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); } };
struct X509Free { void operator()(X509 *p) const { X509_free(p); } };
using PkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Overwrites a secret before its memory is given back.
void wipe(Bytes &secret);

// Owner of secret bytes that wipes them when it goes away.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(size_t n) : bytes_(n) {}
    SecretBytes(const SecretBytes &) = delete;
    SecretBytes &operator=(const SecretBytes &) = delete;
    SecretBytes(SecretBytes &&other) noexcept : bytes_(std::move(other.bytes_)) {}
    SecretBytes &operator=(SecretBytes &&other) noexcept {
        wipe(bytes_);
        bytes_ = std::move(other.bytes_);
        return *this;
    }
    ~SecretBytes() { wipe(bytes_); }
    Bytes &get() { return bytes_; }
    const Bytes &get() const { return bytes_; }
    uint8_t *data() { return bytes_.data(); }
    const uint8_t *data() const { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }

private:
    Bytes bytes_;
};

bool randomBytes(uint8_t *out, size_t len);

Bytes sm3(const uint8_t *data, size_t len);
inline Bytes sm3(const Bytes &data) { return sm3(data.data(), data.size()); }

// P_SM3 of the TLS 1.2 PRF: out gets len bytes of PRF(secret, label, seed).
bool prfSm3(const Bytes &secret, const std::string &label, const Bytes &seed, size_t len,
            Bytes &out);

// HMAC-SM3 bound to one key; cheap to reuse for every record of a direction.
class HmacSm3 {
public:
    HmacSm3();
    ~HmacSm3();
    HmacSm3(const HmacSm3 &) = delete;
    HmacSm3 &operator=(const HmacSm3 &) = delete;
    bool setKey(const uint8_t *key, size_t len);
    // mac = HMAC(key, part1 || part2); mac must hold 32 bytes.
    bool compute(const uint8_t *part1, size_t len1, const uint8_t *part2, size_t len2,
                 uint8_t *mac);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// SM4-CBC without padding of its own; len must be a multiple of 16.
class Sm4Cbc {
public:
    Sm4Cbc();
    ~Sm4Cbc();
    Sm4Cbc(const Sm4Cbc &) = delete;
    Sm4Cbc &operator=(const Sm4Cbc &) = delete;
    bool crypt(bool encrypt, const uint8_t *key, const uint8_t *iv, const uint8_t *in, size_t len,
               uint8_t *out);

private:
    EVP_CIPHER_CTX *ctx_;
};

// SM4-GCM with a 12-byte nonce and 16-byte tag.
class Sm4Gcm {
public:
    Sm4Gcm();
    ~Sm4Gcm();
    Sm4Gcm(const Sm4Gcm &) = delete;
    Sm4Gcm &operator=(const Sm4Gcm &) = delete;
    bool setKey(const uint8_t *key);
    bool seal(const uint8_t *nonce, const uint8_t *aad, size_t aadLen, const uint8_t *in,
              size_t len, uint8_t *out, uint8_t *tag);
    // False when the tag does not match; out is then not to be used.
    bool open(const uint8_t *nonce, const uint8_t *aad, size_t aadLen, const uint8_t *in,
              size_t len, const uint8_t *tag, uint8_t *out);

private:
    void *handle_ = nullptr;
};

// An SM2 key object of the SM2 type (keys on the SM2 curve that arrive typed as
// plain EC are converted), or null. Takes a new reference; the input is kept.
PkeyPtr asSm2Key(EVP_PKEY *key);
// The steps of building a key from its raw values, to name the one that failed.
enum class RawKeyStep {
    kNone,
    kCurveGroup,     // the SM2 curve
    kKeyParameters,  // room for the key's values
    kPrivateKey,
    kPointCoordinates,  // (x, y) is not a point of the curve
    kPublicKey,
    kKeyObject,
    kKeyImport,
};
// SM2 key from the raw private scalar (32 bytes, big-endian) and public point;
// null, with the failed step in *failed when given.
PkeyPtr sm2KeyFromRaw(const uint8_t d[32], const uint8_t x[32], const uint8_t y[32],
                      RawKeyStep *failed = nullptr);
PkeyPtr generateSm2Key();

// SM2 signature with SM3 and the protocol's signer ID, DER SEQUENCE{r, s}.
bool sm2Sign(EVP_PKEY *key, const uint8_t *msg, size_t len, Bytes &derSig);
bool sm2Verify(EVP_PKEY *key, const uint8_t *msg, size_t len, const uint8_t *sig,
               size_t sigLen);
// SM2 encryption in the DER form SEQUENCE{x, y, C3, C2}.
bool sm2Encrypt(EVP_PKEY *key, const uint8_t *msg, size_t len, Bytes &der);
bool sm2Decrypt(EVP_PKEY *key, const uint8_t *der, size_t len, SecretBytes &plain);

// Sets the protocol's signer ID on a certificate so its signature checks as SM2.
bool setCertSm2Id(X509 *cert);
Bytes certDer(X509 *cert);
X509Ptr certFromDer(const uint8_t *der, size_t len);
X509Ptr certFromPem(const std::string &pem);
PkeyPtr keyFromPem(const std::string &pem);

// Hex helpers for logs and tests.
std::string toHex(const uint8_t *data, size_t len);
inline std::string toHex(const Bytes &b) { return toHex(b.data(), b.size()); }
bool fromHex(const std::string &hex, Bytes &out);

}  // namespace tlcp
