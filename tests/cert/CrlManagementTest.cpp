// CRL and trusted-CA changes: key file first, then the cache.
#include <gtest/gtest.h>

#include "CertTestSupport.h"
#include "cert/CertStore.h"
#include "cert/CrlManagement.h"
#include "util/Constants.h"

using namespace certtest;

namespace {

class CrlManagementTest : public testing::Test {
protected:
    void SetUp() override {
        testKey();
        clearStore();
        removeStoreFiles();
    }
    void TearDown() override { clearStore(); }

    static bool hasFile(const std::string &name) {
        Bytes content;
        return getFile(name, content);
    }
};

TEST_F(CrlManagementTest, ImportUnderBareNameStoresUnderPrefixedName) {
    const Bytes crl = pkiBytes("inter.crl");
    ASSERT_EQ(importCRL("ca1", crl), RESULT_OK);
    Bytes stored;
    ASSERT_TRUE(getFile("C-CRL-ca1", stored));
    EXPECT_EQ(stored, crl);
    EXPECT_EQ(certStore.crlMap.count("C-CRL-ca1"), 1u);

    std::string text;
    EXPECT_EQ(infoCRL("ca1", text), static_cast<ResultCode>(SAR_FILE_NOT_EXIST));
    EXPECT_TRUE(text.empty());
    ASSERT_EQ(infoCRL("C-CRL-ca1", text), RESULT_OK);
    // The facts of the CRL: issuer, dates, the revoked serial number.
    EXPECT_EQ(text.rfind("CRL\n", 0), 0u);
    EXPECT_NE(text.find("Store Test Inter"), std::string::npos);
    EXPECT_NE(text.find("Next Update"), std::string::npos);
    EXPECT_NE(text.find("Serial Number"), std::string::npos);

    // Importing again replaces file and cache.
    ASSERT_EQ(importCRL("ca1", Bytes{0x30, 0x00}), RESULT_OK);
    ASSERT_TRUE(getFile("C-CRL-ca1", stored));
    EXPECT_EQ(stored, (Bytes{0x30, 0x00}));
    EXPECT_EQ(certStore.crlMap["C-CRL-ca1"], (Bytes{0x30, 0x00}));
    EXPECT_EQ(infoCRL("C-CRL-ca1", text), ERR_CRL_UNPARSABLE);

    EXPECT_EQ(delCRL("C-CRL-ca1"), ERR_STORE_DELETE);
    EXPECT_TRUE(hasFile("C-CRL-ca1"));
    EXPECT_EQ(delCRL("ca1"), RESULT_OK);
    EXPECT_FALSE(hasFile("C-CRL-ca1"));
    EXPECT_TRUE(certStore.crlMap.empty());
    EXPECT_EQ(delCRL("ca1"), ERR_STORE_DELETE);
}

TEST_F(CrlManagementTest, PemCrlIsStoredButUnparsable) {
    ASSERT_EQ(importCRL("pem", pkiBytes("inter.crl.pem")), RESULT_OK);
    std::string text;
    EXPECT_EQ(infoCRL("C-CRL-pem", text), ERR_CRL_UNPARSABLE);
}

// The store hands names to the key as they are (the service checks what
// clients send): names with blanks and signs are stored, listed and deleted,
// and a name the key cannot hold is the key's refusal.
TEST_F(CrlManagementTest, NamesGoToTheKeyAsGiven) {
    const Bytes crl = pkiBytes("inter.crl");
    for (const std::string &name : {std::string("ca (1).crl"), std::string("a b.crl"),
                                    std::string("a+b.crl"), std::string("x~")}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(importCRL(name, crl), RESULT_OK);
        Bytes stored;
        ASSERT_TRUE(getFile(CRL_FILE_PREFIX + name, stored));
        EXPECT_EQ(stored, crl);
        EXPECT_EQ(certStore.crlMap.count(CRL_FILE_PREFIX + name), 1u);
        ASSERT_EQ(delCRL(name), RESULT_OK);
        EXPECT_FALSE(hasFile(CRL_FILE_PREFIX + name));
    }
    const auto before = fileNames();
    EXPECT_EQ(importCRL(std::string(64, 'n'), crl), ERR_CRL_WRITE);
    EXPECT_EQ(delCRL(std::string(64, 'n')), ERR_STORE_DELETE);
    EXPECT_EQ(fileNames(), before);
    EXPECT_TRUE(certStore.crlMap.empty());
}

// A key with no room for a second copy of a large CRL still takes it again
// under its own name: the old one is deleted first.
TEST_F(CrlManagementTest, ALargeCrlIsImportedAgainUnderItsName) {
    Bytes large(1024 * 1024, 0x30);
    ASSERT_EQ(importCRL("large", large), RESULT_OK);
    large.back() = 0x31;
    EXPECT_EQ(importCRL("large", large), RESULT_OK);
    Bytes stored;
    ASSERT_TRUE(getFile("C-CRL-large", stored));
    EXPECT_EQ(stored, large);
    EXPECT_EQ(certStore.crlMap["C-CRL-large"], large);
    // The key (2 MiB) has no room for a second copy beside it.
    EXPECT_EQ(importCRL("another", Bytes(1024 * 1024, 0x30)), ERR_CRL_WRITE);
}

// An import cut short leaves the CRL with its mark: the reload does not load
// it (and loads all else) and removes file and mark, and an import under the
// name goes through.
TEST_F(CrlManagementTest, ACutShortImportIsAbsentToTheReload) {
    putFile(VENDOR_ROOT_CERT_FILE, pkiText("root.pem"), 0x01);
    putFile(WHITE_LIST_FILE, "kept\n");
    ASSERT_EQ(importCRL("whole", pkiBytes("inter.crl")), RESULT_OK);
    putFile("~-CRL-cut", Bytes{0});
    putFile("C-CRL-cut", Bytes(64, 0xFF));
    clearStore();
    ASSERT_EQ(initFromUkey(), RESULT_OK);
    EXPECT_EQ(certStore.crlMap.count("C-CRL-whole"), 1u);
    EXPECT_EQ(certStore.crlMap.count("C-CRL-cut"), 0u);
    EXPECT_EQ(certStore.whiteList, (NameList{"kept"}));
    EXPECT_FALSE(hasFile("C-CRL-cut"));
    EXPECT_FALSE(hasFile("~-CRL-cut"));
    EXPECT_EQ(delCRL("cut"), ERR_STORE_DELETE);

    putFile("~-CRL-cut", Bytes{0});
    ASSERT_EQ(importCRL("cut", pkiBytes("inter.crl")), RESULT_OK);
    EXPECT_FALSE(hasFile("~-CRL-cut"));
    clearStore();
    ASSERT_EQ(initFromUkey(), RESULT_OK);
    EXPECT_EQ(certStore.crlMap["C-CRL-cut"], pkiBytes("inter.crl"));
}

// A CRL replaced on a key with room for the old and the new one side by side
// keeps the old one until the new one is whole; without that room the old one
// is deleted first, and a new one that does not fit even then answers 0x400C
// with the old one put back. Whatever the answer, the cache that the listing
// and the revocation checks use, the key and a reload show the same CRL, and
// no copy or mark is left.
TEST_F(CrlManagementTest, ReplacementKeepsCacheAndKeyInStep) {
    putFile(VENDOR_ROOT_CERT_FILE, pkiText("root.pem"), 0x01);
    const Bytes old(600, 0x11), replacement(900, 0x22);
    struct Case {
        const char *what;
        uint32_t room;
        const char *fault;  // a fault rule of the token, or nullptr
        ResultCode code;
        const Bytes &expected;
    };
    const std::vector<Case> cases = {
        {"room for both", 1000, nullptr, RESULT_OK, replacement},
        {"room for the new one once the old one is gone", 400, nullptr, RESULT_OK, replacement},
        {"no room for the new one", 200, nullptr, ERR_CRL_WRITE, old},
        // The first write is the copy's, the second the new CRL's.
        {"the new CRL's write fails", 1000, "SKF_WriteFile --skip 1 --count 1 --code 0x0A000008",
         ERR_CRL_WRITE, old},
        {"the new CRL's write fails, no room for a copy", 400,
         "SKF_WriteFile --count 1 --code 0x0A000008", ERR_CRL_WRITE, old},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(importCRL("full", old), RESULT_OK);
        ASSERT_TRUE(leaveFreeRoom(testKey().device, testKey().serial, c.room));
        if (c.fault != nullptr) {
            ASSERT_EQ(tokenTool("fault " + testKey().serial + " add " + c.fault), 0);
        }
        EXPECT_EQ(importCRL("full", replacement), c.code);
        ASSERT_EQ(tokenTool("fault " + testKey().serial + " clear"), 0);
        ASSERT_TRUE(dropRoomPadding(testKey().serial));
        Bytes stored;
        EXPECT_TRUE(getFile("C-CRL-full", stored));
        EXPECT_EQ(stored, c.expected);
        EXPECT_EQ(certStore.crlMap["C-CRL-full"], c.expected);
        for (const std::string &name : fileNames()) {
            EXPECT_TRUE(name[0] != '~' && name[0] != '+') << name;
        }
        clearStore();
        ASSERT_EQ(initFromUkey(), RESULT_OK);
        EXPECT_EQ(certStore.crlMap["C-CRL-full"], c.expected);
        ASSERT_EQ(delCRL("full"), RESULT_OK);
    }
}

// A trusted CA certificate that does not fit leaves the slot with the old one,
// on the key and in the cache.
TEST_F(CrlManagementTest, TrustedCaReplacementThatDoesNotFitKeepsTheOldOne) {
    ASSERT_EQ(importTrustedCert(TRUSTED_CA_FILE, pkiText("root.pem")), RESULT_OK);
    const std::string larger = pkiText("inter.pem") + std::string(2000, '#') + "\n";
    ASSERT_TRUE(leaveFreeRoom(testKey().device, testKey().serial, 100));
    EXPECT_EQ(importTrustedCert(TRUSTED_CA_FILE, larger), ERR_ROOT_CA_CHECK);
    ASSERT_TRUE(dropRoomPadding(testKey().serial));
    Bytes stored;
    ASSERT_TRUE(getFile(TRUSTED_CA_FILE, stored));
    EXPECT_EQ(std::string(stored.begin(), stored.end()), pkiText("root.pem"));
    EXPECT_EQ(certStore.trustedCertMap[TRUSTED_CA_FILE], pkiText("root.pem"));
    ASSERT_EQ(importTrustedCert(TRUSTED_CA_FILE, larger), RESULT_OK);
    EXPECT_EQ(certStore.trustedCertMap[TRUSTED_CA_FILE], larger);
}

TEST_F(CrlManagementTest, TrustedCaImportChecksBeforeWriting) {
    ASSERT_EQ(importTrustedCert(TRUSTED_CA_FILE, pkiText("root.pem")), RESULT_OK);
    const struct {
        const char *file;
        ResultCode expected;
    } refused[] = {
        {"leaf.pem", ERR_CA_EXTENSIONS},
        {"ca-expired.pem", ERR_CERT_VALIDITY},
        {"ca-serial3.pem", ERR_CA_CHECK},
        {"inter.crl.pem", ERR_CA_EXTENSIONS},  // no certificate in it
    };
    for (const auto &r : refused) {
        EXPECT_EQ(importTrustedCert(TRUSTED_CA_FILE, pkiText(r.file)), r.expected) << r.file;
    }
    Bytes stored;
    ASSERT_TRUE(getFile(TRUSTED_CA_FILE, stored));
    EXPECT_EQ(std::string(stored.begin(), stored.end()), pkiText("root.pem"));
    EXPECT_EQ(certStore.trustedCertMap[TRUSTED_CA_FILE], pkiText("root.pem"));

    // Replacing an occupied slot; the whole text is kept, also what follows the block.
    const std::string text = pkiText("inter.pem") + "trailing words\n";
    ASSERT_EQ(importTrustedCert(TRUSTED_CA_FILE, text), RESULT_OK);
    ASSERT_TRUE(getFile(TRUSTED_CA_FILE, stored));
    EXPECT_EQ(std::string(stored.begin(), stored.end()), text);
    EXPECT_EQ(certStore.trustedCertMap[TRUSTED_CA_FILE], text);

    // Only the three slots are written.
    EXPECT_EQ(importTrustedCert("", pkiText("root.pem")), ERR_ROOT_CA_CHECK);
    EXPECT_EQ(importTrustedCert(WHITE_LIST_FILE, pkiText("root.pem")), ERR_ROOT_CA_CHECK);
    EXPECT_FALSE(hasFile(WHITE_LIST_FILE));
}

TEST_F(CrlManagementTest, TrustedCaDeleteNeedsAFilledSlot) {
    EXPECT_EQ(delTrustedCert(DEVICE_ROOT_FILE), ERR_STORE_DELETE);
    ASSERT_EQ(importTrustedCert(DEVICE_ROOT_FILE, pkiText("root.pem")), RESULT_OK);
    EXPECT_EQ(delTrustedCert(DEVICE_ROOT_FILE), RESULT_OK);
    EXPECT_FALSE(hasFile(DEVICE_ROOT_FILE));
    EXPECT_TRUE(certStore.trustedCertMap.empty());
    EXPECT_EQ(delTrustedCert(""), ERR_STORE_DELETE);
}

TEST_F(CrlManagementTest, ChangesSurviveAReload) {
    putFile(VENDOR_ROOT_CERT_FILE, pkiText("root.pem"), 0x01);
    ASSERT_EQ(importCRL("kept", pkiBytes("inter.crl")), RESULT_OK);
    ASSERT_EQ(importTrustedCert(CIVIL_ROOT_FILE, pkiText("root.pem")), RESULT_OK);
    clearStore();
    ASSERT_EQ(initFromUkey(), RESULT_OK);
    EXPECT_EQ(certStore.crlMap["C-CRL-kept"], pkiBytes("inter.crl"));
    EXPECT_EQ(certStore.trustedCertMap[CIVIL_ROOT_FILE], pkiText("root.pem"));
}

// A CRL file that was created but never written is still deleted by name.
TEST_F(CrlManagementTest, UnwrittenCrlIsDeletable) {
    putFile("C-CRL-torn", Bytes(48, 0));
    EXPECT_EQ(delCRL("torn"), RESULT_OK);
    EXPECT_FALSE(hasFile("C-CRL-torn"));
    EXPECT_EQ(delCRL("torn"), ERR_STORE_DELETE);
}

TEST_F(CrlManagementTest, SlotNumbersMapToFiles) {
    EXPECT_EQ(trustedSlotFileName(0), TRUSTED_CA_FILE);
    EXPECT_EQ(trustedSlotFileName(1), DEVICE_ROOT_FILE);
    EXPECT_EQ(trustedSlotFileName(2), CIVIL_ROOT_FILE);
    EXPECT_EQ(trustedSlotFileName(3), "");
    EXPECT_EQ(trustedSlotFileName(-1), "");
}

}  // namespace
