/*
 * Converts SM2 signatures and ciphertexts between plain 32-byte values, DER and the key library's
 * blob images. Encoding builds the body first, because the SEQUENCE header needs its length, and
 * then wraps it. Decoding uses one DerReader for the outer SEQUENCE and a second one limited to
 * its content, so an inner element cannot reach past the SEQUENCE. The decoders fill a local value
 * and assign it after the last check, so the caller's object is unchanged when they answer false.
 */
#include "Sm2Der.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

namespace ClientCommand {

namespace {

constexpr uint8_t kTagInteger = 0x02;
constexpr uint8_t kTagOctetString = 0x04;
constexpr uint8_t kTagSequence = 0x30;

// Below 128 the length is its own single byte. Otherwise a byte 0x80 | count comes first and the
// digits follow, highest first: 300 is 0x012C, collected as 2C, 01 and written as 82 01 2C.
void appendLength(std::string &out, std::size_t length) {
    if (length < 0x80) {
        out.push_back(static_cast<char>(length));
        return;
    }
    uint8_t digits[sizeof(std::size_t)];
    std::size_t count = 0;
    for (std::size_t rest = length; rest != 0; rest >>= 8) digits[count++] = rest & 0xFF;
    out.push_back(static_cast<char>(0x80 | count));
    while (count > 0) out.push_back(static_cast<char>(digits[--count]));
}

void appendElement(std::string &out, uint8_t tag, const std::string &content) {
    out.push_back(static_cast<char>(tag));
    appendLength(out, content.size());
    out += content;
}

// A non-negative INTEGER in its shortest form.
std::string integerContent(const Bytes32 &value) {
    // Stops before the last byte, so that zero still yields one 00 byte; an INTEGER without
    // content would be invalid.
    std::size_t first = 0;
    while (first + 1 < value.size() && value[first] == 0) ++first;
    std::string content;
    // A set top bit would make the number negative, so a 00 goes in front. A 32-byte value can
    // therefore take 33 bytes.
    if (value[first] & 0x80) content.push_back('\0');
    content.append(reinterpret_cast<const char *>(value.data()) + first, value.size() - first);
    return content;
}

// Walks a DER buffer; every length is checked against what is left.
class DerReader {
public:
    DerReader(const uint8_t *data, std::size_t length) : at_(data), end_(data + length) {}

    bool atEnd() const { return at_ == end_; }

    // Reads one element of the given tag; `content` points into the buffer.
    bool element(uint8_t tag, const uint8_t *&content, std::size_t &length) {
        // The tag and the first length byte must both be present. A failed read may leave the
        // reader inside an element, so callers give up at the first false.
        if (end_ - at_ < 2 || *at_ != tag) return false;
        ++at_;
        uint8_t first = *at_++;
        if (first < 0x80) {
            length = first;
        } else {
            std::size_t count = first & 0x7F;
            // Indefinite lengths are not DER; more than 4 length bytes never fit.
            if (count == 0 || count > 4 || static_cast<std::size_t>(end_ - at_) < count) {
                return false;
            }
            if (*at_ == 0) return false;  // not the shortest form
            length = 0;
            // Big-endian: after 82, the bytes 01 2C give 1 and then 256 + 44 = 300. At most four
            // bytes are shifted in, so a 32-bit size does not overflow.
            for (std::size_t i = 0; i < count; ++i) length = (length << 8) | *at_++;
            // Lengths under 128 must use the single-byte form, so 81 7F is refused.
            if (length < 0x80) return false;
        }
        // Compares with the bytes left instead of computing at_ + length, which could run outside
        // the buffer for a large length.
        if (static_cast<std::size_t>(end_ - at_) < length) return false;
        content = at_;
        at_ += length;
        return true;
    }

    // A non-negative INTEGER of at most 256 bits, right-aligned into `value`.
    bool integer(Bytes32 &value) {
        const uint8_t *content = nullptr;
        std::size_t length = 0;
        if (!element(kTagInteger, content, length) || length == 0) return false;
        if (content[0] & 0x80) return false;  // negative
        // Drops the sign byte, so that 33 bytes starting with 00 fit the 32-byte value. One byte
        // is kept for zero.
        while (length > 1 && content[0] == 0) {
            ++content;
            --length;
        }
        if (length > value.size()) return false;
        value.fill(0);
        // Right-aligned over zeros: the content 05 ends up in value[31].
        std::memcpy(value.data() + value.size() - length, content, length);
        return true;
    }

private:
    const uint8_t *at_;
    const uint8_t *end_;
};

const uint8_t *bytesOf(const std::string &text) {
    return reinterpret_cast<const uint8_t *>(text.data());
}

}  // namespace

std::string encodeSm2Signature(const Sm2SignatureValue &signature) {
    std::string body;
    appendElement(body, kTagInteger, integerContent(signature.r));
    appendElement(body, kTagInteger, integerContent(signature.s));
    std::string der;
    appendElement(der, kTagSequence, body);
    return der;
}

bool decodeSm2Signature(const std::string &der, Sm2SignatureValue &signature) {
    // The limit is 2 + 2 * (2 + 33) = 72: each header takes two bytes because no length here
    // reaches 128.
    if (der.size() > kMaxSm2SignatureDer) return false;
    DerReader outer(bytesOf(der), der.size());
    const uint8_t *body = nullptr;
    std::size_t bodyLength = 0;
    if (!outer.element(kTagSequence, body, bodyLength) || !outer.atEnd()) return false;
    DerReader inner(body, bodyLength);
    Sm2SignatureValue value;
    if (!inner.integer(value.r) || !inner.integer(value.s) || !inner.atEnd()) return false;
    signature = value;
    return true;
}

std::string encodeSm2Ciphertext(const Sm2CiphertextValue &ciphertext) {
    // Avoids building a body that is certainly too large. The check at the end is still needed,
    // since coordinates, hash and headers add to the size: a cipher of exactly 4096 bytes passes
    // here and fails there.
    if (ciphertext.cipher.size() > kMaxSm2CipherDer) return {};
    std::string body;
    appendElement(body, kTagInteger, integerContent(ciphertext.x));
    appendElement(body, kTagInteger, integerContent(ciphertext.y));
    appendElement(body, kTagOctetString,
                  std::string(ciphertext.hash.begin(), ciphertext.hash.end()));
    appendElement(body, kTagOctetString,
                  std::string(ciphertext.cipher.begin(), ciphertext.cipher.end()));
    std::string der;
    appendElement(der, kTagSequence, body);
    if (der.size() > kMaxSm2CipherDer) return {};
    return der;
}

bool decodeSm2Ciphertext(const std::string &der, Sm2CiphertextValue &ciphertext) {
    // A SEQUENCE that declares more than the first kMaxSm2CipherDer bytes hold fails in element().
    // There is no atEnd() check on the outer reader, as bytes may follow the ciphertext.
    DerReader outer(bytesOf(der), std::min(der.size(), kMaxSm2CipherDer));
    const uint8_t *body = nullptr;
    std::size_t bodyLength = 0;
    if (!outer.element(kTagSequence, body, bodyLength)) return false;
    DerReader inner(body, bodyLength);
    Sm2CiphertextValue value;
    const uint8_t *hash = nullptr;
    std::size_t hashLength = 0;
    const uint8_t *cipher = nullptr;
    std::size_t cipherLength = 0;
    // The fields must be read in this order, since each call moves the reader on. The hash length
    // is checked here because the copy below relies on it.
    if (!inner.integer(value.x) || !inner.integer(value.y) ||
        !inner.element(kTagOctetString, hash, hashLength) || hashLength != value.hash.size() ||
        !inner.element(kTagOctetString, cipher, cipherLength) || !inner.atEnd()) {
        return false;
    }
    std::memcpy(value.hash.data(), hash, hashLength);
    value.cipher.assign(cipher, cipher + cipherLength);
    ciphertext = std::move(value);
    return true;
}

ECCSIGNATUREBLOB signatureBlobFromValue(const Sm2SignatureValue &signature) {
    ECCSIGNATUREBLOB blob;
    // The values fill only the low half of each 64-byte field; the upper 32 bytes must be zero.
    std::memset(&blob, 0, sizeof blob);
    std::memcpy(blob.r + 32, signature.r.data(), 32);
    std::memcpy(blob.s + 32, signature.s.data(), 32);
    return blob;
}

Sm2SignatureValue signatureValueFromBlob(const ECCSIGNATUREBLOB &blob) {
    Sm2SignatureValue value;
    std::memcpy(value.r.data(), blob.r + 32, 32);
    std::memcpy(value.s.data(), blob.s + 32, 32);
    return value;
}

std::vector<uint8_t> cipherBlobFromValue(const Sm2CiphertextValue &ciphertext) {
    // The zero fill also clears the upper halves of both coordinate fields.
    std::vector<uint8_t> image(kCipherBlobHeader + ciphertext.cipher.size(), 0);
    auto *blob = reinterpret_cast<ECCCIPHERBLOB *>(image.data());
    std::memcpy(blob->XCoordinate + 32, ciphertext.x.data(), 32);
    std::memcpy(blob->YCoordinate + 32, ciphertext.y.data(), 32);
    std::memcpy(blob->HASH, ciphertext.hash.data(), 32);
    ULONG cipherLength = static_cast<ULONG>(ciphertext.cipher.size());
    std::memcpy(image.data() + offsetof(ECCCIPHERBLOB, CipherLen), &cipherLength,
                sizeof cipherLength);
    // data() of an empty vector may be null, which memcpy does not allow even for zero bytes.
    if (!ciphertext.cipher.empty()) {
        std::memcpy(image.data() + kCipherBlobHeader, ciphertext.cipher.data(),
                    ciphertext.cipher.size());
    }
    return image;
}

bool cipherValueFromBlob(const uint8_t *image, std::size_t length,
                         Sm2CiphertextValue &ciphertext) {
    if (image == nullptr || length < kCipherBlobHeader) return false;
    ULONG cipherLength = 0;
    // Fields are copied by offset, so the image needs no particular alignment.
    std::memcpy(&cipherLength, image + offsetof(ECCCIPHERBLOB, CipherLen), sizeof cipherLength);
    // The header check above keeps this subtraction from wrapping. A 200-byte image admits a
    // CipherLen of up to 36; bytes beyond CipherLen are ignored.
    if (cipherLength > length - kCipherBlobHeader) return false;
    Sm2CiphertextValue value;
    std::memcpy(value.x.data(), image + offsetof(ECCCIPHERBLOB, XCoordinate) + 32, 32);
    std::memcpy(value.y.data(), image + offsetof(ECCCIPHERBLOB, YCoordinate) + 32, 32);
    std::memcpy(value.hash.data(), image + offsetof(ECCCIPHERBLOB, HASH), 32);
    value.cipher.assign(image + kCipherBlobHeader, image + kCipherBlobHeader + cipherLength);
    ciphertext = std::move(value);
    return true;
}

}  // namespace ClientCommand
