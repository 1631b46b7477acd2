/*
 * Moves SM2 public keys and ciphertexts between files, OpenSSL keys and the key library's blobs.
 * The file functions print their own error line and answer 0 or -1, while the blob conversions
 * stay silent and signal failure by null or false. Output is encoded completely in memory before
 * writeOutputFile is called, so an encoding failure does not touch the target path. Results reach
 * the caller's object only after the last check, and OpenSSL's error queue is cleared on the
 * failure paths that may have filled it.
 */
#include "Sm2Files.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/params.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "ClientFiles.h"

namespace ClientCommand {

namespace {

struct BioFree {
    void operator()(BIO *bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
struct BnFree {
    void operator()(BIGNUM *bn) const { BN_free(bn); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX *ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Answers false for null, so a failed load or a missing key needs no separate test.
bool isSm2(const EVP_PKEY *key) {
    return key != nullptr && EVP_PKEY_is_a(key, "SM2");
}

}  // namespace

int readPublicKeyFile(const std::string &path, Sm2Key &key) {
    std::string pem;
    ReadStatus status = readWholeFile(path, pem, kMaxPublicKeyFileBytes);
    if (status == ReadStatus::CannotOpen || status == ReadStatus::ReadError) {
        // Uses errno, so no call that might change it may come between the read and this line.
        std::cout << "Failed to open public key file, errno:" << std::strerror(errno) << std::endl;
        return -1;
    }
    Sm2Key loaded;
    // With any other status `loaded` stays null and the call ends in the message for an unreadable
    // key.
    if (status == ReadStatus::Ok) {
        // The BIO reads directly from pem without copying it, so pem must outlive it.
        BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
        if (bio) loaded.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
        // The failure is reported below; OpenSSL's queue must not leak into later calls.
        ERR_clear_error();
    }
    if (!isSm2(loaded.get())) {
        std::cout << "Failed to read public key file" << std::endl;
        return -1;
    }
    key = std::move(loaded);
    return 0;
}

int writePublicKeyFile(const std::string &path, const EVP_PKEY *key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!isSm2(key) || !bio ||
        PEM_write_bio_PUBKEY(bio.get(), const_cast<EVP_PKEY *>(key)) != 1) {
        ERR_clear_error();
        std::cout << "Failed to write public key into file file" << std::endl;
        return -1;
    }
    char *data = nullptr;
    // data points into the BIO's own buffer and is valid only while bio lives.
    long length = BIO_get_mem_data(bio.get(), &data);
    if (length <= 0 ||
        !writeOutputFile(path, data, static_cast<std::size_t>(length), NewFileMode::Umask)) {
        std::cout << "Failed to open public key file" << std::endl;
        return -1;
    }
    return 0;
}

int readSm2CipherFile(const std::string &path, Sm2CiphertextValue &ciphertext) {
    std::string der;
    ReadStatus status = readFilePrefix(path, der, kMaxSm2CipherDer);
    if (status == ReadStatus::CannotOpen) {
        std::cout << "Failed to open SM2 cipher file" << std::endl;
        return -1;
    }
    // An empty file is reported as a read failure, not as a bad structure.
    if (status != ReadStatus::Ok || der.empty()) {
        std::cout << "Failed to read SM2 cipher file" << std::endl;
        return -1;
    }
    if (!decodeSm2Ciphertext(der, ciphertext)) {
        std::cout << "Failed to read SM2 cipher structure" << std::endl;
        return -1;
    }
    return 0;
}

int writeSm2CipherFile(const std::string &path, const Sm2CiphertextValue &ciphertext) {
    std::string der = encodeSm2Ciphertext(ciphertext);
    // An empty string is the encoder's sign for too large; a real encoding has at least its
    // SEQUENCE header.
    if (der.empty()) {
        std::cout << "Failed to transfer SM2 cipher into file" << std::endl;
        return -1;
    }
    if (!writeOutputFile(path, der.data(), der.size(), NewFileMode::Umask)) {
        std::cout << "Failed to open file" << std::endl;
        return -1;
    }
    return 0;
}

Sm2Key sm2KeyFromBlob(const ECCPUBLICKEYBLOB &blob) {
    if (blob.BitLen != 256) return nullptr;
    // One format byte and two 32-byte coordinates: x starts at 1, y at 33.
    unsigned char point[65];
    point[0] = 0x04;  // uncompressed
    std::memcpy(point + 1, blob.XCoordinate + 32, 32);
    std::memcpy(point + 33, blob.YCoordinate + 32, 32);
    // A writable array, because the parameter constructor takes a non-const char pointer. The
    // length 0 passed below makes OpenSSL measure the string itself.
    char group[] = "SM2";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point),
        OSSL_PARAM_construct_end()};
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    EVP_PKEY *raw = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    // Takes ownership at once, so the returns below free the key.
    Sm2Key key(raw);
    // fromdata takes the point as given; a point off the curve must not pass.
    PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    return key;
}

bool blobFromSm2Key(const EVP_PKEY *key, ECCPUBLICKEYBLOB &blob) {
    if (!isSm2(key)) return false;
    BIGNUM *xRaw = nullptr;
    BIGNUM *yRaw = nullptr;
    // With a null pointer passed in, OpenSSL allocates the number and the caller must free it.
    // Each one is wrapped right away, so x is also freed when reading y fails.
    bool gotX = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &xRaw) == 1;
    BnPtr x(xRaw);
    bool gotY = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &yRaw) == 1;
    BnPtr y(yRaw);
    ECCPUBLICKEYBLOB out;
    std::memset(&out, 0, sizeof out);
    out.BitLen = 256;
    // Pads with leading zeros to exactly 32 bytes, so a short coordinate stays right-aligned; a
    // number that does not fit gives -1. The got flags come first, so a null number is not
    // converted.
    if (!gotX || !gotY || BN_bn2binpad(x.get(), out.XCoordinate + 32, 32) != 32 ||
        BN_bn2binpad(y.get(), out.YCoordinate + 32, 32) != 32) {
        ERR_clear_error();
        return false;
    }
    blob = out;
    return true;
}

}  // namespace ClientCommand
