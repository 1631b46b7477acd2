// The key consistency test on the user container's two pairs.
#include <gtest/gtest.h>

#include "AutoTest/KeyConsistency.h"
#include "AutoTestFixture.h"
#include "KeyManager/DeviceHandles.h"
#include "manager/Manager.h"

TEST(KeyConsistency, GoodPairsPassForEachKind) {
    provisionedKey();
    struct Case {
        int kind;
        bool sign, encrypt;
    } cases[] = {{1, true, false}, {2, false, true}, {3, true, true}, {0, false, false}};
    for (const Case &c : cases) {
        LogCapture log;
        EXPECT_EQ(keyConsistencyTest(c.kind), 0u) << c.kind;
        EXPECT_EQ(log.has("TEST", "Signing key pair consistency check passed."), c.sign);
        EXPECT_EQ(log.has("TEST", "Encryption key pair consistency check passed."), c.encrypt);
        const std::string &text = log.text();
        if (c.sign && c.encrypt) {
            EXPECT_LT(text.find("Signing key pair consistency"),
                      text.find("Encryption key pair consistency"));
        }
    }
}

// Each row breaks one thing in the key; the test must answer the row's code
// and name the cause, and it never touches the module state.
TEST(KeyConsistency, BrokenPairsOrDataFail) {
    TokenKey &key = provisionedKey();
    struct Case {
        const char *setup;  // skf-token arguments after the serial
        int kind;
        ResultCode code;
        const char *log;
    } cases[] = {
        {"rng constant 5a", 1, ERR_SIGN_KEYPAIR_CHECK,
         "The original data is the same, and there is no way to verify signature key consistency."},
        {"rng constant 5a", 2, ERR_ENC_KEYPAIR_CHECK,
         "The original data is the same, and there is no way to verify encryption key "
         "consistency."},
        {"fault add SKF_ExportPublicKey --code 0x0A000001", 1, ERR_NO_SIGN_PUBKEY,
         "Failed to get signature public key."},
        // A signing key that does not match its public half.
        {"fault add SKF_ECCSignData --corrupt", 1, ERR_SIGN_KEYPAIR_CHECK,
         "Signature result verification failed, signing key consistency check fails."},
        // Kind 3 stops at the signing check.
        {"fault add SKF_ECCSignData --corrupt", 3, ERR_SIGN_KEYPAIR_CHECK,
         "Signing key pair consistency check failed."},
        // A damaged encryption public key, a private half that cannot decrypt.
        {"fault add SKF_ExportPublicKey --corrupt", 2, ERR_ENC_KEYPAIR_CHECK,
         "Encryption key pair consistency check failed."},
        {"fault add SKF_PrvKeyDecrypt --code 0x0A000001", 2, ERR_ENC_KEYPAIR_CHECK,
         "Decrypt data failed, rv=0x0a000001."},
    };
    Manager::create();
    for (const Case &c : cases) {
        const std::string rule = c.setup;
        const size_t space = rule.find(' ');
        token(rule.substr(0, space) + " " + key.serial + rule.substr(space));
        Manager::setState(STATE_READY);
        {
            LogCapture log;
            EXPECT_EQ(keyConsistencyTest(c.kind), c.code) << c.setup;
            EXPECT_TRUE(log.has("TEST", c.log)) << c.setup << "\n" << log.text();
            if (c.kind == 3) {
                EXPECT_FALSE(log.has("TEST", "Encryption key pair consistency")) << c.setup;
            }
        }
        EXPECT_EQ(Manager::getState(), STATE_READY);
        token("fault " + key.serial + " clear");
        token("rng " + key.serial + " normal");
    }
    EXPECT_EQ(keyConsistencyTest(3), 0u);
}

TEST(KeyConsistency, MissingContainerIsReportedAfterTheLogin) {
    provisionedKey();
    HandlesRestorer restore;
    deviceHandles.hUserCntr = nullptr;
    LogCapture log;
    EXPECT_EQ(keyConsistencyTest(1), ERR_NO_CONTAINER);
    EXPECT_TRUE(log.has("TEST", "No container available."));
    EXPECT_FALSE(log.has("PIN", "Failed"));
}
