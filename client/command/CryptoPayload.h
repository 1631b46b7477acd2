// What the cryptographic commands share: the input limits that follow from
// wrapping every payload with the session key, and the wrap and unwrap steps
// on the client's own USB key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Client.h"
#include "ClientKeyConstants.h"

namespace ClientCommand {
namespace CryptoPayload {

constexpr std::size_t kSm4Block = 16;
// Any payload sent wrapped: the client key wraps at most this many bytes.
constexpr std::size_t kMaxWrappedInput = kMaxWrappedPayload;
// A wrapped reply is unwrapped into at most kMaxWrappedPayload bytes, so the
// reply itself may hold at most one byte less (its padding fills the block).
constexpr std::size_t kMaxUnwrappedReply = kMaxWrappedPayload - 1;
// SM4 encryption adds 1 to 16 bytes of padding, and its result must still come
// back wrapped: the largest plaintext whose padded form fits kMaxUnwrappedReply.
constexpr std::size_t kMaxSm4Plaintext = (kMaxUnwrappedReply / kSm4Block) * kSm4Block - 1;
// An SM2 ciphertext value holds at most 255 cipher bytes (one-byte length),
// and SM2 ciphertexts are as long as their plaintexts.
constexpr std::size_t kMaxSm2Cipher = 255;
constexpr std::size_t kMaxSm2Plaintext = kMaxSm2Cipher;
// SM4 keys: the daemon takes the first 16 bytes; the client accepts up to 32.
constexpr std::size_t kSm4KeyBytes = 16;
constexpr std::size_t kMaxKeyBytes = 32;
constexpr std::size_t kMaxIvBytes = 16;
// Sizes of the byte images inside wrapped fields.
constexpr std::size_t kSm4ParamImage = 44;
constexpr std::size_t kSignatureImage = 128;
constexpr std::size_t kCoordinateElements = 64;

// Bytes to wire elements and back (the low byte of each element).
std::vector<uint32_t> elementsOf(const std::string &bytes);
std::vector<uint32_t> elementsOf(const std::vector<uint8_t> &bytes);
std::string bytesOf(const std::vector<uint32_t> &elements);
// Zeroes elements that held a secret (keys, plaintexts).
void wipeElements(std::vector<uint32_t> &elements);

// Wraps `in` with the session key; on failure prints failureLine and answers false.
bool wrap(Client &client, const std::vector<uint32_t> &in, std::vector<uint32_t> &out,
          const char *failureLine);
bool unwrapElements(Client &client, const std::vector<uint32_t> &in, std::vector<uint32_t> &out);
// Unwraps a reply field; on failure prints "Failed to decrypt data" and answers false.
template <class Field>
bool unwrap(Client &client, const Field &field, std::vector<uint32_t> &out) {
    return unwrapElements(client, std::vector<uint32_t>(field.begin(), field.end()), out);
}

// Checks the length of an input file before anything is sent: one longer than
// maxBytes cannot travel wrapped and is refused with a line that says so.
bool checkInputLength(std::size_t length, std::size_t maxBytes);

}  // namespace CryptoPayload
}  // namespace ClientCommand
