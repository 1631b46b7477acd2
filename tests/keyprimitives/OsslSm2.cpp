/*
 * Runs SM2, SM3 and SM4 through OpenSSL and converts between its keys and DER encodings and the
 * fixed-layout key, signature and ciphertext blobs. A blob field is 64 bytes wide with the 256-bit
 * big-endian value in its last 32, so the conversions all work from offset 32. The SM2 operations
 * take and give DER, which the conversion functions turn into blobs and back. An OpenSSL call that
 * fails mostly throws through one helper; a refused signature, ciphertext or key pair is instead
 * answered with false, an empty result or null.
 */
#include "OsslSm2.h"

#include <openssl/asn1t.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>

namespace {

void check(bool ok, const char *what) {
    if (!ok) throw std::runtime_error(std::string("OpenSSL failed: ") + what);
}

// The DER form of an SM2 ciphertext: C1 as two INTEGERs, then C3, then C2.
struct Sm2CipherDer {
    BIGNUM *x;
    BIGNUM *y;
    ASN1_OCTET_STRING *hash;
    ASN1_OCTET_STRING *cipher;
};

}  // namespace

// The order of the entries here, not that of the struct members, fixes the DER order. Swapping the
// two octet strings would still compile, but hash and cipher text would change places on the wire.
// The macros also generate the new, free, d2i and i2d functions used below.
ASN1_SEQUENCE(Sm2CipherDer) =
    {
        ASN1_SIMPLE(Sm2CipherDer, x, BIGNUM),
        ASN1_SIMPLE(Sm2CipherDer, y, BIGNUM),
        ASN1_SIMPLE(Sm2CipherDer, hash, ASN1_OCTET_STRING),
        ASN1_SIMPLE(Sm2CipherDer, cipher, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(Sm2CipherDer) IMPLEMENT_ASN1_FUNCTIONS(Sm2CipherDer)

        namespace {
    // Ignores the upper 32 bytes of the field. The caller owns the returned number.
    BIGNUM *rightAligned(const BYTE(&field)[64]) { return BN_bin2bn(field + 32, 32, nullptr); }

    // Pads short values with leading zeros: 5 becomes 63 zero bytes and then 05. A value over 32
    // bytes makes BN_bn2binpad return -1, and the check throws.
    void putRightAligned(const BIGNUM *value, BYTE(&field)[64]) {
        std::memset(field, 0, 64);
        check(BN_bn2binpad(value, field + 32, 32) == 32, "BN_bn2binpad");
    }

    // Frees the context on every way out, including when a later check throws.
    struct PkeyCtx {
        EVP_PKEY_CTX *ctx;
        explicit PkeyCtx(EVP_PKEY *key) : ctx(EVP_PKEY_CTX_new(key, nullptr)) {
            check(ctx != nullptr, "EVP_PKEY_CTX_new");
        }
        ~PkeyCtx() { EVP_PKEY_CTX_free(ctx); }
    };

}  // namespace

Pkey generateSm2Key() {
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    check(key != nullptr, "keygen");
    return key;
}

namespace {

// The SM2 key of the blob's public point and, when given, the private scalar;
// null when OpenSSL does not take them.
Pkey keyFromParts(const ECCPUBLICKEYBLOB &blob, const Bytes *scalar) {
    // An uncompressed point is 0x04, X, Y: 1 + 32 + 32 = 65 bytes, so Y starts at 33.
    BYTE point[65];
    point[0] = 0x04;
    std::memcpy(point + 1, blob.XCoordinate + 32, 32);
    std::memcpy(point + 33, blob.YCoordinate + 32, 32);
    BIGNUM *d = scalar == nullptr
                    ? nullptr
                    : BN_bin2bn(scalar->data(), static_cast<int>(scalar->size()), nullptr);
    // The builder keeps pointers to the pushed values until OSSL_PARAM_BLD_to_param copies them,
    // so point and d must stay alive and unchanged until then.
    OSSL_PARAM_BLD *build = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point);
    if (d != nullptr) OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_PRIV_KEY, d);
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY *key = nullptr;
    const bool ok =
        ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
        EVP_PKEY_fromdata(ctx, &key, d != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                          params) == 1;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    // Wipes the scalar before freeing it; a null d is accepted.
    BN_clear_free(d);
    Pkey made(key);
    if (!ok) made.reset();
    return made;
}

}  // namespace

// Unlike sm2KeyPair, throws when OpenSSL refuses the point.
Pkey publicKeyFromBlob(const ECCPUBLICKEYBLOB &blob) {
    Pkey key = keyFromParts(blob, nullptr);
    check(key != nullptr, "EVP_PKEY_fromdata");
    return key;
}

// Null means either that OpenSSL refused the parts or that the scalar does not belong to the
// public point. The pairwise check is what ties the two together.
Pkey sm2KeyPair(const ECCPUBLICKEYBLOB &pub, const Bytes &scalar) {
    Pkey key = keyFromParts(pub, &scalar);
    if (key == nullptr) return key;
    EVP_PKEY_CTX *pairCheck = EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr);
    const bool pair = pairCheck != nullptr && EVP_PKEY_pairwise_check(pairCheck) == 1;
    EVP_PKEY_CTX_free(pairCheck);
    if (!pair) key.reset();
    return key;
}

ECCPUBLICKEYBLOB publicBlobOf(EVP_PKEY *key) {
    BYTE point[65];
    size_t length = 0;
    // The length test insists on the uncompressed form; a compressed point has 33 bytes and no Y
    // to copy.
    check(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point,
                                          &length) == 1 &&
              length == 65,
          "public point");
    ECCPUBLICKEYBLOB blob{};
    blob.BitLen = 256;
    std::memcpy(blob.XCoordinate + 32, point + 1, 32);
    std::memcpy(blob.YCoordinate + 32, point + 33, 32);
    return blob;
}

ECCPRIVATEKEYBLOB privateBlobOf(EVP_PKEY *key) {
    BIGNUM *scalar = nullptr;
    // With scalar null on entry, OpenSSL allocates the number, so it has to be freed here.
    check(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &scalar) == 1, "private scalar");
    ECCPRIVATEKEYBLOB blob{};
    blob.BitLen = 256;
    putRightAligned(scalar, blob.PrivateKey);
    BN_clear_free(scalar);
    return blob;
}

Bytes signatureToDer(const ECCSIGNATUREBLOB &signature) {
    ECDSA_SIG *sig = ECDSA_SIG_new();
    // The signature takes ownership of both numbers, so freeing sig frees them too.
    ECDSA_SIG_set0(sig, rightAligned(signature.r), rightAligned(signature.s));
    // The first call only measures. DER integers vary in length: a value with its top bit set gets
    // a leading zero byte, so two such 32-byte values give 2 + 2 * (2 + 33) = 72 bytes.
    int length = i2d_ECDSA_SIG(sig, nullptr);
    Bytes der(length > 0 ? length : 0);
    // i2d moves the pointer it is given past the output, hence a separate cursor.
    BYTE *cursor = der.data();
    i2d_ECDSA_SIG(sig, &cursor);
    ECDSA_SIG_free(sig);
    return der;
}

ECCSIGNATUREBLOB signatureFromDer(const Bytes &der) {
    const BYTE *cursor = der.data();
    ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size()));
    check(sig != nullptr, "d2i_ECDSA_SIG");
    ECCSIGNATUREBLOB blob{};
    putRightAligned(ECDSA_SIG_get0_r(sig), blob.r);
    putRightAligned(ECDSA_SIG_get0_s(sig), blob.s);
    ECDSA_SIG_free(sig);
    return blob;
}

Bytes cipherToDer(const ECCCIPHERBLOB &cipher) {
    Sm2CipherDer *value = Sm2CipherDer_new();
    // Sm2CipherDer_new already allocated both numbers; they are released before being replaced, or
    // they would leak. Sm2CipherDer_free later frees the replacements.
    BN_free(value->x);
    BN_free(value->y);
    value->x = rightAligned(cipher.XCoordinate);
    value->y = rightAligned(cipher.YCoordinate);
    ASN1_OCTET_STRING_set(value->hash, cipher.HASH, 32);
    ASN1_OCTET_STRING_set(value->cipher, cipher.Cipher, static_cast<int>(cipher.CipherLen));
    int length = i2d_Sm2CipherDer(value, nullptr);
    Bytes der(length > 0 ? length : 0);
    BYTE *cursor = der.data();
    i2d_Sm2CipherDer(value, &cursor);
    Sm2CipherDer_free(value);
    return der;
}

Bytes cipherImageFromDer(const Bytes &der) {
    const BYTE *cursor = der.data();
    Sm2CipherDer *value = d2i_Sm2CipherDer(nullptr, &cursor, static_cast<long>(der.size()));
    // The hash must be exactly 32 bytes, because that many are copied from it below.
    check(value != nullptr && ASN1_STRING_length(value->hash) == 32, "d2i ciphertext");
    const int cipherLength = ASN1_STRING_length(value->cipher);
    // The cipher bytes start after X, Y, hash and length: 64 + 64 + 32 + 4 = 164. A 16-byte cipher
    // text gives an image of 180 bytes.
    Bytes image(164 + cipherLength);
    auto *blob = reinterpret_cast<ECCCIPHERBLOB *>(image.data());
    putRightAligned(value->x, blob->XCoordinate);
    putRightAligned(value->y, blob->YCoordinate);
    std::memcpy(blob->HASH, ASN1_STRING_get0_data(value->hash), 32);
    blob->CipherLen = static_cast<ULONG>(cipherLength);
    std::memcpy(image.data() + 164, ASN1_STRING_get0_data(value->cipher), cipherLength);
    Sm2CipherDer_free(value);
    return image;
}

bool opensslVerifyMessage(EVP_PKEY *key, const Bytes &message, const std::string &id,
                          const Bytes &derSignature) {
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new(key, nullptr);
    check(md != nullptr && pctx != nullptr, "contexts");
    // The signer ID enters the hash ahead of the message, so it must be set before the digest is
    // initialised.
    check(EVP_PKEY_CTX_set1_id(pctx, id.data(), id.size()) == 1, "set1_id");
    EVP_MD_CTX_set_pkey_ctx(md, pctx);
    bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, key) == 1 &&
              EVP_DigestVerify(md, derSignature.data(), derSignature.size(), message.data(),
                               message.size()) == 1;
    EVP_MD_CTX_free(md);
    // EVP_MD_CTX_set_pkey_ctx leaves ownership with the caller, so both contexts are freed.
    EVP_PKEY_CTX_free(pctx);
    return ok;
}

// Signs the digest as given, without mixing in a signer ID. For a signature that
// opensslVerifyMessage accepts, the digest must come from sm3WithSignerValue with the same key, ID
// and message.
Bytes opensslSignDigest(EVP_PKEY *key, const Bytes &digest) {
    PkeyCtx ctx(key);
    size_t length = 0;
    check(EVP_PKEY_sign_init(ctx.ctx) == 1 &&
              EVP_PKEY_sign(ctx.ctx, nullptr, &length, digest.data(), digest.size()) == 1,
          "sign size");
    Bytes der(length);
    check(EVP_PKEY_sign(ctx.ctx, der.data(), &length, digest.data(), digest.size()) == 1, "sign");
    // The size query gives an upper bound; the signature itself may be shorter.
    der.resize(length);
    return der;
}

// A malformed signature gives false, just as a wrong one does.
bool opensslVerifyDigest(EVP_PKEY *key, const Bytes &digest, const Bytes &derSignature) {
    PkeyCtx ctx(key);
    return EVP_PKEY_verify_init(ctx.ctx) == 1 &&
           EVP_PKEY_verify(ctx.ctx, derSignature.data(), derSignature.size(), digest.data(),
                           digest.size()) == 1;
}

// The result is DER, the form cipherImageFromDer reads.
Bytes opensslEncrypt(EVP_PKEY *key, const Bytes &plain) {
    PkeyCtx ctx(key);
    size_t length = 0;
    check(EVP_PKEY_encrypt_init(ctx.ctx) == 1 &&
              EVP_PKEY_encrypt(ctx.ctx, nullptr, &length, plain.data(), plain.size()) == 1,
          "encrypt size");
    Bytes der(length);
    check(EVP_PKEY_encrypt(ctx.ctx, der.data(), &length, plain.data(), plain.size()) == 1,
          "encrypt");
    der.resize(length);
    return der;
}

// Returns an empty result instead of throwing when OpenSSL refuses the ciphertext.
Bytes opensslDecrypt(EVP_PKEY *key, const Bytes &der) {
    PkeyCtx ctx(key);
    size_t length = 0;
    if (EVP_PKEY_decrypt_init(ctx.ctx) != 1 ||
        EVP_PKEY_decrypt(ctx.ctx, nullptr, &length, der.data(), der.size()) != 1) {
        return {};
    }
    Bytes plain(length);
    if (EVP_PKEY_decrypt(ctx.ctx, plain.data(), &length, der.data(), der.size()) != 1) return {};
    plain.resize(length);
    return plain;
}

Bytes sm3(const Bytes &message) {
    Bytes digest(32);
    unsigned length = 0;
    check(
        EVP_Digest(message.data(), message.size(), digest.data(), &length, EVP_sm3(), nullptr) == 1,
        "EVP_Digest");
    return digest;
}

// Computes Z = SM3(ID length, ID, a, b, generator, public key) and returns SM3(Z, message), the
// digest that SM2 signs. The prime p is fetched with the curve but is not hashed.
Bytes sm3WithSignerValue(const ECCPUBLICKEYBLOB &key, const std::string &id, const Bytes &message) {
    EC_GROUP *group = EC_GROUP_new_by_curve_name(NID_sm2);
    BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *gx = BN_new(), *gy = BN_new();
    check(EC_GROUP_get_curve(group, p, a, b, nullptr) == 1 &&
              EC_POINT_get_affine_coordinates(group, EC_GROUP_get0_generator(group), gx, gy,
                                              nullptr) == 1,
          "curve parameters");
    Bytes z;
    const size_t bits = id.size() * 8;
    // The ID length is in bits, two bytes big-endian: a 16-character ID gives 128, written 00 80.
    // Two bytes hold IDs of up to 8191 bytes.
    z.push_back(static_cast<uint8_t>(bits >> 8));
    z.push_back(static_cast<uint8_t>(bits));
    z.insert(z.end(), id.begin(), id.end());
    for (const BIGNUM *value : {a, b, gx, gy}) {
        BYTE field[32];
        // Fixed 32-byte width keeps leading zeros; dropping them would change the hash.
        BN_bn2binpad(value, field, 32);
        z.insert(z.end(), field, field + 32);
    }
    z.insert(z.end(), key.XCoordinate + 32, key.XCoordinate + 64);
    z.insert(z.end(), key.YCoordinate + 32, key.YCoordinate + 64);
    for (BIGNUM *value : {p, a, b, gx, gy}) BN_free(value);
    EC_GROUP_free(group);

    Bytes prefixed = sm3(z);
    prefixed.insert(prefixed.end(), message.begin(), message.end());
    return sm3(prefixed);
}

// The key must hold at least 16 bytes, since OpenSSL reads that many without seeing its size.
Bytes sm4Reference(bool cbc, bool encrypt, bool padding, const Bytes &key, const Bytes &iv,
                   const Bytes &data) {
    // A short IV is filled with zeros on the right and a long one is cut: 4 bytes are followed by
    // 12 zeros.
    Bytes paddedIv(16, 0);
    std::copy(iv.begin(), iv.begin() + std::min<size_t>(iv.size(), 16), paddedIv.begin());
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    check(EVP_CipherInit_ex(ctx, cbc ? EVP_sm4_cbc() : EVP_sm4_ecb(), nullptr, key.data(),
                            cbc ? paddedIv.data() : nullptr, encrypt ? 1 : 0) == 1,
          "CipherInit");
    // Without padding the data must be a multiple of 16 bytes, or the final step fails and the
    // check throws.
    EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0);
    // Padding adds up to one block, so 16 bytes encrypt to 32; the slack covers it and is trimmed
    // at the end.
    Bytes out(data.size() + 32);
    int length = 0, finalLength = 0;
    check(EVP_CipherUpdate(ctx, out.data(), &length, data.data(), static_cast<int>(data.size())) ==
                  1 &&
              EVP_CipherFinal_ex(ctx, out.data() + length, &finalLength) == 1,
          "Cipher");
    EVP_CIPHER_CTX_free(ctx);
    out.resize(length + finalLength);
    return out;
}

// The MAC is the last CBC cipher block. Data must be whole blocks, as no padding is applied; empty
// data gives an empty result.
Bytes cbcMacReference(const Bytes &key, const Bytes &iv, const Bytes &data) {
    Bytes cipher = sm4Reference(true, true, false, key, iv, data);
    if (cipher.size() < 16) return {};
    return Bytes(cipher.end() - 16, cipher.end());
}

Bytes fromHex(const std::string &hex) {
    Bytes bytes;
    // An odd last digit is dropped: "abc" gives the single byte ab.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

std::string toHex(const Bytes &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t b : bytes) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

Bytes randomBytes(size_t length) {
    Bytes bytes(length);
    if (length > 0) check(RAND_bytes(bytes.data(), static_cast<int>(length)) == 1, "RAND_bytes");
    return bytes;
}
