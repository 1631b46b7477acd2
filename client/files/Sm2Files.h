// SM2 public keys in PEM ("PUBLIC KEY", SubjectPublicKeyInfo) and SM2
// ciphertexts in DER, as files; and the conversion of public keys from and to
// the key library's ECCPUBLICKEYBLOB.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "Sm2Der.h"
#include "skf/skf.h"

namespace ClientCommand {

struct EvpPkeyFree {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
// An SM2 key held by OpenSSL (type "SM2").
using Sm2Key = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

// Largest PEM public key file read; a real one has under 200 bytes.
constexpr std::size_t kMaxPublicKeyFileBytes = 64 * 1024;

// Reads the first "PUBLIC KEY" block; only SM2 keys are accepted.
int readPublicKeyFile(const std::string &path, Sm2Key &key);
int writePublicKeyFile(const std::string &path, const EVP_PKEY *key);

// Reads at most the first kMaxSm2CipherDer bytes of the file.
int readSm2CipherFile(const std::string &path, Sm2CiphertextValue &ciphertext);
int writeSm2CipherFile(const std::string &path, const Sm2CiphertextValue &ciphertext);

// The key for a 256-bit point in the blob's right-aligned fields; null when the
// blob is not 256 bits wide or the point is not on the SM2 curve.
Sm2Key sm2KeyFromBlob(const ECCPUBLICKEYBLOB &blob);
// False when the key is not an SM2 public key.
bool blobFromSm2Key(const EVP_PKEY *key, ECCPUBLICKEYBLOB &blob);

}  // namespace ClientCommand
