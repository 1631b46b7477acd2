// DER forms of SM2 signatures and ciphertexts (SEQUENCE { INTEGER r, INTEGER s }
// and SEQUENCE { INTEGER x, INTEGER y, OCTET STRING hash, OCTET STRING cipher }),
// and their conversion from and to the key library's blob images, where every
// 256-bit value stands right-aligned in a 64-byte field.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "skf/skf.h"

namespace ClientCommand {

using Bytes32 = std::array<uint8_t, 32>;

struct Sm2SignatureValue {
    Bytes32 r{};
    Bytes32 s{};
};

struct Sm2CiphertextValue {
    Bytes32 x{};
    Bytes32 y{};
    Bytes32 hash{};
    std::vector<uint8_t> cipher;
};

// Largest DER SM2 signature (two 33-byte INTEGERs and their headers).
constexpr std::size_t kMaxSm2SignatureDer = 72;
// Largest DER SM2 ciphertext the client reads or writes.
constexpr std::size_t kMaxSm2CipherDer = 4096;
// Offset of Cipher in an ECCCIPHERBLOB image.
constexpr std::size_t kCipherBlobHeader = 164;

std::string encodeSm2Signature(const Sm2SignatureValue &signature);
// The whole input must be one signature: nothing may follow it.
bool decodeSm2Signature(const std::string &der, Sm2SignatureValue &signature);

// Empty when the encoding would exceed kMaxSm2CipherDer.
std::string encodeSm2Ciphertext(const Sm2CiphertextValue &ciphertext);
// Reads the ciphertext at the start of `der`; bytes after it are ignored.
bool decodeSm2Ciphertext(const std::string &der, Sm2CiphertextValue &ciphertext);

// Blob images.
ECCSIGNATUREBLOB signatureBlobFromValue(const Sm2SignatureValue &signature);
// Takes r and s from the low 32 bytes of their fields.
Sm2SignatureValue signatureValueFromBlob(const ECCSIGNATUREBLOB &blob);
// The 164 + CipherLen byte image.
std::vector<uint8_t> cipherBlobFromValue(const Sm2CiphertextValue &ciphertext);
// False when the image is shorter than its header or than 164 + CipherLen.
bool cipherValueFromBlob(const uint8_t *image, std::size_t length, Sm2CiphertextValue &ciphertext);

}  // namespace ClientCommand
