// The store's load from a simulated key and its list files.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <vector>

#include "CertTestSupport.h"
#include "KeyManager/DeviceHandles.h"
#include "RoleManager/ApplicationLoginScope.h"
#include "cert/CertCheck.h"
#include "cert/CertLimits.h"
#include "cert/CertStore.h"
#include "util/Constants.h"

using namespace certtest;

namespace {

class StoreTest : public testing::Test {
  protected:
    void SetUp() override {
        testKey();
        clearStore();
        removeStoreFiles();
    }
    void TearDown() override { clearStore(); }

    // The files provisioning leaves: administrator-only reads.
    static void provision(bool withRoot = true) {
        if (withRoot) putFile(VENDOR_ROOT_CERT_FILE, pkiText("root.pem"), 0x01);
        putFile(TRUSTED_CA_FILE, pkiText("root.pem"), 0x01);
        putFile(CIVIL_ROOT_FILE, pkiText("other-root.pem"), 0x01);
    }

    static std::string fileText(const std::string &name) {
        Bytes content;
        if (!getFile(name, content)) return "<missing>";
        return std::string(content.begin(), content.end());
    }

    static void removeIfPresent(const std::vector<std::string> &names) {
        const std::vector<std::string> present = fileNames();
        for (const std::string &name : names) {
            if (std::find(present.begin(), present.end(), name) != present.end()) removeFile(name);
        }
    }
    // Removes the named files of the shared test key when the scope ends, so
    // that a test leaves no file behind for the next one to load.
    struct FilesRemovedAfter {
        std::vector<std::string> names;
        ~FilesRemovedAfter() { removeIfPresent(names); }
    };

    // Any login left open would let a direct write of an administrator file succeed.
    static bool adminStateOpen() {
        unsigned char name[] = "probe";
        ULONG rv = SKF_CreateFile(testKey().application, name, 4, 0xFF, 0x01);
        if (rv == SAR_OK) SKF_DeleteFile(testKey().application, name);
        return rv == SAR_OK;
    }
};

TEST_F(StoreTest, ReloadLoadsEverySlotCrlAndList) {
    provision();
    putFile("C-CRL-first", pkiBytes("inter.crl"));
    putFile("C-CRL-second", Bytes{0x01, 0x02});
    putFile("C-CRL", "five characters of the prefix");
    putFile("C-CRLx", "no hyphen");
    putFile(WHITE_LIST_FILE, "a\n\nb\n");
    putFile(TRUSTED_LIST_FILE, "x\nx\ny");

    ASSERT_EQ(initCert(), RESULT_OK);

    EXPECT_EQ(certStore.rootCaMap.size(), 1u);
    EXPECT_EQ(certStore.rootCaMap[VENDOR_ROOT_CERT_FILE], pkiText("root.pem"));
    EXPECT_EQ(certStore.trustedCertMap.size(), 2u);  // the device slot is empty
    EXPECT_EQ(certStore.trustedCertMap.count(DEVICE_ROOT_FILE), 0u);
    EXPECT_EQ(certStore.trustedCertMap[CIVIL_ROOT_FILE], pkiText("other-root.pem"));
    ASSERT_EQ(certStore.crlMap.size(), 2u);
    EXPECT_EQ(certStore.crlMap["C-CRL-first"], pkiBytes("inter.crl"));
    EXPECT_EQ(certStore.crlMap["C-CRL-second"], (Bytes{0x01, 0x02}));
    // An empty line is no element: none could be named to delete it again.
    EXPECT_EQ(certStore.whiteList, (NameList{"a", "b"}));
    EXPECT_EQ(certStore.trustedList, (NameList{"x", "x", "y"}));
    EXPECT_FALSE(adminStateOpen());
}

TEST_F(StoreTest, MissingRootFailsTheReloadAndKeepsTheLists) {
    provision(false);
    putFile("C-CRL-first", pkiBytes("inter.crl"));
    putFile(WHITE_LIST_FILE, "from the key\n");
    certStore.trustedCertMap["stale"] = "stale";
    certStore.whiteList = {"in memory"};

    EXPECT_EQ(initCert(), static_cast<ResultCode>(SAR_FILE_NOT_EXIST));
    EXPECT_TRUE(certStore.rootCaMap.empty());
    EXPECT_TRUE(certStore.trustedCertMap.empty());
    EXPECT_TRUE(certStore.crlMap.empty());
    EXPECT_EQ(certStore.whiteList, (NameList{"in memory"}));
    EXPECT_FALSE(adminStateOpen());
}

// A CRL file that was created but never written (a daemon killed during an
// import) is skipped; the other CRLs, the slots and both lists still load,
// and a list change then keeps what the key held.
TEST_F(StoreTest, UnwrittenCrlIsSkippedAndTheRestLoads) {
    FilesRemovedAfter cleanUp{
        {"C-CRL-torn", "~-CRL-torn", "C-CRL-whole", WHITE_LIST_FILE, TRUSTED_LIST_FILE}};
    provision();
    // Created, never written, and the mark its write leaves until it is complete.
    putFile("C-CRL-torn", Bytes(48, 0));
    putFile("~-CRL-torn", Bytes(1, 0));
    putFile("C-CRL-whole", pkiBytes("inter.crl"));
    putFile(WHITE_LIST_FILE, "kept.example\n");
    putFile(TRUSTED_LIST_FILE, "issuer.example\n");

    EXPECT_EQ(initCert(), RESULT_OK);
    EXPECT_EQ(certStore.crlMap.size(), 1u);
    EXPECT_EQ(certStore.crlMap.count("C-CRL-whole"), 1u);
    EXPECT_EQ(certStore.trustedCertMap.size(), 2u);
    EXPECT_EQ(certStore.whiteList, NameList{"kept.example"});
    EXPECT_EQ(certStore.trustedList, NameList{"issuer.example"});
    EXPECT_FALSE(adminStateOpen());

    ASSERT_EQ(addCert("zed", certStore.whiteList, certStore.whiteListMutex, WHITE_LIST_FILE),
              RESULT_OK);
    EXPECT_EQ(fileText(WHITE_LIST_FILE), "kept.example\nzed\n");
}

// A list file the reload cannot read is skipped, and nothing is saved over
// it from memory. Until a reload or a change reads it, the list restricts
// everything: verification answers the read's code, where the empty list in
// memory of a daemon that just started would let through every certificate
// the list on the key refuses.
TEST_F(StoreTest, UnreadableListIsNeverSavedOver) {
    FilesRemovedAfter cleanUp{{WHITE_LIST_FILE, TRUSTED_LIST_FILE}};
    provision();
    const std::string leaf = pkiText("leaf.pem");
    const PemList chain = {pkiText("inter.pem")};
    const auto verify = [&] { return verifyCertificateChain(leaf, chain, false, false, true); };
    putFile(TRUSTED_LIST_FILE, subjectCn(pkiText("root.pem")) + "\n" +
                                   subjectCn(pkiText("inter.pem")) + "\n");
    // The leaf's name is not on the white list. The file is readable only
    // after a user login, which the store never makes.
    putFile(WHITE_LIST_FILE, "kept.example\n", 0x10);
    const ResultCode rv = initFromUkey();
    EXPECT_NE(rv, RESULT_OK);
    EXPECT_TRUE(certStore.whiteList.empty());
    EXPECT_EQ(certStore.trustedList.size(), 2u);
    EXPECT_EQ(certStore.trustedCertMap.size(), 2u);
    EXPECT_EQ(verify(), rv);
    EXPECT_EQ(addCert("zed", certStore.whiteList, certStore.whiteListMutex, WHITE_LIST_FILE), rv);
    EXPECT_EQ(delListElement("kept.example", certStore.whiteList, certStore.whiteListMutex,
                             WHITE_LIST_FILE),
              rv);
    EXPECT_EQ(verify(), rv);
    {
        ApplicationLoginScope user;
        ASSERT_EQ(ApplicationLoginScope::open(ROLE_USER, testKey().application,
                                              ApplicationLoginScope::OnEnd::ClearState, user),
                  RESULT_OK);
        EXPECT_EQ(fileText(WHITE_LIST_FILE), "kept.example\n");
    }
    // The other list changes as usual.
    EXPECT_EQ(addCert("second.example", certStore.trustedList, certStore.trustedListMutex,
                      TRUSTED_LIST_FILE),
              RESULT_OK);

    // Once the file can be read, a change reads it first and keeps what the
    // key held.
    putFile(WHITE_LIST_FILE, "kept.example\n");
    EXPECT_EQ(addCert("zed", certStore.whiteList, certStore.whiteListMutex, WHITE_LIST_FILE),
              RESULT_OK);
    EXPECT_EQ(fileText(WHITE_LIST_FILE), "kept.example\nzed\n");
    EXPECT_EQ(verify(), ERR_NOT_IN_WHITE_LIST);

    // And so does a reload, also of a list that was loaded before.
    putFile(WHITE_LIST_FILE, "kept.example\n", 0x10);
    EXPECT_EQ(initFromUkey(), rv);
    EXPECT_EQ(verify(), rv);
    // An intermediate's name is tested against the lists too.
    putFile(WHITE_LIST_FILE, "kept.example\n" + subjectCn(leaf) + "\n" +
                                 subjectCn(pkiText("inter.pem")) + "\n");
    ASSERT_EQ(initFromUkey(), RESULT_OK);
    EXPECT_EQ(verify(), RESULT_OK);
}

// A reload that ends before the lists (no root CA) leaves them unchanged in
// memory but no longer the key's: they are not saved over the key's files,
// and verification is refused until a change reads the list from the key.
// The reload cached no anchor either, so the refusal is the one for no chain.
TEST_F(StoreTest, ListsOfAFailedReloadAreNotSaved) {
    FilesRemovedAfter cleanUp{{WHITE_LIST_FILE}};
    removeIfPresent({VENDOR_ROOT_CERT_FILE});
    provision(false);
    putFile(WHITE_LIST_FILE, "from the key\n");
    certStore.whiteList = {"in memory"};
    const ResultCode rv = initFromUkey();
    EXPECT_NE(rv, RESULT_OK);
    EXPECT_TRUE(certStore.trustedCertMap.empty());
    EXPECT_EQ(verifyCertificateChain(pkiText("leaf.pem"), {pkiText("inter.pem")}, false, false,
                                     true),
              ERR_CHAIN_VERIFY);
    EXPECT_EQ(addCert("zed", certStore.whiteList, certStore.whiteListMutex, WHITE_LIST_FILE),
              RESULT_OK);
    EXPECT_EQ(fileText(WHITE_LIST_FILE), "from the key\nzed\n");
    EXPECT_EQ(certStore.whiteList, (NameList{"from the key", "zed"}));
}

// What a change cut short leaves beside a whole file takes room on the key: a
// list's copy, a CRL's copy once the change was done, a trusted CA's mark
// after its write. The reload removes it, finishes a CRL replacement that was
// cut while its copy held the content, and loads what readers saw.
TEST_F(StoreTest, ReloadRemovesWhatACutChangeLeftBesideAWholeFile) {
    const std::vector<std::string> leftovers = {std::string(WHITE_LIST_FILE) + "~",
                                                "+-CRL-done",
                                                "~rusted_ca.pem",
                                                "~-CRL-halfway",
                                                "+-CRL-halfway"};
    FilesRemovedAfter cleanUp{{WHITE_LIST_FILE, "C-CRL-done", "C-CRL-halfway"}};
    cleanUp.names.insert(cleanUp.names.end(), leftovers.begin(), leftovers.end());
    provision();
    const Bytes crl = pkiBytes("inter.crl");
    putFile(WHITE_LIST_FILE, "kept.example\n");
    putFile(leftovers[0], "older.example\n");
    putFile("C-CRL-done", crl);
    putFile(leftovers[1], Bytes{0x30, 0x00});
    putFile(leftovers[2], Bytes{0});
    // Cut after the old CRL was deleted and its new file created.
    putFile("C-CRL-halfway", Bytes(32, 0));
    putFile(leftovers[3], Bytes{0});
    putFile(leftovers[4], crl);

    ASSERT_EQ(initFromUkey(), RESULT_OK);
    const std::vector<std::string> files = fileNames();
    for (const std::string &name : leftovers) {
        EXPECT_TRUE(std::find(files.begin(), files.end(), name) == files.end()) << name;
    }
    EXPECT_EQ(certStore.whiteList, NameList{"kept.example"});
    EXPECT_EQ(certStore.crlMap["C-CRL-done"], crl);
    EXPECT_EQ(certStore.trustedCertMap[TRUSTED_CA_FILE], pkiText("root.pem"));
    EXPECT_EQ(certStore.crlMap["C-CRL-halfway"], crl);
    EXPECT_EQ(fileText("C-CRL-halfway"), std::string(crl.begin(), crl.end()));
}

TEST_F(StoreTest, ReloadWithoutApplicationChangesNothing) {
    certStore.trustedCertMap["kept"] = "kept";
    HAPPLICATION application = deviceHandles.hApp.exchange(nullptr);
    EXPECT_EQ(initFromUkey(), ERR_NO_APPLICATION);
    deviceHandles.hApp = application;
    EXPECT_EQ(certStore.trustedCertMap.size(), 1u);
}

TEST_F(StoreTest, AbsentListFileKeepsTheListInMemory) {
    provision();
    certStore.trustedList = {"kept"};
    ASSERT_EQ(initFromUkey(), RESULT_OK);
    EXPECT_EQ(certStore.trustedList, (NameList{"kept"}));
}

TEST_F(StoreTest, AddAndDeleteKeepListAndFileInStep) {
    provision();
    NameList &list = certStore.whiteList;
    std::mutex &mutex = certStore.whiteListMutex;

    EXPECT_EQ(addCert("alpha", list, mutex, WHITE_LIST_FILE), RESULT_OK);
    EXPECT_EQ(addCert("beta", list, mutex, WHITE_LIST_FILE), RESULT_OK);
    EXPECT_EQ(fileText(WHITE_LIST_FILE), "alpha\nbeta\n");
    EXPECT_FALSE(adminStateOpen());

    EXPECT_EQ(addCert("alpha", list, mutex, WHITE_LIST_FILE), ERR_LIST_ELEMENT_EXISTS);
    EXPECT_EQ(list, (NameList{"alpha", "beta"}));
    EXPECT_EQ(addCert("", list, mutex, WHITE_LIST_FILE), ERR_BAD_PARAM);
    // A line feed would come back as two elements after a reload.
    EXPECT_EQ(addCert("gam\nma", list, mutex, WHITE_LIST_FILE), ERR_BAD_PARAM);
    EXPECT_EQ(fileText(WHITE_LIST_FILE), "alpha\nbeta\n");

    EXPECT_EQ(delListElement("gamma", list, mutex, WHITE_LIST_FILE), ERR_LIST_ELEMENT_NOT_FOUND);
    EXPECT_EQ(delListElement("", list, mutex, WHITE_LIST_FILE), ERR_BAD_PARAM);
    EXPECT_EQ(delListElement("alpha", list, mutex, WHITE_LIST_FILE), RESULT_OK);
    EXPECT_EQ(fileText(WHITE_LIST_FILE), "beta\n");
    EXPECT_EQ(delListElement("beta", list, mutex, WHITE_LIST_FILE), RESULT_OK);
    EXPECT_EQ(fileText(WHITE_LIST_FILE), "<missing>");
    EXPECT_FALSE(adminStateOpen());

    // The reload reads back what the changes wrote.
    EXPECT_EQ(
        addCert("delta", certStore.trustedList, certStore.trustedListMutex, TRUSTED_LIST_FILE),
        RESULT_OK);
    certStore.trustedList.clear();
    certStore.whiteList = {"memory only"};
    ASSERT_EQ(initFromUkey(), RESULT_OK);
    EXPECT_EQ(certStore.trustedList, (NameList{"delta"}));
    EXPECT_EQ(certStore.whiteList, (NameList{"memory only"}));
}

// The store counts a list in the same step as it adds to it: a full list is
// refused with its own code whoever calls, and adds of several callers at
// once fill exactly the room that is left.
TEST_F(StoreTest, ListsHoldNoMoreThanTheirLimitWhateverTheCallers) {
    provision();
    struct Target {
        NameList &list;
        std::mutex &mutex;
        const char *file;
        ResultCode fullCode;
    };
    for (const Target &t :
         {Target{certStore.whiteList, certStore.whiteListMutex, WHITE_LIST_FILE, ERR_WHITE_LIST_FULL},
          Target{certStore.trustedList, certStore.trustedListMutex, TRUSTED_LIST_FILE,
                 ERR_TRUSTED_LIST_FULL}}) {
        SCOPED_TRACE(t.file);
        FilesRemovedAfter cleanUp{{t.file}};
        t.list.clear();
        for (size_t i = 0; i + 2 < MAX_LIST_COUNT; ++i) t.list.push_back("cn-" + std::to_string(i));
        std::vector<ResultCode> answers(8);
        std::vector<std::thread> callers;
        for (size_t i = 0; i < answers.size(); ++i) {
            callers.emplace_back([&t, &answers, i] {
                answers[i] = addCert("caller-" + std::to_string(i), t.list, t.mutex, t.file);
            });
        }
        for (std::thread &caller : callers) caller.join();
        EXPECT_EQ(std::count(answers.begin(), answers.end(), RESULT_OK), 2);
        EXPECT_EQ(std::count(answers.begin(), answers.end(), t.fullCode), 6);
        EXPECT_EQ(t.list.size(), MAX_LIST_COUNT);
        const std::string stored = fileText(t.file);
        EXPECT_EQ(static_cast<size_t>(std::count(stored.begin(), stored.end(), '\n')),
                  MAX_LIST_COUNT);
        EXPECT_EQ(addCert("one-more", t.list, t.mutex, t.file), t.fullCode);
        EXPECT_EQ(fileText(t.file), stored);
    }
}

// A list change that fails leaves memory as the key holds the list: what
// verification and the listing use never differs from what a restart would
// load. When the key cannot be read either, the list refuses until it is.
TEST_F(StoreTest, FailedListChangeLeavesMemoryAsTheKeyHoldsIt) {
    FilesRemovedAfter cleanUp{{WHITE_LIST_FILE}};
    provision();
    ASSERT_EQ(initFromUkey(), RESULT_OK);  // the anchors
    NameList &list = certStore.whiteList;
    std::mutex &mutex = certStore.whiteListMutex;
    const std::string leaf = pkiText("leaf.pem");
    const PemList chain = {pkiText("inter.pem")};
    const auto verify = [&] { return verifyCertificateChain(leaf, chain, false, true, true); };
    ASSERT_EQ(addCert("alpha", list, mutex, WHITE_LIST_FILE), RESULT_OK);
    ASSERT_EQ(verify(), ERR_NOT_IN_WHITE_LIST);

    // The key refuses the write: neither the deletion of the only element
    // (which would lift the restriction) nor an addition takes effect.
    ASSERT_EQ(tokenTool("fault " + testKey().serial + " add SKF_WriteFile --code 0x0A000008"), 0);
    ASSERT_EQ(tokenTool("fault " + testKey().serial + " add SKF_DeleteFile --code 0x0A000008"), 0);
    EXPECT_NE(delListElement("alpha", list, mutex, WHITE_LIST_FILE), RESULT_OK);
    EXPECT_NE(addCert(subjectCn(leaf), list, mutex, WHITE_LIST_FILE), RESULT_OK);
    ASSERT_EQ(tokenTool("fault " + testKey().serial + " clear"), 0);
    EXPECT_EQ(fileText(WHITE_LIST_FILE), "alpha\n");
    EXPECT_EQ(list, (NameList{"alpha"}));
    EXPECT_EQ(certStore.whiteListLoad, RESULT_OK);
    EXPECT_EQ(verify(), ERR_NOT_IN_WHITE_LIST);

    // No administrator login can be made (its PIN archive is gone), so the
    // list cannot be read back either: it refuses until it is.
    {
        struct ArchivesRestorer {
            ~ArchivesRestorer() { EXPECT_NO_THROW(restorePinArchives()); }
        } restorer;
        removeFile(ADMIN_PIN_ARCHIVE);
        const ResultCode rv = delListElement("alpha", list, mutex, WHITE_LIST_FILE);
        EXPECT_NE(rv, RESULT_OK);
        EXPECT_EQ(fileText(WHITE_LIST_FILE), "alpha\n");
        EXPECT_EQ(certStore.whiteListLoad, rv);
        EXPECT_EQ(verify(), rv);
    }
    // The next change reads the list from the key first.
    EXPECT_EQ(addCert("beta", list, mutex, WHITE_LIST_FILE), RESULT_OK);
    EXPECT_EQ(list, (NameList{"alpha", "beta"}));
    EXPECT_EQ(verify(), ERR_NOT_IN_WHITE_LIST);
}

TEST_F(StoreTest, ListingsAndExports) {
    NameList list = {"one", "two"};
    std::string text;
    EXPECT_EQ(joinList(list, text), RESULT_OK);
    EXPECT_EQ(text, "one\ntwo");
    EXPECT_EQ(joinList({}, text), RESULT_OK);
    EXPECT_EQ(text, "");
    EXPECT_EQ(listCRL({{"C-CRL-a", {1}}}, text), RESULT_OK);
    EXPECT_EQ(text, "C-CRL-a\n");

    certStore.crlMap["C-CRL-a"] = {7, 8};
    certStore.trustedCertMap[TRUSTED_CA_FILE] = "pem";
    Bytes bytes;
    EXPECT_EQ(exportCRL("a", bytes), ERR_CRL_NOT_FOUND);
    EXPECT_EQ(exportCRL("C-CRL-a", bytes), RESULT_OK);
    EXPECT_EQ(bytes, (Bytes{7, 8}));
    EXPECT_EQ(exportTrustedCert(TRUSTED_CA_FILE, text), RESULT_OK);
    EXPECT_EQ(text, "pem");
    EXPECT_EQ(exportTrustedCert(DEVICE_ROOT_FILE, text), ERR_TRUSTED_CERT_NOT_FOUND);
    EXPECT_EQ(exportTrustedCert("", text), ERR_TRUSTED_CERT_NOT_FOUND);
}

TEST_F(StoreTest, SaveFileOfEmptyContentDeletesAndSucceeds) {
    ApplicationLoginScope login;
    ASSERT_EQ(ApplicationLoginScope::open(ROLE_ADMIN, testKey().application,
                                          ApplicationLoginScope::OnEnd::ClearState, login),
              RESULT_OK);
    EXPECT_EQ(saveFile("C-nothing", ""), RESULT_OK);
    EXPECT_EQ(saveFile("C-some", "x"), RESULT_OK);
    EXPECT_EQ(fileText("C-some"), "x");
    EXPECT_EQ(saveFile("C-some", ""), RESULT_OK);
    EXPECT_EQ(fileText("C-some"), "<missing>");
    // Names reach the key as they are; a name the key cannot hold is its refusal.
    EXPECT_EQ(saveFile("../C-some", "x"), RESULT_OK);
    EXPECT_EQ(saveFile(std::string(65, 'n'), "x"), static_cast<ResultCode>(SAR_NAMELENERR));
}

// The records of a save: one "has been saved" per save, whatever copies or
// marks the change keeps on the way; a failed delete of the old file is
// recorded with the key's code; a failed write answers 1.
TEST_F(StoreTest, RecordsOfASave) {
    ApplicationLoginScope login;
    ASSERT_EQ(ApplicationLoginScope::open(ROLE_ADMIN, testKey().application,
                                          ApplicationLoginScope::OnEnd::ClearState, login),
              RESULT_OK);
    struct Case {
        const char *what;
        std::function<ResultCode()> save;
        const char *file;
    };
    const std::vector<Case> cases = {
        {"a CRL", [] { return saveFile("C-CRL-x", "first"); }, "C-CRL-x"},
        {"a CRL again", [] { return saveFile("C-CRL-x", "second"); }, "C-CRL-x"},
        {"a list", [] { return saveList(WHITE_LIST_FILE, {"a"}); }, WHITE_LIST_FILE},
        {"a list again", [] { return saveList(WHITE_LIST_FILE, {"a", "b"}); }, WHITE_LIST_FILE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.save(), RESULT_OK);
        const std::string text = testing::internal::GetCapturedStdout();
        const std::string record = std::string("File ") + c.file + " has been saved";
        const size_t at = text.find(record);
        ASSERT_NE(at, std::string::npos) << text;
        EXPECT_EQ(text.find(" has been saved", at + record.size()), std::string::npos) << text;
    }
    // Changes whose old file must go first.
    const std::vector<Case> changes = {
        {"a CRL changed", [] { return saveFile("C-CRL-x", "other"); }, "C-CRL-x"},
        {"a list changed", [] { return saveList(WHITE_LIST_FILE, {"a", "b", "c"}); },
         WHITE_LIST_FILE},
    };
    for (const Case &c : changes) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(tokenTool("fault " + testKey().serial + " add SKF_DeleteFile --code 0x0A00002D"),
                  0);
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.save(), static_cast<ResultCode>(SAR_USER_NOT_LOGGED_IN));
        const std::string text = testing::internal::GetCapturedStdout();
        ASSERT_EQ(tokenTool("fault " + testKey().serial + " clear"), 0);
        EXPECT_NE(text.find(std::string("Failed to delete file ") + c.file + "."),
                  std::string::npos)
            << text;
    }
    ASSERT_EQ(tokenTool("fault " + testKey().serial + " add SKF_WriteFile --code 0x0A000008"), 0);
    EXPECT_EQ(saveFile("C-CRL-x", "third"), ERR_GENERIC);
    EXPECT_EQ(saveList(WHITE_LIST_FILE, {"c"}), ERR_GENERIC);
    ASSERT_EQ(tokenTool("fault " + testKey().serial + " clear"), 0);
    EXPECT_EQ(fileText(WHITE_LIST_FILE), "a\nb\n");
}

// A list saved after the last of its elements is deleted leaves no file; when
// that delete fails the failure is answered, as the old list would come back
// at the next reload.
TEST_F(StoreTest, AFailedDeleteOfTheLastElementIsReported) {
    provision();
    ASSERT_EQ(addCert("alpha", certStore.whiteList, certStore.whiteListMutex, WHITE_LIST_FILE),
              RESULT_OK);
    ASSERT_EQ(tokenTool("fault " + testKey().serial + " add SKF_DeleteFile --code 0x0A000008"), 0);
    EXPECT_EQ(
        delListElement("alpha", certStore.whiteList, certStore.whiteListMutex, WHITE_LIST_FILE),
        static_cast<ResultCode>(SAR_WRITEFILEERR));
    ASSERT_EQ(tokenTool("fault " + testKey().serial + " clear"), 0);
    EXPECT_EQ(fileText(WHITE_LIST_FILE), "alpha\n");
}

}  // namespace
