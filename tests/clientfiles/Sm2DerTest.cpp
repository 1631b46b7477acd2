// DER forms of SM2 signatures and ciphertexts, checked against OpenSSL's own
// reader, and their blob images.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>

#include "Sm2Der.h"

using namespace ClientCommand;

namespace {

// Checks the DER encoders, decoders and blob converters in memory, without files or a device. The
// two small builders make 32-byte big-endian numbers whose INTEGER encodings differ in length.
// Signatures are encoded, parsed by OpenSSL and by the decoder here, and compared; ciphertexts go
// through encoder and decoder at several sizes. The last test pins the byte offsets of the blob
// images.
Bytes32 value(uint8_t first, uint8_t fill) {
    Bytes32 v;
    v.fill(fill);
    v[0] = first;
    return v;
}

// The braces zero the array first; the number then sits in the last, lowest byte.
Bytes32 small(uint8_t last) {
    Bytes32 v{};
    v[31] = last;
    return v;
}

// Values whose encodings differ in length: high bit set (a 0x00 is prepended),
// leading zero bytes (shorter INTEGER), and zero itself.
TEST(Sm2SignatureDer, RoundTripsAndMatchesOpenssl) {
    // As INTEGER contents these take 33, 31, 32, 2, 1 and 1 bytes. Two of 33 bytes make the
    // longest signature: 2 + 35 + 35 = 72 bytes.
    const Bytes32 values[] = {value(0xFF, 0xEE), value(0x00, 0x7F), value(0x7F, 0x01),
                              small(0x80), small(0), value(0x00, 0x00)};
    for (const auto &r : values) {
        for (const auto &s : values) {
            Sm2SignatureValue signature{r, s};
            std::string der = encodeSm2Signature(signature);
            ASSERT_LE(der.size(), kMaxSm2SignatureDer);
            const unsigned char *at = reinterpret_cast<const unsigned char *>(der.data());
            // OpenSSL moves the pointer past what it parsed, so the check below shows that no byte
            // was left over.
            ECDSA_SIG *parsed = d2i_ECDSA_SIG(nullptr, &at, static_cast<long>(der.size()));
            ASSERT_NE(parsed, nullptr);
            EXPECT_EQ(at, reinterpret_cast<const unsigned char *>(der.data()) + der.size());
            unsigned char rBytes[32], sBytes[32];
            // Padding to 32 bytes restores the leading zeros that DER drops. The numbers belong to
            // the parsed signature, so they are copied out before it is freed.
            BN_bn2binpad(ECDSA_SIG_get0_r(parsed), rBytes, 32);
            BN_bn2binpad(ECDSA_SIG_get0_s(parsed), sBytes, 32);
            ECDSA_SIG_free(parsed);
            EXPECT_EQ(0, memcmp(rBytes, r.data(), 32));
            EXPECT_EQ(0, memcmp(sBytes, s.data(), 32));

            Sm2SignatureValue back;
            ASSERT_TRUE(decodeSm2Signature(der, back));
            EXPECT_EQ(back.r, r);
            EXPECT_EQ(back.s, s);
        }
    }
}

TEST(Sm2CiphertextDer, RoundTripsEveryLengthForm) {
    // Cipher lengths that need 1, 2 and 3 bytes of DER length in the SEQUENCE.
    for (size_t length : {0u, 1u, 90u, 200u, 4000u}) {
        // X, Y and hash take 35 + 3 + 34 = 72 bytes. A cipher of 90 makes the content 164 bytes
        // (81 a4), and one of 200 makes it 275 (82 01 13).
        Sm2CiphertextValue c{value(0x80, 1), small(5), value(0x11, 0x22),
                             std::vector<uint8_t>(length, 0xA5)};
        std::string der = encodeSm2Ciphertext(c);
        ASSERT_FALSE(der.empty()) << length;
        Sm2CiphertextValue back;
        ASSERT_TRUE(decodeSm2Ciphertext(der, back)) << length;
        EXPECT_EQ(back.x, c.x);
        EXPECT_EQ(back.y, c.y);
        EXPECT_EQ(back.hash, c.hash);
        EXPECT_EQ(back.cipher, c.cipher);
        // Bytes after the ciphertext are not part of it.
        ASSERT_TRUE(decodeSm2Ciphertext(der + "trailing", back));
        EXPECT_EQ(back.cipher, c.cipher);
    }
    Sm2CiphertextValue tooBig{{}, {}, {}, std::vector<uint8_t>(4090, 1)};
    // An empty string is how the encoder refuses. This value would need 4138 bytes, while the
    // 4000-byte case above passes with 4080.
    EXPECT_TRUE(encodeSm2Ciphertext(tooBig).empty());
}

TEST(Sm2Blobs, ImagesPlaceValuesRightAligned) {
    Sm2SignatureValue signature{value(0x12, 0x34), value(0x56, 0x78)};
    ECCSIGNATUREBLOB blob = signatureBlobFromValue(signature);
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(blob.r[i], 0);
        EXPECT_EQ(blob.s[i], 0);
    }
    EXPECT_EQ(blob.r[32], 0x12);
    EXPECT_EQ(blob.s[32], 0x56);
    Sm2SignatureValue back = signatureValueFromBlob(blob);
    EXPECT_EQ(back.r, signature.r);
    EXPECT_EQ(back.s, signature.s);

    Sm2CiphertextValue c{value(1, 2), value(3, 4), value(5, 6), {9, 8, 7}};
    std::vector<uint8_t> image = cipherBlobFromValue(c);
    // 64 + 64 + 32 + 4 + 3 bytes. X and Y sit in the upper halves of their fields, at 32 and 96;
    // the hash fills its field from 128.
    ASSERT_EQ(image.size(), 167u);
    EXPECT_EQ(image[31], 0);
    EXPECT_EQ(image[32], 1);
    EXPECT_EQ(image[96], 3);
    EXPECT_EQ(image[128], 5);
    EXPECT_EQ(image[160], 3);  // CipherLen, little-endian
    EXPECT_EQ(image[164], 9);
    Sm2CiphertextValue parsed;
    ASSERT_TRUE(cipherValueFromBlob(image.data(), image.size(), parsed));
    EXPECT_EQ(parsed.cipher, c.cipher);
    EXPECT_EQ(parsed.x, c.x);
    // An image shorter than its CipherLen claims is refused.
    EXPECT_FALSE(cipherValueFromBlob(image.data(), image.size() - 1, parsed));
    // One byte less than the fixed part, so CipherLen itself is incomplete.
    EXPECT_FALSE(cipherValueFromBlob(image.data(), 163, parsed));
}

}  // namespace
