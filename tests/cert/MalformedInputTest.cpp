// Every parser entry takes damaged input and answers an error code; none may
// read out of bounds or crash (the sanitizer build runs these too).
#include <gtest/gtest.h>

#include "CertTestSupport.h"
#include "cert/CertCheck.h"
#include "cert/CertStore.h"
#include "cert/CertLimits.h"
#include "cert/CrlManagement.h"

using namespace certtest;

namespace {

// Feeds cut, altered, oversized and wrong-type input to the certificate and CRL parsers and
// expects a refusal each time. The tests start from good PKI files, damage their DER bytes and
// pass them on directly, or through `pemOf` where the entry takes PEM text. `pemOf` encodes any
// bytes as valid base64, so a refusal comes from the content and not from the armour. The tests
// have no fixture, so the one that needs the global store clears and fills it itself.
std::string pemOf(const Bytes &der) {
    // PEM armour around arbitrary bytes, so the damage reaches the DER parser.
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string body;
    for (size_t i = 0; i < der.size(); i += 3) {
        uint32_t chunk = static_cast<uint32_t>(der[i]) << 16;
        if (i + 1 < der.size()) chunk |= static_cast<uint32_t>(der[i + 1]) << 8;
        if (i + 2 < der.size()) chunk |= der[i + 2];
        // Three bytes become four characters. A lone last byte 0x30 gives chunk 0x300000, so
        // indices 12 and 0, then padding: "MA==".
        body += alphabet[(chunk >> 18) & 63];
        body += alphabet[(chunk >> 12) & 63];
        body += i + 1 < der.size() ? alphabet[(chunk >> 6) & 63] : '=';
        body += i + 2 < der.size() ? alphabet[chunk & 63] : '=';
        // Lines hold 64 characters plus the line feed, hence 65. Groups of four hit 64, 129 and so
        // on exactly.
        if (body.size() % 65 == 64) body += '\n';
    }
    return "-----BEGIN CERTIFICATE-----\n" + body + "\n-----END CERTIFICATE-----\n";
}

TEST(Malformed, EveryTruncationOfACertificateIsRefused) {
    clearStore();
    certStore.trustedCertMap["trusted_ca.pem"] = pkiText("root.pem");
    const Bytes der = pemToDer(pkiText("leaf.pem"));
    // Starts at the empty input and stops one byte short of the whole certificate.
    for (size_t length = 0; length < der.size(); ++length) {
        Bytes cut(der.begin(), der.begin() + static_cast<long>(length));
        EXPECT_EQ(checkCert(cut, false, false), ERR_GENERIC) << length;
        EXPECT_EQ(checkCaCert(cut, CaCheckMode::TrustedCa), ERR_CA_CHECK) << length;
        EXPECT_EQ(verifyCertificateChain(pemOf(cut), {}, false, false, true), ERR_CERT_UNREADABLE)
            << length;
    }
}

TEST(Malformed, DamagedHeadersAndAlgorithms) {
    const Bytes good = pemToDer(pkiText("leaf.pem"));
    struct Damage {
        const char *what;
        size_t offset;
        uint8_t value;
    };
    // The offsets rely on both outer headers being four bytes long (tag, 0x82, two length bytes),
    // which puts the TBS at 4 and its version at 8.
    const Damage damages[] = {
        {"outer tag", 0, 0x31},
        {"outer length claims 64 KiB", 2, 0xff},
        {"TBS tag", 4, 0x04},
        {"TBS length too long", 6, 0xff},
        {"version tag", 8, 0xa3},
    };
    for (const Damage &d : damages) {
        Bytes der = good;
        der[d.offset] = d.value;
        EXPECT_EQ(checkCert(der, true, true), ERR_GENERIC) << d.what;
        EXPECT_NE(verifyByCaCert(der, pkiText("inter.pem")), RESULT_OK) << d.what;
    }
    // A length field of 0x84 + four bytes claims 4 GiB.
    Bytes huge = {0x30, 0x84, 0xff, 0xff, 0xff, 0xff, 0x30, 0x00};
    EXPECT_EQ(checkCert(huge, true, true), ERR_GENERIC);
    EXPECT_EQ(checkCaCert(huge, CaCheckMode::Intermediate), ERR_CA_CHECK);
}

TEST(Malformed, OversizedCertificatesAreUnreadable) {
    // A certificate over 2048 DER bytes: the leaf followed by padding inside a
    // PEM block decodes, but is larger than any certificate that is taken.
    Bytes big = pemToDer(pkiText("leaf.pem"));
    // One byte past the limit; the leaf must be shorter, or this would cut it instead of padding
    // it.
    big.resize(MAX_CERT_DER + 1, 0);
    DerBytes der;
    EXPECT_EQ(decodeFirstPemCert(pemOf(big), MAX_CERT_DER, der), PemDecode::Unreadable);
    // An ordinary leaf fails too when the caller's limit is 16.
    EXPECT_EQ(decodeFirstPemCert(pkiText("leaf.pem"), 16, der), PemDecode::Unreadable);
    EXPECT_TRUE(der.empty());
}

TEST(Malformed, EveryTruncationOfACrlIsRefused) {
    const Bytes crl = pkiBytes("inter.crl");
    const Bytes leaf = pemToDer(pkiText("leaf-revoked.pem"));
    const std::string inter = pkiText("inter.pem");
    std::string text;
    for (size_t length = 0; length < crl.size(); ++length) {
        Bytes cut(crl.begin(), crl.begin() + static_cast<long>(length));
        // The answer is a bool, so an unreadable CRL looks the same as one that doesn't list the
        // certificate.
        EXPECT_FALSE(isRevokedByCrl(leaf, inter, cut)) << length;
        EXPECT_EQ(printCrl(cut, text), ERR_CRL_UNPARSABLE) << length;
        EXPECT_TRUE(text.empty());
    }
    // The whole CRL prints, so the refusals above come from the cuts.
    EXPECT_EQ(printCrl(crl, text), RESULT_OK);
}

TEST(Malformed, CertificateBytesAreNoCrl) {
    std::string text;
    EXPECT_EQ(printCrl(pemToDer(pkiText("leaf.pem")), text), ERR_CRL_UNPARSABLE);
    // `printCrl` takes DER only; the PEM form is refused.
    EXPECT_EQ(printCrl(pkiBytes("inter.crl.pem"), text), ERR_CRL_UNPARSABLE);
}

}  // namespace
