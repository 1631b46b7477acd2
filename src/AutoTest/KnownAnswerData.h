// Built-in inputs and expected results of the known-answer tests. The values
// are the worked examples of the GB/T standards where those exist (the SM4
// single-block example, the SM2 example key, digest e and signature); the rest
// (SM3 digest, padding block, CBC, MAC, the preset SM2 ciphertext) were
// computed with a reference implementation and are re-checked against OpenSSL
// by the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "skf/skf.h"

namespace kat {

using Bytes = std::vector<uint8_t>;

struct Sm3Vector {
    Bytes message;
    Bytes digest;
};
// An 8-byte message and its digest.
const Sm3Vector &sm3Vector();

// SM4-ECB and SM4-CBC, PKCS#7 padding (64 bytes of data give 80).
const Bytes &sm4Key();         // GB/T 32907 example key
const Bytes &sm4Plaintext();   // the example block, four times
const Bytes &sm4EcbCipher();   // the example's cipher block four times, then the padding block
const Bytes &sm4CbcIv();
const Bytes &sm4CbcCipher();

// SM4 CBC-MAC: a key of 16 decimal digits that is also the initial value.
const Bytes &macKey();
const Bytes &macMessage();  // 32 bytes
const Bytes &macValue();    // 16 bytes

// SM2: the GB/T 32918 example key pair (256-bit values right-aligned in the
// 64-byte fields), its digest e of "message digest" under the signer ID
// "1234567812345678" with the example signature, and a 65-byte message with
// a ciphertext to the example public key.
const ECCPRIVATEKEYBLOB &sm2PrivateKey();
const ECCPUBLICKEYBLOB &sm2PublicKey();
const Bytes &sm2SignMessage();  // e, 32 bytes, signed as the digest
const ECCSIGNATUREBLOB &sm2PresetSignature();
const Bytes &sm2EncryptMessage();  // 65 bytes
// The image of an ECCCIPHERBLOB: 164 + CipherLen bytes.
const Bytes &sm2PresetCipherImage();

// Hex text (no separators) to bytes; for the tables above.
Bytes fromHex(const char *hex);

}  // namespace kat
