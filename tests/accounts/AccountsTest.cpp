#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>

#include "FileManager/FileRewrite.h"
#include "FileManager/ModuleFile.h"
#include "KeyFixture.h"
#include "RoleManager/AccountFile.h"
#include "RoleManager/Accounts.h"
#include "RoleManager/AdminLock.h"
#include "RoleManager/AdminStatus.h"
#include "RoleManager/ApplicationLoginScope.h"
#include "util/Constants.h"

namespace {

const std::string ADMIN = TEST_ADMIN_ACCOUNT;
const std::string ADMIN_PASSWORD = "Adm!n7Pw";
const std::string PASSWORD = "Us3r#Pwx";

// Starts every test from a module whose only account is the administrator,
// logged in as the administrator.
class AccountsTest : public ::testing::Test {
protected:
    void SetUp() override {
        app = moduleKey().application;
        ASSERT_NO_FATAL_FAILURE(eraseAccountFiles());
        forgetAdminLock();  // a fresh module, as a new process sees it
        ASSERT_EQ(addUser(ADMIN, ADMIN_PASSWORD, false, app), RESULT_OK);
        setAdminStatus(1);
        setCurrentUserName(ADMIN);
    }
    // The raw text of an account file, "absent" when there is none.
    std::string fileText(bool adminFile) {
        ApplicationLoginScope login;
        EXPECT_EQ(ApplicationLoginScope::open(ROLE_ADMIN, app,
                                              ApplicationLoginScope::OnEnd::ClearState, login),
                  RESULT_OK);
        std::vector<uint8_t> content;
        ResultCode rv = readRewrittenFile(adminFile ? ADMIN_SHADOW_FILE : USER_SHADOW_FILE, content,
                                          app, isWholeAccountText);
        if (rv == SAR_FILE_NOT_EXIST) return "absent";
        return std::string(content.begin(), content.end());
    }
    // Replaces the administrator's file with text, as another version left it.
    void writeAdminFile(const std::string &text) {
        ApplicationLoginScope login;
        ASSERT_EQ(ApplicationLoginScope::open(ROLE_ADMIN, app,
                                              ApplicationLoginScope::OnEnd::ClearState, login),
                  RESULT_OK);
        ASSERT_EQ(eraseModuleFile(ADMIN_SHADOW_FILE, app, isWholeAccountText), RESULT_OK);
        ASSERT_EQ(writeModuleFile(ADMIN_SHADOW_FILE, {text.begin(), text.end()}, RIGHTS_ADMIN,
                                  RIGHTS_ADMIN, app),
                  RESULT_OK);
    }
    uint32_t tries(const std::string &name) {
        uint32_t value = 99;
        EXPECT_EQ(getUserRetryCount(name, value, app), RESULT_OK);
        return value;
    }
    HAPPLICATION app = nullptr;
};

TEST_F(AccountsTest, AdministratorRecordGoesIntoItsOwnFile) {
    EXPECT_EQ(fileText(true), ADMIN + ":" + ADMIN_PASSWORD + ":5\n");
    EXPECT_EQ(fileText(false), "absent");
    UserInfo info;
    EXPECT_EQ(getUserInfoByName(ADMIN, info, app), 0);
    EXPECT_EQ(info.password, "********");
    std::string password;
    EXPECT_EQ(getUserPassword(ADMIN, password, app), 0);
    EXPECT_EQ(password, ADMIN_PASSWORD);
    EXPECT_EQ(getUserInfoByName("NOBODY", info, app), -1);
    EXPECT_EQ(getUserInfoByName(ADMIN, info, nullptr), -1);
}

TEST_F(AccountsTest, AddAndDeleteRules) {
    struct Case {
        const char *what;
        std::function<ResultCode()> call;
        ResultCode code;
    };
    const std::vector<Case> cases = {
        {"first user", [&] { return addUser("USER1", PASSWORD, true, app); }, RESULT_OK},
        {"same name again", [&] { return addUser("USER1", PASSWORD, true, app); }, ERR_USER_EXISTS},
        {"administrator's name", [&] { return addUser(ADMIN, PASSWORD, true, app); },
         ERR_ADMIN_NAME_GIVEN},
        {"weak password", [&] { return addUser("USER2", "password", true, app); }, SAR_FAIL},
        {"second user", [&] { return addUser("USER2", PASSWORD, true, app); }, RESULT_OK},
        {"third user", [&] { return addUser("USER3", PASSWORD, true, app); }, RESULT_OK},
        {"fourth user", [&] { return addUser("USER4", PASSWORD, true, app); }, ERR_USER_LIMIT},
        {"delete the administrator", [&] { return deleteUser(ADMIN, app); }, ERR_DELETE_ADMIN},
        {"delete nobody", [&] { return deleteUser("NOBODY", app); }, ERR_NO_SUCH_USER},
        {"delete the second", [&] { return deleteUser("USER2", app); }, RESULT_OK},
        {"fourth user after a delete", [&] { return addUser("USER4", PASSWORD, true, app); },
         RESULT_OK},
    };
    for (const Case &c : cases) EXPECT_EQ(c.call(), c.code) << c.what;
    EXPECT_EQ(fileText(false),
              "USER1:" + PASSWORD + ":5\nUSER3:" + PASSWORD + ":5\nUSER4:" + PASSWORD + ":5\n");

    setCurrentUserName("USER1");
    EXPECT_EQ(addUser("USER5", PASSWORD, true, app), ERR_NOT_ADMIN);
    EXPECT_EQ(deleteUser("USER3", app), ERR_NOT_ADMIN);
    setCurrentUserName(ADMIN);
    for (const char *name : {"USER1", "USER3", "USER4"}) EXPECT_EQ(deleteUser(name, app), RESULT_OK);
    EXPECT_EQ(fileText(false), "absent") << "the last delete leaves no file";
}

TEST_F(AccountsTest, WrongOldPasswordsCountDownToLocked) {
    ASSERT_EQ(addUser("USER1", PASSWORD, true, app), RESULT_OK);
    setCurrentUserName("USER1");
    for (uint32_t expected = 4;; --expected) {
        uint32_t left = 99;
        ASSERT_EQ(changePassword("USER1", "Wr0ng!pw", "N3w!pass", &left, app), ERR_GENERIC);
        EXPECT_EQ(left, expected);
        EXPECT_EQ(tries("USER1"), expected);
        if (expected == 0) break;
    }
    uint32_t left = 99;
    EXPECT_EQ(changePassword("USER1", PASSWORD, "N3w!pass", &left, app), ERR_USER_LOCKED)
        << "a locked account is refused even with the right password";
    EXPECT_EQ(left, 0u);

    setCurrentUserName(ADMIN);
    EXPECT_EQ(unlockUser("USER1", PASSWORD, app), ERR_PASSWORD_UNCHANGED);
    EXPECT_EQ(unlockUser("USER1", "N3w!pass", app), RESULT_OK);
    EXPECT_EQ(tries("USER1"), 5u);
    EXPECT_EQ(unlockUser(ADMIN, "N3w!pass", app), SAR_FAIL);

    setCurrentUserName("USER1");
    EXPECT_EQ(unlockUser("USER1", "An0ther!", app), ERR_NOT_ADMIN);
    EXPECT_EQ(changePassword("USER1", "N3w!pass", "An0ther!", &left, app), RESULT_OK);
    std::string stored;
    EXPECT_EQ(getUserPassword("USER1", stored, app), 0);
    EXPECT_EQ(stored, "An0ther!");
}

// A wrong old password whose try the key refuses to record still counts, and
// the account's password is compared again only once the key records it.
TEST_F(AccountsTest, AWrongOldPasswordCountsWhenTheKeyCannotRecordIt) {
    ASSERT_EQ(addUser("USER1", PASSWORD, true, app), RESULT_OK);
    setCurrentUserName("USER1");
    ASSERT_EQ(tokenTool("fault " + moduleKey().serial + " add SKF_WriteFile --code 0x0A000008"), 0);
    uint32_t left = 99;
    EXPECT_EQ(changePassword("USER1", "Wr0ng!pw", "N3w!pass", &left, app), ERR_GENERIC);
    EXPECT_EQ(left, 4u);
    EXPECT_EQ(tries("USER1"), 4u);
    EXPECT_EQ(changePassword("USER1", PASSWORD, "N3w!pass", &left, app), ERR_WRITE_ACCOUNTS);
    ASSERT_EQ(tokenTool("fault " + moduleKey().serial + " clear"), 0);
    EXPECT_EQ(tries("USER1"), 4u);
    EXPECT_EQ(changePassword("USER1", PASSWORD, "N3w!pass", &left, app), RESULT_OK);
    EXPECT_EQ(tries("USER1"), 5u);
}

TEST_F(AccountsTest, TriesAndTheAdministratorStatus) {
    ASSERT_EQ(decreaseRetryCount(ADMIN, app), RESULT_OK);
    EXPECT_EQ(tries(ADMIN), 4u);
    EXPECT_EQ(getAdminStatus(), 1);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(decreaseRetryCount(ADMIN, app), RESULT_OK);
    EXPECT_EQ(tries(ADMIN), 0u);
    EXPECT_EQ(getAdminStatus(), 0);
    EXPECT_EQ(resetRetryCount(ADMIN, app), RESULT_OK);
    EXPECT_EQ(tries(ADMIN), 5u);
    EXPECT_EQ(getAdminStatus(), 1);
    EXPECT_EQ(resetRetryCount("NOBODY", app), ERR_NO_SUCH_USER);
    EXPECT_EQ(decreaseRetryCount("NOBODY", app), ERR_NO_SUCH_USER);
    uint32_t value = 7;
    EXPECT_EQ(getUserRetryCount("NOBODY", value, app), ERR_NO_SUCH_USER);
}

// With less room left on the key than a copy of an account file, the changes
// that rewrite a file answer the key's refusal and keep the old records, with
// no copy left behind; the try counters still go down and back up.
TEST_F(AccountsTest, ChangesOnANearlyFullKey) {
    ASSERT_EQ(addUser("USER1", PASSWORD, true, app), RESULT_OK);
    ASSERT_EQ(addUser("USER2", PASSWORD, true, app), RESULT_OK);
    const std::string admin = fileText(true), users = fileText(false);
    struct PaddingRemoved {
        ~PaddingRemoved() { dropRoomPadding(moduleKey().serial); }
    } cleanUp;
    ASSERT_TRUE(leaveFreeRoom(moduleKey().device, moduleKey().serial, 16));
    struct Case {
        const char *what;
        std::function<ResultCode()> call;
        ResultCode code;
    };
    const std::vector<Case> cases = {
        {"add a user", [&] { return addUser("USER3", PASSWORD, true, app); }, SAR_NO_ROOM},
        {"delete a user", [&] { return deleteUser("USER1", app); }, SAR_NO_ROOM},
        {"unlock a user", [&] { return unlockUser("USER1", "N3w!pass", app); },
         ERR_WRITE_ACCOUNTS},
        {"change a user's password",
         [&] { return changePassword("USER2", PASSWORD, "N3w!pass", nullptr, app); },
         ERR_WRITE_ACCOUNTS},
        {"change the administrator's password",
         [&] { return changePassword(ADMIN, ADMIN_PASSWORD, "N3w!pass", nullptr, app); },
         ERR_WRITE_ACCOUNTS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), c.code);
        EXPECT_EQ(fileText(false), users);
        EXPECT_EQ(fileText(true), admin);
        for (const std::string &name : fileNames()) EXPECT_EQ(name.find('~'), std::string::npos);
    }
    for (const std::string &name : {std::string("USER1"), ADMIN}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(decreaseRetryCount(name, app), RESULT_OK);
        ASSERT_EQ(decreaseRetryCount(name, app), RESULT_OK);
        EXPECT_EQ(tries(name), 3u);
        ASSERT_EQ(resetRetryCount(name, app), RESULT_OK);
        EXPECT_EQ(tries(name), 5u);
    }
    EXPECT_EQ(fileText(false), users);
}

// A copy that a rewrite cut short at its last step left beside the whole file
// only takes room: the next read of the records removes it.
TEST_F(AccountsTest, ACopyLeftBesideTheWholeFileIsRemoved) {
    ASSERT_EQ(addUser("USER1", PASSWORD, true, app), RESULT_OK);
    const std::string copy = rewriteCopyName(USER_SHADOW_FILE);
    const std::string older = "OLDUSER:" + PASSWORD + ":5\n";
    {
        ApplicationLoginScope login;
        ASSERT_EQ(ApplicationLoginScope::open(ROLE_ADMIN, app,
                                              ApplicationLoginScope::OnEnd::ClearState, login),
                  RESULT_OK);
        ASSERT_EQ(writeModuleFile(copy, {older.begin(), older.end()}, RIGHTS_ADMIN, RIGHTS_ADMIN,
                                  app),
                  RESULT_OK);
    }
    EXPECT_EQ(tries("USER1"), 5u);
    const std::vector<std::string> files = fileNames();
    EXPECT_TRUE(std::find(files.begin(), files.end(), copy) == files.end());
    EXPECT_EQ(fileText(false), "USER1:" + PASSWORD + ":5\n");
}

TEST_F(AccountsTest, PasswordChangeRules) {
    ASSERT_EQ(addUser("USER1", PASSWORD, true, app), RESULT_OK);
    ASSERT_EQ(addUser("USER2", PASSWORD, true, app), RESULT_OK);
    struct Case {
        const char *what;
        std::string caller, name, oldPassword, newPassword;
        int adminStatus;
        ResultCode code;
    };
    const std::vector<Case> cases = {
        {"same password", "USER1", "USER1", PASSWORD, PASSWORD, 1, ERR_PASSWORD_UNCHANGED},
        {"weak password", "USER1", "USER1", PASSWORD, "weakweak", 1, ERR_PASSWORD_COMPLEXITY},
        {"another user's account", "USER2", "USER1", PASSWORD, "N3w!pass", 1, ERR_NOT_OWNER},
        // Refused before the old password is compared: no try of USER1 is spent.
        {"another user's account, wrong old password", "USER2", "USER1", "Wr0ng!pw", "N3w!pass", 1,
         ERR_NOT_OWNER},
        {"module not initialised", "USER1", "USER1", PASSWORD, "N3w!pass", -1, ERR_AUTH_FAILED},
        {"administrator's own change while locked", ADMIN, ADMIN, ADMIN_PASSWORD, "N3w!pass", 0,
         RESULT_OK},
        {"administrator changes a user's", ADMIN, "USER2", PASSWORD, "N3w!pass", 1, RESULT_OK},
        {"unknown account", ADMIN, "NOBODY", PASSWORD, "N3w!pass", 1, ERR_NO_SUCH_USER},
    };
    for (const Case &c : cases) {
        setCurrentUserName(c.caller);
        setAdminStatus(c.adminStatus);
        EXPECT_EQ(changePassword(c.name, c.oldPassword, c.newPassword, nullptr, app), c.code)
            << c.what;
    }
    setAdminStatus(1);
    // The administrator's status follows its record: a user's change waits
    // while the administrator is locked (until the lock ends, AdminLockTest).
    for (int i = 0; i < 5; ++i) ASSERT_EQ(decreaseRetryCount(ADMIN, app), RESULT_OK);
    setCurrentUserName("USER1");
    EXPECT_EQ(changePassword("USER1", PASSWORD, "N3w!pass", nullptr, app), ERR_AUTH_FAILED)
        << "administrator locked";
    ASSERT_EQ(resetRetryCount(ADMIN, app), RESULT_OK);
    EXPECT_EQ(tries("USER1"), 5u) << "no refused change spent a try of USER1";
    setCurrentUserName("USER2");
    EXPECT_EQ(updatePassword("USER1", "Y3t!more", app), ERR_NOT_OWNER);
}

// A new record's name may be anything the "name:password:tries" line can
// carry; what would split or cut the line is refused before a file is touched.
TEST_F(AccountsTest, NamesOfNewRecords) {
    struct Case {
        std::string name;
        bool storable;
    };
    const std::vector<Case> cases = {
        {"ops team", true},
        {"bob@site", true},
        {"../USERKEY02", true},
        {"a+b (1)", true},
        {std::string(64, 'U'), true},
        {"", false},
        {"evil:x:5", false},
        {"evil\nUSER1", false},
        {std::string("USER1\0x", 7), false},
        {std::string(65, 'U'), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.name));
        const std::string adminBefore = fileText(true), usersBefore = fileText(false);
        if (!c.storable) {
            EXPECT_EQ(addUser(c.name, PASSWORD, true, app), ERR_BAD_PARAM);
            EXPECT_EQ(addUser(c.name, PASSWORD, false, app), ERR_BAD_PARAM);
            EXPECT_EQ(fileText(true), adminBefore);
            EXPECT_EQ(fileText(false), usersBefore);
            continue;
        }
        ASSERT_EQ(addUser(c.name, PASSWORD, true, app), RESULT_OK);
        EXPECT_EQ(fileText(false), c.name + ":" + PASSWORD + ":5\n");
        EXPECT_EQ(tries(c.name), 5u);
        EXPECT_EQ(deleteUser(c.name, app), RESULT_OK);
        EXPECT_EQ(fileText(false), "absent");
    }
}

// Records another installation wrote under names this one would not create
// are found by every lookup, unlocked and deleted like any other, and a
// delete frees their place under the three-record limit.
TEST_F(AccountsTest, RecordsWrittenElsewhereStayManageable) {
    const std::string foreign =
        "ops team:" + PASSWORD + ":0\nbob@site:" + PASSWORD + ":5\nx~y z:" + PASSWORD + ":2\n";
    {
        ApplicationLoginScope login;
        ASSERT_EQ(ApplicationLoginScope::open(ROLE_ADMIN, app,
                                              ApplicationLoginScope::OnEnd::ClearState, login),
                  RESULT_OK);
        ASSERT_EQ(writeModuleFile(USER_SHADOW_FILE, {foreign.begin(), foreign.end()}, RIGHTS_ADMIN,
                                  RIGHTS_ADMIN, app),
                  RESULT_OK);
    }
    EXPECT_EQ(addUser("USER4", PASSWORD, true, app), ERR_USER_LIMIT);
    EXPECT_EQ(tries("ops team"), 0u);
    EXPECT_EQ(tries("x~y z"), 2u);
    EXPECT_EQ(unlockUser("ops team", "N3w!pass", app), RESULT_OK);
    EXPECT_EQ(tries("ops team"), 5u);
    EXPECT_EQ(resetRetryCount("x~y z", app), RESULT_OK);
    EXPECT_EQ(tries("x~y z"), 5u);
    setCurrentUserName("bob@site");
    EXPECT_EQ(changePassword("bob@site", PASSWORD, "N3w!pass", nullptr, app), RESULT_OK);
    setCurrentUserName(ADMIN);
    EXPECT_EQ(deleteUser("bob@site", app), RESULT_OK);
    EXPECT_EQ(addUser("USER4", PASSWORD, true, app), RESULT_OK);
    EXPECT_EQ(fileText(false),
              "ops team:N3w!pass:5\nx~y z:" + PASSWORD + ":5\nUSER4:" + PASSWORD + ":5\n");

    // Names no record can hold are looked up like any other and found nowhere.
    for (const std::string &name :
         {std::string("evil:x"), std::string("a\nb"), std::string("ops\0team", 8), std::string()}) {
        SCOPED_TRACE(testing::PrintToString(name));
        EXPECT_EQ(deleteUser(name, app), ERR_NO_SUCH_USER);
        EXPECT_EQ(unlockUser(name, "N3w!pass", app), ERR_NO_SUCH_USER);
        EXPECT_EQ(decreaseRetryCount(name, app), ERR_NO_SUCH_USER);
        UserInfo info;
        EXPECT_EQ(getUserInfoByName(name, info, app), -1);
    }
}

TEST_F(AccountsTest, NullApplication) {
    EXPECT_EQ(addUser("USER1", PASSWORD, true, nullptr), ERR_NO_APPLICATION);
    EXPECT_EQ(deleteUser("USER1", nullptr), ERR_NO_APPLICATION);
    EXPECT_EQ(changePassword(ADMIN, ADMIN_PASSWORD, "N3w!pass", nullptr, nullptr),
              ERR_NO_APPLICATION);
    std::string password = "kept";
    EXPECT_EQ(getUserPassword(ADMIN, password, nullptr), -1);
    EXPECT_EQ(password, "kept");
}

}  // namespace

namespace {

// Clocks of the administrator's lock that move only when told to.
std::atomic<int64_t> fakeWall{0};
std::atomic<int64_t> fakeSteady{0};
int64_t fakeWallSeconds() { return fakeWall.load(); }
int64_t fakeSteadyNs() { return fakeSteady.load(); }
constexpr int64_t NS = 1000000000LL;
constexpr int64_t LOCK = ADMIN_LOCK_DEFAULT_SECONDS;

class AdminLockTest : public AccountsTest {
protected:
    void SetUp() override {
        unsetenv("QELM_ADMIN_LOCK_SECONDS");
        fakeWall = 1766040000;
        fakeSteady = 5000 * NS;
        setAdminLockClocks(&fakeWallSeconds, &fakeSteadyNs);
        AccountsTest::SetUp();
    }
    void TearDown() override { setAdminLockClocks(nullptr, nullptr); }
    void pass(int64_t seconds) {
        fakeWall += seconds;
        fakeSteady += seconds * NS;
    }
    // What a restart leaves: no lock known to the process, the status read from the key.
    void restart() {
        forgetAdminLock();
        setAdminStatus(0);
    }
    void lockAdmin() {
        for (int i = 0; i < 5; ++i) ASSERT_EQ(decreaseRetryCount(ADMIN, app), RESULT_OK);
    }
};

TEST(AdminLockSeconds, EnvironmentShortensTheLockOnly) {
    struct Case {
        const char *value;  // null: unset
        uint32_t seconds;
    } cases[] = {
        {nullptr, 900}, {"2", 2}, {"900", 900}, {"901", 900}, {"0", 900},
        {"-5", 900},    {"5s", 900}, {"", 900}, {"99999999999999999999", 900},
    };
    for (const Case &c : cases) {
        if (c.value == nullptr) {
            unsetenv("QELM_ADMIN_LOCK_SECONDS");
        } else {
            setenv("QELM_ADMIN_LOCK_SECONDS", c.value, 1);
        }
        EXPECT_EQ(adminLockSeconds(), c.seconds) << (c.value ? c.value : "unset");
    }
    unsetenv("QELM_ADMIN_LOCK_SECONDS");
}

// The last try starts the lock and the key holds its start; the old form of a
// locked record (no start) still loads.
TEST_F(AdminLockTest, LockStartIsKeptWithTheRecord) {
    ASSERT_NO_FATAL_FAILURE(lockAdmin());
    const std::string locked = ADMIN + ":" + ADMIN_PASSWORD + ":0/1766040000\n";
    EXPECT_EQ(fileText(true), locked);
    EXPECT_EQ(getAdminStatus(), 0);
    UserInfo info;
    ASSERT_EQ(getUserInfoByNameWithPsd(ADMIN, info, app), 0);
    EXPECT_EQ(info.tries, 0u);
    EXPECT_EQ(info.lockedSince, 1766040000u);
    EXPECT_EQ(info.password, ADMIN_PASSWORD);
    // A further wrong try moves neither the count nor the start.
    pass(10);
    ASSERT_EQ(decreaseRetryCount(ADMIN, app), RESULT_OK);
    EXPECT_EQ(fileText(true), locked);
    // Given back, the record has its old form again.
    ASSERT_EQ(resetRetryCount(ADMIN, app), RESULT_OK);
    EXPECT_EQ(fileText(true), ADMIN + ":" + ADMIN_PASSWORD + ":5\n");

    struct Text {
        const char *text;
        bool whole;
    } texts[] = {
        {"A:p:0\n", true},         {"A:p:0/1766040000\n", true}, {"A:p:5/1\n", true},
        {"A:p:0/\n", false},       {"A:p:0/x\n", false},         {"A:p:0/1/2\n", false},
        {"A:p:/1766040000\n", false}, {"A:p/x:0/17\n", true},
    };
    for (const Text &t : texts) {
        const std::string text = t.text;
        EXPECT_EQ(isWholeAccountText({text.begin(), text.end()}), t.whole) << t.text;
    }
}

// Nobody can unlock the administrator: its lock ends by itself after its
// time, also for the users' password changes that wait for it; a user's lock
// does not.
TEST_F(AdminLockTest, LockEndsByItselfAfterItsTime) {
    ASSERT_EQ(addUser("USER1", PASSWORD, true, app), RESULT_OK);
    setCurrentUserName("USER1");
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(changePassword("USER1", "Wr0ng!pw", "N3w!pass", nullptr, app), ERR_GENERIC);
    }
    ASSERT_NO_FATAL_FAILURE(lockAdmin());
    EXPECT_EQ(liftAdminLockIfOver(app), ERR_USER_LOCKED);
    EXPECT_EQ(changePassword("USER1", PASSWORD, "N3w!pass", nullptr, app), ERR_AUTH_FAILED);

    pass(LOCK - 1);
    EXPECT_EQ(liftAdminLockIfOver(app), ERR_USER_LOCKED);
    EXPECT_EQ(tries(ADMIN), 0u);
    pass(1);
    // A user's password change finds the lock over and ends it.
    uint32_t left = 99;
    EXPECT_EQ(changePassword("USER1", PASSWORD, "N3w!pass", &left, app), ERR_USER_LOCKED);
    EXPECT_EQ(left, 0u) << "the user's own lock stays";
    EXPECT_EQ(tries(ADMIN), 5u);
    EXPECT_EQ(getAdminStatus(), 1);
    EXPECT_EQ(fileText(true), ADMIN + ":" + ADMIN_PASSWORD + ":5\n");

    // The administrator's own password change spends its tries too; the next
    // run of five locks it again for the same time.
    setCurrentUserName(ADMIN);
    for (uint32_t expected = 4;; --expected) {
        ASSERT_EQ(changePassword(ADMIN, "Wr0ng!pw", "N3w!pass", &left, app), ERR_GENERIC);
        EXPECT_EQ(left, expected);
        if (expected == 0) break;
    }
    EXPECT_EQ(changePassword(ADMIN, ADMIN_PASSWORD, "N3w!pass", &left, app), ERR_USER_LOCKED);
    pass(LOCK);
    EXPECT_EQ(changePassword(ADMIN, ADMIN_PASSWORD, "N3w!pass", &left, app), RESULT_OK);
    EXPECT_EQ(left, 5u);
}

// Across a restart the lock keeps the time it had left by the wall clock;
// when the wall clock cannot tell (it stands before the lock's start, or the
// key holds no start) the lock runs its whole time from the restart, and
// never longer.
TEST_F(AdminLockTest, RestartKeepsTheLockWithinItsBound) {
    struct Case {
        const char *what;
        int64_t wallShift;  // the wall clock's move between the lock and the restart
        bool startOnKey;
        int64_t left;  // seconds the lock holds after the restart
    } cases[] = {
        {"restart mid-lock", 600, true, LOCK - 600},
        {"restart at once", 0, true, LOCK},
        {"restart after the lock's time", LOCK + 60, true, 0},
        {"wall clock set back before the lock", -3600, true, LOCK},
        {"key written by the previous version", 600, false, LOCK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(resetRetryCount(ADMIN, app), RESULT_OK);
        ASSERT_NO_FATAL_FAILURE(lockAdmin());
        if (!c.startOnKey) {
            ASSERT_NO_FATAL_FAILURE(writeAdminFile(ADMIN + ":" + ADMIN_PASSWORD + ":0\n"));
        }
        fakeWall += c.wallShift;
        fakeSteady += 7 * NS;  // a new boot's steady clock has nothing to do with the old one
        restart();
        if (c.left > 0) {
            EXPECT_EQ(liftAdminLockIfOver(app), ERR_USER_LOCKED);
            fakeSteady += (c.left - 1) * NS;
            fakeWall -= 100000;  // the wall clock may do anything meanwhile
            EXPECT_EQ(liftAdminLockIfOver(app), ERR_USER_LOCKED);
            EXPECT_EQ(getAdminStatus(), 0);
            fakeSteady += NS;
        }
        EXPECT_EQ(liftAdminLockIfOver(app), RESULT_OK);
        EXPECT_EQ(tries(ADMIN), 5u);
        EXPECT_EQ(getAdminStatus(), 1);
    }
}

// On a key too full to rewrite the administrator's file, the count still
// goes down and back up by the one byte written in place: the lock holds its
// whole time in this process, and ends after it.
TEST_F(AdminLockTest, LockOnANearlyFullKey) {
    const std::string record = ADMIN + ":" + ADMIN_PASSWORD + ":";
    ASSERT_NO_FATAL_FAILURE(lockAdmin());
    const std::string firstStart = std::to_string(fakeWall.load());
    struct PaddingRemoved {
        ~PaddingRemoved() { dropRoomPadding(moduleKey().serial); }
    } cleanUp;
    ASSERT_TRUE(leaveFreeRoom(moduleKey().device, moduleKey().serial, 16));

    pass(LOCK);
    EXPECT_EQ(liftAdminLockIfOver(app), RESULT_OK);
    EXPECT_EQ(tries(ADMIN), 5u);
    EXPECT_EQ(fileText(true), record + "5/" + firstStart + "\n") << "no room to drop the start";

    ASSERT_NO_FATAL_FAILURE(lockAdmin());
    EXPECT_EQ(fileText(true), record + "0/" + firstStart + "\n") << "no room for the new start";
    EXPECT_EQ(getAdminStatus(), 0);
    pass(LOCK - 1);
    EXPECT_EQ(liftAdminLockIfOver(app), ERR_USER_LOCKED);
    pass(1);
    EXPECT_EQ(liftAdminLockIfOver(app), RESULT_OK);
    EXPECT_EQ(tries(ADMIN), 5u);
}

}  // namespace
