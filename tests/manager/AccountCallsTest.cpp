// Accounts through the management service: adding, deleting, the account
// limit, unlocking, and the rules of a password change, as the administrator
// and as a user.
#include <string>
#include <vector>

#include "ManagerFixture.h"
#include "util/ResultCode.h"

namespace {

const char *const OTHER_PASSWORD = "Zk5^tY7(qM2)";
const char *const WRONG_PASSWORD = "Wr0ng#Passw0rd";
const char *const THIRD_PASSWORD = "Tq8@vB3!xR6%";

using AccountCallsTest = ManagerTest;

TEST_F(AccountCallsTest, AddUserCodes) {
    struct Case {
        const char *what;
        std::string name;
        std::string password;
        uint32_t expected;
    };
    const std::vector<Case> cases = {
        {"new account", USER_NAME, USER_PASSWORD, 0},
        {"same name again", USER_NAME, OTHER_PASSWORD, ERR_USER_EXISTS},
        {"the administrator's name", ADMIN_NAME, USER_PASSWORD, ERR_ADMIN_NAME_GIVEN},
        // An account name is no file name: only what splits or cuts a record is refused.
        {"name with a path and a blank", "../USER KEY", USER_PASSWORD, 0},
        {"name with a record separator", "USER:KEY", USER_PASSWORD, ERR_BAD_PARAM},
        {"empty name", "", USER_PASSWORD, ERR_BAD_PARAM},
        {"name too long", std::string(65, 'A'), USER_PASSWORD, ERR_BAD_PARAM},
        {"name longer than any account file", std::string(4097, 'A'), USER_PASSWORD, ERR_BAD_PARAM},
        {"weak password", "USERKEY000000002", "abcdefgh", SAR_FAIL},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(addUser(caller_, c.name, c.password), c.expected) << c.what;
    }
    // Only the two accepted made an account, and they are managed like any other.
    EXPECT_EQ(deleteUser(caller_, "USERKEY000000002"), ERR_NO_SUCH_USER);
    EXPECT_EQ(deleteUser(caller_, "../USER KEY"), 0u);
    caller_ = switchTo(USER_NAME, USER_PASSWORD);
}

TEST_F(AccountCallsTest, PasswordNotWrappedWithTheSessionKeyAddsNothing) {
    AddUserReq request;
    request.set_sid(caller_.session.sid);
    request.set_token(caller_.token);
    request.set_newusername(USER_NAME);
    // Encrypted under another key: the padding check fails.
    Caller stranger = caller_;
    stranger.sessionKey.assign(16, 0x5A);
    *request.mutable_blob() = wrapped(stranger, USER_PASSWORD);
    Ack reply;
    grpc::ClientContext context;
    ASSERT_TRUE(manager_->AddUser(&context, request, &reply).ok());
    EXPECT_NE(reply.ret(), 0u);
    EXPECT_GE(reply.ret(), 0x0A000000u) << std::hex << reply.ret();

    // A blob far longer than any password is refused before it is decrypted.
    request.mutable_blob()->Clear();
    for (int i = 0; i < 64 * 1024; ++i) request.mutable_blob()->Add(0);
    grpc::ClientContext second;
    ASSERT_TRUE(manager_->AddUser(&second, request, &reply).ok());
    EXPECT_NE(reply.ret(), 0u);

    EXPECT_EQ(deleteUser(caller_, USER_NAME), ERR_NO_SUCH_USER);
}

TEST_F(AccountCallsTest, UserFileHoldsThreeAccountsAndDeleteFreesARecord) {
    const std::vector<std::string> names = {"USERKEY000000001", "USERKEY000000002",
                                            "USERKEY000000003"};
    for (const std::string &name : names) ASSERT_EQ(addUser(caller_, name, USER_PASSWORD), 0u);
    EXPECT_EQ(addUser(caller_, "USERKEY000000004", USER_PASSWORD), ERR_USER_LIMIT);

    EXPECT_EQ(deleteUser(caller_, names[1]), 0u);
    EXPECT_EQ(deleteUser(caller_, names[1]), ERR_NO_SUCH_USER);
    EXPECT_EQ(deleteUser(caller_, ADMIN_NAME), ERR_DELETE_ADMIN);
    EXPECT_EQ(deleteUser(caller_, "a/b"), ERR_NO_SUCH_USER);
    EXPECT_EQ(deleteUser(caller_, std::string(4097, 'a')), ERR_BAD_PARAM);
    EXPECT_EQ(addUser(caller_, "USERKEY000000004", USER_PASSWORD), 0u);

    // The deleted account no longer logs in; the others do.
    endCaller();
    OpenedSession session = openSession();
    EXPECT_NE(login(session, names[1], USER_PASSWORD, true).ret, 0u);
    closeSession(session, "");
    caller_ = switchTo("USERKEY000000004", USER_PASSWORD);
}

TEST_F(AccountCallsTest, UnlockGivesALockedUserANewPassword) {
    ASSERT_EQ(addUser(caller_, USER_NAME, USER_PASSWORD), 0u);
    endCaller();
    for (int i = 0; i < 5; ++i) {
        OpenedSession session = openSession();
        EXPECT_NE(login(session, USER_NAME, WRONG_PASSWORD, true).ret, 0u);
        closeSession(session, "");
    }
    OpenedSession locked = openSession();
    EXPECT_EQ(login(locked, USER_NAME, USER_PASSWORD, true).ret, ERR_USER_LOCKED);
    closeSession(locked, "");

    caller_ = switchTo(ADMIN_NAME, ADMIN_PASSWORD);
    EXPECT_EQ(unlockUser(caller_, ADMIN_NAME, OTHER_PASSWORD), SAR_FAIL);
    EXPECT_EQ(unlockUser(caller_, "NOSUCHUSER000001", OTHER_PASSWORD), ERR_NO_SUCH_USER);
    EXPECT_EQ(unlockUser(caller_, USER_NAME, "short"), ERR_PASSWORD_COMPLEXITY);
    EXPECT_EQ(unlockUser(caller_, USER_NAME, OTHER_PASSWORD), 0u);

    caller_ = switchTo(USER_NAME, OTHER_PASSWORD);
    // The new password is not written to the audit trail.
    EXPECT_EQ(auditTrailText().find(OTHER_PASSWORD), std::string::npos);
    EXPECT_NE(auditTrailText().find("unlock user success."), std::string::npos);
}

TEST_F(AccountCallsTest, PasswordChangeRules) {
    ASSERT_EQ(addUser(caller_, USER_NAME, USER_PASSWORD), 0u);
    ASSERT_EQ(addUser(caller_, "USERKEY000000002", USER_PASSWORD), 0u);
    caller_ = switchTo(USER_NAME, USER_PASSWORD);
    struct Case {
        const char *what;
        std::string name;
        std::string oldPassword;
        std::string newPassword;
        uint32_t expected;
        uint32_t retryCount;
    };
    const std::vector<Case> cases = {
        {"wrong old password", USER_NAME, WRONG_PASSWORD, OTHER_PASSWORD, ERR_GENERIC, 4},
        {"again wrong", USER_NAME, WRONG_PASSWORD, OTHER_PASSWORD, ERR_GENERIC, 3},
        {"new equals old", USER_NAME, USER_PASSWORD, USER_PASSWORD, ERR_PASSWORD_UNCHANGED, 3},
        {"weak new password", USER_NAME, USER_PASSWORD, "aaaaaaaa", ERR_PASSWORD_COMPLEXITY, 3},
        {"another user's account", "USERKEY000000002", USER_PASSWORD, OTHER_PASSWORD, ERR_NOT_OWNER,
         0},
        {"no name", "", USER_PASSWORD, OTHER_PASSWORD, ERR_NOT_OWNER, 0},
        // The tries as they were read: the change itself gives all five back.
        {"right old password", USER_NAME, USER_PASSWORD, OTHER_PASSWORD, 0, 3},
        {"the next change reads them back", USER_NAME, OTHER_PASSWORD, THIRD_PASSWORD, 0, 5},
    };
    for (const Case &c : cases) {
        uint32_t retries = 99;
        EXPECT_EQ(changePassword(caller_, c.name, c.oldPassword, c.newPassword, &retries),
                  c.expected)
            << c.what;
        EXPECT_EQ(retries, c.retryCount) << c.what;
    }
    // The new password logs in, the old one no longer does.
    endCaller();
    OpenedSession session = openSession();
    EXPECT_NE(login(session, USER_NAME, USER_PASSWORD, true).ret, 0u);
    closeSession(session, "");
    caller_ = switchTo(USER_NAME, THIRD_PASSWORD);
    // The other account was not touched by the refused change.
    caller_ = switchTo("USERKEY000000002", USER_PASSWORD);
}

TEST_F(AccountCallsTest, AdministratorChangesOwnPassword) {
    uint32_t retries = 0;
    EXPECT_EQ(changePassword(caller_, ADMIN_NAME, ADMIN_PASSWORD, OTHER_PASSWORD, &retries), 0u);
    EXPECT_EQ(retries, 5u);
    caller_ = switchTo(ADMIN_NAME, OTHER_PASSWORD);
}

}  // namespace
