/*
 * Tests the role names, the stored administrator status, the PIN archives on the key and the PIN
 * verification built on them. The tests share one token with the PINs recorded by the fixture, so
 * those that replace an archive or lock a PIN restore it before they end. Writing an archive needs
 * an administrator login; reading it back does not. Faults, locks and remaining tries are set from
 * outside through the token tool.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "FileManager/ModuleFile.h"
#include "KeyFixture.h"
#include "RoleManager/AdminStatus.h"
#include "RoleManager/PinArchive.h"
#include "RoleManager/PinVerify.h"
#include "RoleManager/Role.h"

namespace {

std::vector<uint8_t> bytes(const std::string &text) { return {text.begin(), text.end()}; }

std::vector<uint8_t> sm3(const std::vector<uint8_t> &data) {
    std::vector<uint8_t> digest(32);
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sm3(), nullptr);
    return digest;
}

TEST(Roles, NamesAndArchives) {
    struct Case {
        ROLETYPE role;
        const char *name;
        const char *archive;
    };
    // The value 2 and ROLE_NONE stand for roles without an archive: both give the name UNKNOWN and
    // an empty archive name.
    for (const Case &c : {Case{ROLE_ADMIN, "admin", "AdminPINCodeArchive"},
                          Case{ROLE_USER, "user", "UserPINCodeArchive"},
                          Case{static_cast<ROLETYPE>(2), "UNKNOWN", ""},
                          Case{ROLE_NONE, "UNKNOWN", ""}}) {
        EXPECT_STREQ(getRoleName(c.role), c.name);
        EXPECT_EQ(getPinArchiveName(c.role), c.archive);
    }
}

TEST(AdminStatus, StoresTheSign) {
    // Just the sign is kept: 5 is read back as 1 and -7 as -1, while 0 stays 0.
    for (auto [in, out] : {std::pair{5, 1}, {-7, -1}, {0, 0}, {1, 1}, {-1, -1}}) {
        setAdminStatus(in);
        EXPECT_EQ(getAdminStatus(), out) << in;
    }
}

TEST(PinArchive, RoundTripsThroughTheKey) {
    HAPPLICATION app = moduleKey().application;
    // The fixture recorded both PINs through recordPinCode.
    for (auto [role, pin] : {std::pair{ROLE_ADMIN, TEST_ADMIN_PIN}, {ROLE_USER, TEST_USER_PIN}}) {
        std::vector<uint8_t> raw;
        ASSERT_EQ(rawRead(getPinArchiveName(role), raw), SAR_OK);
        EXPECT_EQ(raw.size(), 16u);
        EXPECT_NE(raw, bytes(pin)) << "the archive does not hold the PIN as typed";
        // The old content must be replaced, not extended, so the vector starts with three bytes
        // that do not belong to the PIN.
        std::vector<uint8_t> back = {1, 2, 3};
        ASSERT_EQ(getPinCode(role, back, app), RESULT_OK);
        EXPECT_EQ(back, bytes(pin));
    }
    FILEATTRIBUTE info{};
    ASSERT_EQ(SKF_GetFileInfo(app, reinterpret_cast<LPSTR>(const_cast<char *>("AdminPINCodeArchive")),
                              &info),
              SAR_OK);
    // Anyone may read the archive, so getPinCode works without a login, while replacing it takes
    // the administrator.
    EXPECT_EQ(info.ReadRights, RIGHTS_ANYONE);
    EXPECT_EQ(info.WriteRights, RIGHTS_ADMIN);

    // A marker byte shows that a refused role leaves the output alone. A missing application has
    // its own code, distinct from the SAR_FAIL of an unknown role.
    std::vector<uint8_t> untouched = {7};
    EXPECT_EQ(getPinCode(static_cast<ROLETYPE>(2), untouched, app), SAR_FAIL);
    EXPECT_EQ(untouched, std::vector<uint8_t>{7});
    EXPECT_EQ(getPinCode(ROLE_ADMIN, untouched, nullptr), ERR_NO_APPLICATION);
}

TEST(PinArchive, RecordingReplacesAnExistingArchive) {
    HAPPLICATION app = moduleKey().application;
    // The other tests read the fixture's archive: it is written back at the end.
    struct ArchiveRestorer {
        HAPPLICATION app;
        // As a destructor this also runs when an ASSERT ends the test early. It logs in again
        // because the test clears the login half-way, and it clears the state afterwards so that
        // no login leaks into the next test.
        ~ArchiveRestorer() {
            EXPECT_EQ(rawVerify(ADMIN_TYPE, TEST_ADMIN_PIN), SAR_OK);
            EXPECT_EQ(recordPinCode(ROLE_USER, TEST_USER_PIN, app), RESULT_OK);
            SKF_ClearSecureState(app);
        }
    } restorer{app};
    ASSERT_EQ(rawVerify(ADMIN_TYPE, TEST_ADMIN_PIN), SAR_OK);
    ASSERT_EQ(recordPinCode(ROLE_USER, "0123456789abcdeZ", app), RESULT_OK);
    std::vector<uint8_t> pin;
    ASSERT_EQ(getPinCode(ROLE_USER, pin, app), RESULT_OK);
    EXPECT_EQ(pin, bytes("0123456789abcdeZ"));
    SKF_ClearSecureState(app);
    // Without the administrator login the archive cannot be written: result 1.
    EXPECT_EQ(recordPinCode(ROLE_USER, "ZZZZ456789abcdeZ", app), ERR_GENERIC);
    // The refused write must not have touched the old archive, so the earlier PIN is still there.
    // The read also succeeds with the login cleared.
    ASSERT_EQ(getPinCode(ROLE_USER, pin, app), RESULT_OK);
    EXPECT_EQ(pin, bytes("0123456789abcdeZ"));
}

// The records and codes of the archive writes and reads: a failed delete of
// the old archive is its own record with the key's code, a failed write is
// result 1, a missing archive is logged as the key's failed read, and a
// successful write says once that the archive was saved.
TEST(PinArchive, RecordsOfWritesAndReads) {
    HAPPLICATION app = moduleKey().application;
    const std::string serial = moduleKey().serial;
    // This login carries the whole test: the writes in the loop, the deletion after it and the
    // final restore depend on it.
    ASSERT_EQ(rawVerify(ADMIN_TYPE, TEST_ADMIN_PIN), SAR_OK);
    struct Case {
        const char *rule;  // nullptr: no fault
        ResultCode code;
        const char *record;
    };
    // The case without a fault comes last on purpose: it leaves an archive behind, which the
    // SKF_DeleteFile after the loop needs in order to return SAR_OK.
    const std::vector<Case> cases = {
        {"SKF_DeleteFile --code 0x0A00002D", SAR_USER_NOT_LOGGED_IN, "Failed to delete PIN file."},
        {"SKF_WriteFile --code 0x0A000008", ERR_GENERIC, "Failed to record encrypted PIN code."},
        {nullptr, RESULT_OK, "File UserPINCodeArchive has been saved"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.record);
        if (c.rule != nullptr) {
            ASSERT_EQ(tokenTool("fault " + serial + " add " + c.rule), 0);
        }
        StdoutCapture out;
        // Another PIN: the archive's content changes, as it does at provisioning.
        EXPECT_EQ(recordPinCode(ROLE_USER, "N3wUserPinXyzabc", app), c.code);
        const std::string &text = out.text();
        // Cleared in each pass before the checks, so that a fault rule cannot reach the next case.
        ASSERT_EQ(tokenTool("fault " + serial + " clear"), 0);
        const size_t at = text.find(c.record);
        EXPECT_NE(at, std::string::npos) << text;
        // Searching from at + 1 finds a second copy of the record. If the first search failed, at
        // is npos and at + 1 wraps to 0, so this search finds nothing either and just the check
        // above fails.
        EXPECT_EQ(text.find(c.record, at + 1), std::string::npos) << "once: " << text;
    }
    // Deletes through the SKF call directly, so that the read below meets a missing file.
    ASSERT_EQ(SKF_DeleteFile(app, reinterpret_cast<LPSTR>(const_cast<char *>("UserPINCodeArchive"))),
              SAR_OK);
    {
        StdoutCapture out;
        std::vector<uint8_t> pin;
        // The key's own code is passed on unchanged, and the same value appears in both log
        // records.
        EXPECT_EQ(getPinCode(ROLE_USER, pin, app), static_cast<ResultCode>(SAR_FILE_NOT_EXIST));
        EXPECT_NE(out.text().find("SKF_GetFileInfo Error, rv=0x0a000031, file name is: "
                                  "UserPINCodeArchive"),
                  std::string::npos)
            << out.text();
        EXPECT_NE(out.text().find("Failure to get the user PIN code, rv=0x0a000031."),
                  std::string::npos);
    }
    // Puts the fixture's PIN back for the tests that follow, while the administrator login is
    // still open.
    EXPECT_EQ(recordPinCode(ROLE_USER, TEST_USER_PIN, app), RESULT_OK);
    SKF_ClearSecureState(app);
}

TEST(VerifyPin, PlainPerRole) {
    HAPPLICATION app = moduleKey().application;
    struct Case {
        ROLETYPE role;
        std::string pin;
        ResultCode code;
    };
    // The third row spends one of the user's tries, which the count below relies on. The last row
    // has a zero byte in the middle of the PIN and must be refused as a bad parameter, not cut
    // short at the zero.
    const std::vector<Case> cases = {
        {ROLE_ADMIN, TEST_ADMIN_PIN, RESULT_OK},
        {ROLE_USER, TEST_USER_PIN, RESULT_OK},
        {ROLE_USER, TEST_ADMIN_PIN, SAR_PIN_INCORRECT},
        {ROLE_ADMIN, std::string(TEST_ADMIN_PIN).substr(0, 8) + std::string(1, '\0') + "bcdefgh",
         SAR_INVALIDPARAMERR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pin);
        EXPECT_EQ(verifyPIN(c.role, bytes(c.pin), app, false, {}, nullptr), c.code);
    }
    ULONG tries = 0;
    // Second wrong user PIN in a row after the one in the table, so 5 - 2 = 3 tries are left.
    // Adding or moving a user row above changes this number.
    EXPECT_EQ(verifyPIN(ROLE_USER, bytes("WrongPin12345678"), app, false, {}, &tries),
              SAR_PIN_INCORRECT);
    EXPECT_EQ(tries, 3u) << "two wrong tries of five";
    EXPECT_EQ(verifyPIN(ROLE_ADMIN, bytes(TEST_ADMIN_PIN), nullptr, false, {}, nullptr),
              ERR_NO_APPLICATION);
}

TEST(VerifyPin, LockedPin) {
    HAPPLICATION app = moduleKey().application;
    // With no tries left even the correct PIN is answered with SAR_PIN_LOCKED. The unlock below is
    // fatal on failure, and the last check proves that the PIN works again.
    ASSERT_EQ(tokenTool("pin " + moduleKey().serial + " QELMWorkspace user --remaining 0"), 0);
    EXPECT_EQ(verifyPIN(ROLE_USER, bytes(TEST_USER_PIN), app, false, {}, nullptr), SAR_PIN_LOCKED);
    ASSERT_EQ(tokenTool("pin " + moduleKey().serial + " QELMWorkspace user --unlock"), 0);
    EXPECT_EQ(verifyPIN(ROLE_USER, bytes(TEST_USER_PIN), app, false, {}, nullptr), RESULT_OK);
}

TEST(VerifyPin, HashedAgainstTheArchivedPin) {
    HAPPLICATION app = moduleKey().application;
    // The administrator PIN is locked below; the other tests need it open.
    struct Unlocker {
        // Declared before the PIN is locked, so the unlocking also happens when an ASSERT leaves
        // the test early.
        ~Unlocker() {
            EXPECT_EQ(tokenTool("pin " + moduleKey().serial + " QELMWorkspace admin --unlock"), 0);
        }
    } unlocker;
    const std::vector<uint8_t> salt = bytes("0123456789abcdef");
    // The expected value is the SM3 digest of the salt followed by the PIN, in that order.
    std::vector<uint8_t> input = salt;
    for (char c : std::string(TEST_ADMIN_PIN)) input.push_back(static_cast<uint8_t>(c));
    const std::vector<uint8_t> good = sm3(input);
    std::vector<uint8_t> bad = good;
    // Flipping one bit of the last byte shows that the comparison covers the digest to its end.
    bad[31] ^= 1;

    EXPECT_EQ(verifyPIN(ROLE_ADMIN, good, app, true, salt, nullptr), RESULT_OK);
    EXPECT_EQ(verifyPIN(ROLE_ADMIN, bad, app, true, salt, nullptr), SAR_FAIL);
    // The first 16 bytes are correct, but a matching prefix must not be accepted in place of the
    // full 32 bytes.
    EXPECT_EQ(verifyPIN(ROLE_ADMIN, std::vector<uint8_t>(good.begin(), good.begin() + 16), app,
                        true, salt, nullptr),
              SAR_FAIL);
    ASSERT_EQ(tokenTool("pin " + moduleKey().serial + " QELMWorkspace admin --remaining 0"), 0);
    // An empty salt is refused before the key is asked (the locked PIN would answer otherwise).
    EXPECT_EQ(verifyPIN(ROLE_ADMIN, good, app, true, {}, nullptr), SAR_FAIL);
    // The digest and salt are right here, so the answer shows that hashed verification also
    // respects the lock on the key.
    EXPECT_EQ(verifyPIN(ROLE_ADMIN, good, app, true, salt, nullptr), SAR_PIN_LOCKED);
}

}  // namespace
