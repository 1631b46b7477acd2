// The built-in vectors against OpenSSL, the items on a good key, and the code
// at which a run stops when the key misbehaves in one engine.
#include <gtest/gtest.h>

#include <cstddef>

#include "AutoTest/KnownAnswerData.h"
#include "AutoTest/KnownAnswerTests.h"
#include "AutoTest/SelfTest.h"
#include "AutoTestFixture.h"
#include "manager/Manager.h"

namespace {

Bytes asBytes(const std::string &text) { return Bytes(text.begin(), text.end()); }

Bytes image(const kat::Bytes &bytes) { return Bytes(bytes.begin(), bytes.end()); }

}  // namespace

// A mistyped vector would make every key fail (or, worse, a check pass that
// should not): each expected result is recomputed or verified with OpenSSL.
TEST(KnownAnswerData, VectorsAgreeWithOpenSsl) {
    EXPECT_EQ(kat::sm3Vector().message.size(), 8u);
    EXPECT_EQ(sm3(kat::sm3Vector().message), kat::sm3Vector().digest);

    const Bytes key = image(kat::sm4Key());
    EXPECT_EQ(sm4Reference(false, true, true, key, {}, kat::sm4Plaintext()), kat::sm4EcbCipher());
    EXPECT_EQ(sm4Reference(true, true, true, key, kat::sm4CbcIv(), kat::sm4Plaintext()),
              kat::sm4CbcCipher());
    EXPECT_EQ(cbcMacReference(kat::macKey(), kat::macKey(), kat::macMessage()), kat::macValue());

    // The SM2 example: OpenSSL takes d and the public blob as one pair, a
    // signature made with d verifies with the blob, e is SM3(Z || "message
    // digest"), the example signature verifies over e, and the preset
    // ciphertext decrypts with d to the message.
    const ECCPRIVATEKEYBLOB &priv = kat::sm2PrivateKey();
    const ECCPUBLICKEYBLOB &pub = kat::sm2PublicKey();
    Pkey pair = sm2KeyPair(pub, Bytes(priv.PrivateKey + 32, priv.PrivateKey + 64));
    ASSERT_NE(pair, nullptr) << "d.G is not the public key";
    Pkey publicKey = publicKeyFromBlob(pub);
    const Bytes digest = randomBytes(32);
    EXPECT_TRUE(opensslVerifyDigest(publicKey.get(), digest, opensslSignDigest(pair.get(), digest)));
    EXPECT_EQ(sm3WithSignerValue(pub, "1234567812345678", asBytes("message digest")),
              kat::sm2SignMessage());
    EXPECT_TRUE(opensslVerifyDigest(publicKey.get(), kat::sm2SignMessage(),
                                    signatureToDer(kat::sm2PresetSignature())));
    const Bytes &cipherImage = kat::sm2PresetCipherImage();
    ASSERT_GE(cipherImage.size(), offsetof(ECCCIPHERBLOB, Cipher));
    const auto *cipher = reinterpret_cast<const ECCCIPHERBLOB *>(cipherImage.data());
    ASSERT_EQ(cipherImage.size(), offsetof(ECCCIPHERBLOB, Cipher) + cipher->CipherLen);
    EXPECT_EQ(opensslDecrypt(pair.get(), cipherToDer(*cipher)), kat::sm2EncryptMessage());
}

// The key's engine is checked with the built-in SM2 key: its private half
// must match the public one, or the fresh signature of the key would not
// verify with OpenSSL.
TEST(KnownAnswerItems, PassOnAGoodKey) {
    provisionedKey();
    LogCapture log;
    EXPECT_EQ(checkSM2(KEY_CHECK_BOTH), 0u);
    EXPECT_EQ(checkSM3(), 0u);
    EXPECT_EQ(checkSM4(), 0u);
    for (const char *line : {"Signature-Verification, PASS!", "Encrypt-Decrypt, PASS!",
                             "SM3-Digest, PASS!", "SM4MAC, PASS!", "SM4-ECB-Encrypt, PASS!",
                             "SM4-ECB-Decrypt, PASS!", "SM4-CBC-Encrypt-Decrypt, PASS!"}) {
        EXPECT_TRUE(log.has("TEST", line)) << line;
    }
}

TEST(KnownAnswerItems, CheckSm2RunsOnlyTheKindAsked) {
    provisionedKey();
    struct Case {
        int kind;
        bool sign, encrypt;
    } cases[] = {{1, true, false}, {2, false, true}, {0, false, false}, {3, true, true}};
    for (const Case &c : cases) {
        LogCapture log;
        EXPECT_EQ(checkSM2(c.kind), 0u);
        EXPECT_EQ(log.has("TEST", "Signature-Verification, PASS!"), c.sign) << c.kind;
        EXPECT_EQ(log.has("TEST", "Encrypt-Decrypt, PASS!"), c.encrypt) << c.kind;
        EXPECT_TRUE(log.has("TEST", "PASS!"));
    }
}

// One misbehaving key function per row: the run stops at that item's code,
// names the item, leaves the module in fault and runs nothing after it.
TEST(KnownAnswerItems, MisbehavingKeyStopsTheRunAtTheItem) {
    TokenKey &key = provisionedKey();
    struct Case {
        const char *fault;  // skf-token fault rule, or an rng mode
        ResultCode code;
        const char *item;
        const char *cause;
    } cases[] = {
        {"rng constant 00", ERR_SELFTEST_RANDOM, "randomNumCheck", "M=2 failed twice."},
        {"fault add SKF_ExtECCVerify --code 0x0A00002D", ERR_SELFTEST_SM2, "checkSM2",
         "Preset signature verification failed, rv=0x0a00002d."},
        {"fault add SKF_ExtECCSign --corrupt", ERR_SELFTEST_SM2, "checkSM2",
         "Real-time signature verification failed"},
        {"fault add SKF_ExtECCDecrypt --code 0x0A000001", ERR_SELFTEST_SM2, "checkSM2",
         "Failure to decrypt preset encrypted data, rv=0x0a000001."},
        {"fault add SKF_DigestFinal --corrupt", ERR_SELFTEST_SM3, "checkSM3",
         "Inconsistency between pre-set SM3 Digest and recalculated results, hashLen=32."},
        {"fault add SKF_MacFinal --corrupt", ERR_SELFTEST_SM4, "checkSM4",
         "Inconsistency between pre-set SM3 MAC and recalculated results, hMacLen=16."},
        {"fault add SKF_EncryptUpdate --code 0x0A000001 --skip 1", ERR_SELFTEST_SM4, "checkSM4",
         "testSM4EncryptMulti failed, rv=0x00003003."},
        {"fault add SKF_DecryptUpdate --corrupt --skip 3", ERR_SELFTEST_SM4, "checkSM4",
         "Inconsistency between pre-set SM4 CBC plain data and recalculated results"},
    };
    Manager::create();
    for (const Case &c : cases) {
        const std::string rule = c.fault;
        const size_t space = rule.find(' ');
        token(rule.substr(0, space) + " " + key.serial + rule.substr(space));
        Manager::setState(STATE_READY);
        LogCapture log;
        const bool randomIsTheSubject = c.code == ERR_SELFTEST_RANDOM;
        EXPECT_EQ(randomIsTheSubject ? selfTest(AUTOTEST_CYCLE)
                                     : selfTestPastRandomFlukes(AUTOTEST_CYCLE),
                  c.code)
            << c.fault;
        EXPECT_EQ(Manager::getState(), STATE_FAULT) << c.fault;
        EXPECT_TRUE(log.has("TEST", std::string(c.item) + " failed.")) << c.fault;
        EXPECT_TRUE(log.has("TEST", c.cause)) << c.fault << "\n" << log.text();
        EXPECT_FALSE(log.has("TEST", "Integrity of")) << c.fault;
        token("fault " + key.serial + " clear");
        token("rng " + key.serial + " normal");
    }
    Manager::setState(STATE_FAULT);
    EXPECT_EQ(selfTestPastRandomFlukes(AUTOTEST_CYCLE), 0u);
    EXPECT_EQ(Manager::getState(), STATE_READY);
}
