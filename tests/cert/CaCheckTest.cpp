// The CA certificate check and the signature check by one CA.
#include <gtest/gtest.h>

#include "CertTestSupport.h"
#include "cert/CertCheck.h"
#include "cert/CertStore.h"

using namespace certtest;

namespace {

struct CaCase {
    const char *file;
    CaCheckMode mode;
    ResultCode expected;
};

TEST(CaCheck, EachCertificateGetsItsCode) {
    const CaCase cases[] = {
        {"root.pem", CaCheckMode::TrustedCa, RESULT_OK},
        {"inter.pem", CaCheckMode::TrustedCa, RESULT_OK},  // issued CAs may be anchors too
        {"inter.pem", CaCheckMode::Intermediate, RESULT_OK},
        {"root.pem", CaCheckMode::Intermediate, ERR_CA_SELF_ISSUED},
        {"leaf.pem", CaCheckMode::TrustedCa, ERR_CA_EXTENSIONS},
        {"ee-as-ca.pem", CaCheckMode::Intermediate, ERR_CA_EXTENSIONS},
        {"ca-expired.pem", CaCheckMode::TrustedCa, ERR_CERT_VALIDITY},
        {"ca-serial3.pem", CaCheckMode::TrustedCa, ERR_CA_CHECK},
        {"leaf-p256.pem", CaCheckMode::TrustedCa, ERR_CA_CHECK},
    };
    for (const CaCase &c : cases) {
        EXPECT_EQ(checkCaCert(pemToDer(pkiText(c.file)), c.mode), c.expected) << c.file;
    }
}

TEST(CaCheck, CertCheckOrderPutsValidityBeforeNames) {
    clearStore();
    // A white list that would refuse it: the validity answer comes first.
    certStore.whiteList = {"nobody"};
    EXPECT_EQ(checkCert(pemToDer(pkiText("leaf-expired.pem")), false, false), ERR_CERT_VALIDITY);
    EXPECT_EQ(checkCert(pemToDer(pkiText("leaf.pem")), false, false), ERR_NOT_IN_WHITE_LIST);
    clearStore();
}

TEST(VerifyByCa, SignatureAndIssuerMustBothMatch) {
    const Bytes leaf = pemToDer(pkiText("leaf.pem"));
    EXPECT_EQ(verifyByCaCert(leaf, pkiText("inter.pem")), RESULT_OK);
    EXPECT_EQ(verifyByCaCert(leaf, pkiText("root.pem")), ERR_GENERIC);
    EXPECT_EQ(verifyByCaCert(pemToDer(pkiText("stranger.pem")), pkiText("inter.pem")), ERR_GENERIC);
    EXPECT_EQ(verifyByCaCert(pemToDer(withBrokenSignature(pkiText("leaf.pem"))), pkiText("inter.pem")),
              ERR_GENERIC);
    EXPECT_EQ(verifyByCaCert(leaf, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
              ERR_CERT_UNREADABLE);
    EXPECT_EQ(verifyByCaCert(leaf, ""), ERR_CERT_UNREADABLE);
}

TEST(VerifyByCa, ChangedContentDoesNotVerify) {
    // The serial number changed in place: the signature no longer covers it.
    Bytes leaf = pemToDer(pkiText("leaf.pem"));
    // The serial's first content octet sits after the outer and TBS headers,
    // the version field (5 bytes) and the serial's tag and length.
    leaf[4 + 4 + 5 + 2] ^= 0x01;
    EXPECT_EQ(verifyByCaCert(leaf, pkiText("inter.pem")), ERR_GENERIC);
}

TEST(Revocation, CrlOfTheIssuerRevokesOnlyListedSerials) {
    const Bytes crl = pkiBytes("inter.crl");
    const std::string inter = pkiText("inter.pem");
    EXPECT_TRUE(isRevokedByCrl(pemToDer(pkiText("leaf-revoked.pem")), inter, crl));
    EXPECT_FALSE(isRevokedByCrl(pemToDer(pkiText("leaf.pem")), inter, crl));
    // Signed by inter, so the root cannot be the issuer that vouches for it.
    EXPECT_FALSE(isRevokedByCrl(pemToDer(pkiText("leaf-revoked.pem")), pkiText("root.pem"), crl));
    // Bytes after the CRL are ignored, as only the first object counts.
    Bytes padded = crl;
    padded.insert(padded.end(), {0x00, 0x01, 0x02});
    EXPECT_TRUE(isRevokedByCrl(pemToDer(pkiText("leaf-revoked.pem")), inter, padded));
}

}  // namespace
