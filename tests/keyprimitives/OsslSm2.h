// The OpenSSL side of the key-primitive tests: SM2 keys and the conversions
// between the key's blob images and OpenSSL's DER forms, SM3 with the signer
// value Z, and SM4 / CBC-MAC reference computations.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "skf/skf.h"

using Bytes = std::vector<uint8_t>;

struct PkeyFree {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A fresh SM2 key pair.
Pkey generateSm2Key();
// The public point of a 256-bit blob (values right-aligned) as an SM2 key.
Pkey publicKeyFromBlob(const ECCPUBLICKEYBLOB &blob);
// The pair of a public blob and a 32-byte private scalar when OpenSSL takes
// them as one pair (its pairwise check), else null.
Pkey sm2KeyPair(const ECCPUBLICKEYBLOB &pub, const Bytes &scalar);
ECCPUBLICKEYBLOB publicBlobOf(EVP_PKEY *key);
ECCPRIVATEKEYBLOB privateBlobOf(EVP_PKEY *key);

// Signature blob <-> DER SEQUENCE { r, s }.
Bytes signatureToDer(const ECCSIGNATUREBLOB &signature);
ECCSIGNATUREBLOB signatureFromDer(const Bytes &der);

// Cipher blob image (164 + CipherLen bytes) <-> DER SEQUENCE { x, y, hash, cipher }.
Bytes cipherToDer(const ECCCIPHERBLOB &cipher);
Bytes cipherImageFromDer(const Bytes &der);

// SM2 with OpenSSL: verification of a signature over a message with a signer
// id, raw sign / verify of a 32-byte digest, encryption and decryption (DER).
bool opensslVerifyMessage(EVP_PKEY *key, const Bytes &message, const std::string &id,
                          const Bytes &derSignature);
Bytes opensslSignDigest(EVP_PKEY *key, const Bytes &digest);
bool opensslVerifyDigest(EVP_PKEY *key, const Bytes &digest, const Bytes &derSignature);
Bytes opensslEncrypt(EVP_PKEY *key, const Bytes &plain);
Bytes opensslDecrypt(EVP_PKEY *key, const Bytes &der);

// SM3(Z || message) with Z computed from the id and the public key.
Bytes sm3WithSignerValue(const ECCPUBLICKEYBLOB &key, const std::string &id, const Bytes &message);
Bytes sm3(const Bytes &message);

// SM4 in ECB or CBC, PKCS#7 padding on or off.
Bytes sm4Reference(bool cbc, bool encrypt, bool padding, const Bytes &key, const Bytes &iv,
                   const Bytes &data);
// SM4 CBC-MAC: the last block of SM4-CBC without padding, IV zero-padded to 16.
Bytes cbcMacReference(const Bytes &key, const Bytes &iv, const Bytes &data);

Bytes fromHex(const std::string &hex);
std::string toHex(const Bytes &bytes);
Bytes randomBytes(size_t length);
