// Login over gRPC: the initialisation password of a blank module with its five
// tries, account logins with their tries, lock and reset, and the session key.
#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "LoginFixture.h"
#include "SimulatedKey.h"
#include "KeyManager/DeviceHandles.h"
#include "RoleManager/Accounts.h"
#include "RoleManager/AdminStatus.h"
#include "RoleManager/UserInfo.h"
#include "Session/SessionCrypto.h"
#include "Session/SessionManager.h"
#include "manager/Manager.h"
#include "manager/ModuleState.h"
#include "util/Constants.h"
#include "util/ResultCode.h"

namespace {

const char *const USER_NAME = "USERKEY000000001";
const char *const USER_PASSWORD = "Ub4&kR8*wN3@";

struct Attempt {
    bool rightPassword;
    uint32_t ret;
    uint32_t retryCount;
};

class LoginTest : public DaemonFixture {
  protected:
    std::shared_ptr<Session> daemonSession(uint32_t sid) {
        return managerInstance->sessionManager->getSession(sid);
    }
    // Runs the attempts in order, each on a fresh session.
    void runAttempts(const std::string &name, const std::string &password,
                     const std::vector<Attempt> &attempts) {
        for (size_t i = 0; i < attempts.size(); ++i) {
            OpenedSession session = openSession();
            LoginResult result = login(session, name, attempts[i].rightPassword ? password : "Wr0ng#Passw0rd", true);
            EXPECT_EQ(result.ret, attempts[i].ret) << "attempt " << i << std::hex << " got 0x" << result.ret;
            EXPECT_EQ(result.retryCount, attempts[i].retryCount) << "attempt " << i;
            EXPECT_EQ(result.token.empty(), result.ret != 0) << "attempt " << i;
            closeSession(session, result.token);
        }
    }
};

TEST_F(LoginTest, InitPasswordTriesCountDownAndLockUntilRestart) {
    const std::string initPassword = Manager::getInitPassword();
    // A success does not give back the tries spent before it.
    runAttempts(ADMIN_NAME, initPassword,
                {{false, ERR_AUTH_FAILED, 4},
                 {false, ERR_AUTH_FAILED, 3},
                 {true, 0, 3},
                 {false, ERR_AUTH_FAILED, 2},
                 {false, ERR_AUTH_FAILED, 1},
                 {false, ERR_AUTH_FAILED, 0},
                 {true, ERR_USER_LOCKED, 0},
                 {false, ERR_USER_LOCKED, 0}});
    EXPECT_EQ(Manager::getInitPasswordRetries(), 0);
}

TEST_F(LoginTest, InitPasswordLoginGivesRoleByName) {
    struct Case {
        const char *name;
        uint32_t role;
    };
    for (const Case &c : std::vector<Case>{{ADMIN_NAME, ROLE_ADMIN}, {USER_NAME, ROLE_USER}}) {
        OpenedSession session = openSession();
        LoginResult result = login(session, c.name, Manager::getInitPassword(), true);
        ASSERT_EQ(result.ret, 0u) << c.name;
        std::string token;
        uint32_t role = ROLE_NONE;
        daemonSession(session.sid)->credentials(&token, &role);
        EXPECT_EQ(token, result.token);
        EXPECT_EQ(role, c.role) << c.name;
        EXPECT_TRUE(result.sessionKey.empty());
        closeSession(session, result.token);
    }
}

TEST_F(LoginTest, RefusalsThatCostNoTry) {
    provision();
    ASSERT_EQ(resetRetryCount(ADMIN_NAME, deviceHandles.hApp.load()), 0u);
    struct Case {
        const char *what;
        std::string name;
        uint32_t ret;
    };
    const std::vector<Case> cases = {
        {"unknown account", USER_NAME, ERR_NO_SUCH_USER},
        // Any name is looked up; one no record holds is no account.
        {"name with a separator", "ADMIN:KEY/0001", ERR_NO_SUCH_USER},
        {"name longer than a new account's", std::string(65, 'A'), ERR_NO_SUCH_USER},
        {"name longer than any account file", std::string(4097, 'A'), ERR_BAD_PARAM},
    };
    for (const Case &c : cases) {
        OpenedSession session = openSession();
        LoginResult result = login(session, c.name, ADMIN_PASSWORD, true);
        EXPECT_EQ(result.ret, c.ret) << c.what;
        EXPECT_TRUE(result.token.empty()) << c.what;
        closeSession(session, "");
    }
    uint32_t tries = 0;
    ASSERT_EQ(getUserRetryCount(ADMIN_NAME, tries, deviceHandles.hApp.load()), 0u);
    EXPECT_EQ(tries, ACCOUNT_MAX_TRIES);
}

TEST_F(LoginTest, AccountTriesCountDownResetOnSuccessAndLock) {
    provision();
    setCurrentUserName(ADMIN_NAME);
    ASSERT_EQ(addUser(USER_NAME, USER_PASSWORD, true, deviceHandles.hApp.load()), 0u);
    // A success after spent tries gives them all back.
    runAttempts(USER_NAME, USER_PASSWORD,
                {{false, ERR_AUTH_FAILED, 4}, {false, ERR_AUTH_FAILED, 3}, {true, 0, 3}});
    uint32_t tries = 0;
    ASSERT_EQ(getUserRetryCount(USER_NAME, tries, deviceHandles.hApp.load()), 0u);
    EXPECT_EQ(tries, ACCOUNT_MAX_TRIES);

    // A wrong password in a stale token (clock 3 s behind) costs a try as well.
    OpenedSession stale = openSession();
    LoginResult staleResult = login(stale, USER_NAME, "Wr0ng#Passw0rd", true, 3);
    EXPECT_EQ(staleResult.ret, ERR_AUTH_FAILED);
    EXPECT_EQ(staleResult.retryCount, 4u);
    closeSession(stale, "");
    runAttempts(USER_NAME, USER_PASSWORD,
                {{false, ERR_AUTH_FAILED, 3},
                 {false, ERR_AUTH_FAILED, 2},
                 {false, ERR_AUTH_FAILED, 1},
                 {false, ERR_AUTH_FAILED, 0},
                 {true, ERR_USER_LOCKED, 0}});
    // The administrator's account is counted apart.
    ASSERT_EQ(getUserRetryCount(ADMIN_NAME, tries, deviceHandles.hApp.load()), 0u);
    EXPECT_EQ(tries, ACCOUNT_MAX_TRIES);
}

// Real keys hold tens of kilobytes, so a nearly full one is an everyday
// state: with less room than a copy of an account file left, every wrong
// password still costs a try that the next login sees, a right one gives them
// back, and the fifth wrong one locks the account. Users and the administrator
// alike.
TEST_F(LoginTest, EveryWrongPasswordCountsOnANearlyFullKey) {
    provision();
    setCurrentUserName(ADMIN_NAME);
    ASSERT_EQ(addUser(USER_NAME, USER_PASSWORD, true, deviceHandles.hApp.load()), 0u);
    ASSERT_TRUE(leaveFreeRoom(deviceHandles.hDev.load(), serial_, 20));
    struct Account {
        const char *name;
        const char *password;
    };
    for (const Account &account :
         {Account{USER_NAME, USER_PASSWORD}, Account{ADMIN_NAME, ADMIN_PASSWORD}}) {
        SCOPED_TRACE(account.name);
        runAttempts(account.name, account.password,
                    {{false, ERR_AUTH_FAILED, 4},
                     {false, ERR_AUTH_FAILED, 3},
                     {true, 0, 3},
                     {false, ERR_AUTH_FAILED, 4},
                     {false, ERR_AUTH_FAILED, 3},
                     {false, ERR_AUTH_FAILED, 2},
                     {false, ERR_AUTH_FAILED, 1},
                     {false, ERR_AUTH_FAILED, 0},
                     {true, ERR_USER_LOCKED, 0}});
        uint32_t tries = 99;
        ASSERT_EQ(getUserRetryCount(account.name, tries, deviceHandles.hApp.load()), 0u);
        EXPECT_EQ(tries, 0u);
    }
    EXPECT_EQ(getAdminStatus(), 0);
}

// A try the key refuses to record still counts, and the account's logins are
// refused, with the reason in the log, until the key records it.
TEST_F(LoginTest, ATryTheKeyCannotRecordRefusesTheNextLogins) {
    provision();
    setCurrentUserName(ADMIN_NAME);
    ASSERT_EQ(addUser(USER_NAME, USER_PASSWORD, true, deviceHandles.hApp.load()), 0u);
    tokenTool("fault " + serial_ + " add SKF_WriteFile --code 0x0A000008");
    const size_t from = auditTrailText().size();
    runAttempts(USER_NAME, USER_PASSWORD,
                {{false, ERR_AUTH_FAILED, 4},
                 {true, ERR_WRITE_ACCOUNTS, 4},
                 {false, ERR_WRITE_ACCOUNTS, 4}});
    EXPECT_NE(auditTrailText().find("could not be recorded", from), std::string::npos);
    // Other accounts log in as usual.
    runAttempts(ADMIN_NAME, ADMIN_PASSWORD, {{true, 0, 5}});

    tokenTool("fault " + serial_ + " clear");
    runAttempts(USER_NAME, USER_PASSWORD, {{false, ERR_AUTH_FAILED, 3}, {true, 0, 3}});
    uint32_t tries = 99;
    ASSERT_EQ(getUserRetryCount(USER_NAME, tries, deviceHandles.hApp.load()), 0u);
    EXPECT_EQ(tries, ACCOUNT_MAX_TRIES);
}

TEST_F(LoginTest, SessionKeyReachesTheClientAndSecondLoginIsRefused) {
    provision();
    auto [session, result] = loggedIn(ADMIN_NAME, ADMIN_PASSWORD);
    ASSERT_EQ(result.sessionKey.size(), 16u);
    std::shared_ptr<Session> daemon = daemonSession(session.sid);
    uint32_t role = ROLE_NONE;
    daemon->credentials(nullptr, &role);
    EXPECT_EQ(role, ROLE_ADMIN);
    EXPECT_EQ(getCurrentUserName(), ADMIN_NAME);

    // The daemon's key object and the unwrapped key encrypt alike.
    const Bytes payload = randomBytes(40);
    std::vector<uint8_t> daemonCipher;
    ASSERT_EQ(encryptWithSessionKey(daemon->sessionKey, payload.data(),
                                    static_cast<int>(payload.size()), daemonCipher),
              0u);
    EXPECT_EQ(daemonCipher, sm4Reference(false, true, true, result.sessionKey, {}, payload));

    HANDLE keyBefore = daemon->sessionKey;
    LoginResult again = login(session, ADMIN_NAME, ADMIN_PASSWORD);
    EXPECT_EQ(again.ret, ERR_WRONG_ROLE);
    std::string token;
    daemon->credentials(&token, nullptr);
    EXPECT_EQ(token, result.token);
    EXPECT_EQ(daemon->sessionKey, keyBefore);
}

// A right password is never a wrong guess: in a token outside its time
// window it answers the time's own code and keeps every try, while a wrong
// password spends one whatever its time, so a stale token tells a guesser
// nothing a fresh one would not.
TEST_F(LoginTest, RightPasswordOutsideTheTimeWindowKeepsItsTries) {
    provision();
    setCurrentUserName(ADMIN_NAME);
    ASSERT_EQ(addUser(USER_NAME, USER_PASSWORD, true, deviceHandles.hApp.load()), 0u);
    struct Case {
        const char *what;
        int clockLag;           // seconds the token's time trails the daemon's
        int64_t sessionAgeS;    // how long ago the session opened
    } cases[] = {
        {"token 1 s ahead", -1, 0},
        {"token 100 s ahead", -100, 0},
        {"token 30 s behind", 30, 0},
        {"token 61 s behind", 61, 0},
        {"session opened 32 s ago", 0, 32},
    };
    struct Account {
        const char *name;
        const char *password;
    };
    for (const Account &account :
         {Account{USER_NAME, USER_PASSWORD}, Account{ADMIN_NAME, ADMIN_PASSWORD}}) {
        uint32_t expectedTries = ACCOUNT_MAX_TRIES;
        for (const Case &c : cases) {
            for (bool right : {true, false}) {
                SCOPED_TRACE(std::string(account.name) + ", " + c.what +
                             (right ? ", right password" : ", wrong password"));
                OpenedSession session = openSession();
                daemonSession(session.sid)->lastActiveTime -= c.sessionAgeS * 1000000000LL;
                LoginResult result = login(session, account.name,
                                           right ? account.password : "Wr0ng#Passw0rd", true,
                                           c.clockLag);
                if (!right) --expectedTries;
                EXPECT_EQ(result.ret, right ? ERR_TIME_PARAM : ERR_AUTH_FAILED);
                EXPECT_EQ(result.retryCount, expectedTries);
                EXPECT_TRUE(result.token.empty());
                closeSession(session, "");
                uint32_t tries = 99;
                ASSERT_EQ(getUserRetryCount(account.name, tries, deviceHandles.hApp.load()), 0u);
                EXPECT_EQ(tries, expectedTries);
                // The right password in a fresh token gives the tries back.
                runAttempts(account.name, account.password, {{true, 0, expectedTries}});
                expectedTries = ACCOUNT_MAX_TRIES;
            }
        }
    }
}

// The initialisation password of a blank module likewise.
TEST_F(LoginTest, InitPasswordOutsideTheTimeWindowKeepsItsTries) {
    OpenedSession session = openSession();
    LoginResult result = login(session, ADMIN_NAME, Manager::getInitPassword(), true, 61);
    EXPECT_EQ(result.ret, ERR_TIME_PARAM);
    EXPECT_EQ(result.retryCount, static_cast<uint32_t>(INIT_PASSWORD_RETRIES));
    EXPECT_EQ(Manager::getInitPasswordRetries(), INIT_PASSWORD_RETRIES);
    result = login(session, ADMIN_NAME, "Wr0ng#Passw0rd", true, 61);
    EXPECT_EQ(result.ret, ERR_AUTH_FAILED);
    EXPECT_EQ(Manager::getInitPasswordRetries(), INIT_PASSWORD_RETRIES - 1);
    // The session is still open and not logged in: a fresh token logs in.
    EXPECT_EQ(login(session, ADMIN_NAME, Manager::getInitPassword(), true).ret, 0u);
}

// Any local caller, with no key, session or password of its own, can spend
// the administrator's five tries; the lock this starts ends by itself after
// its time (shortened here), and the next right password logs in with all
// tries back. A user's lock stays until the administrator lifts it.
TEST_F(LoginTest, AdministratorLockedByAStrangerIsBackAfterTheLockTime) {
    const int lockSeconds = 3;
    setenv("QELM_ADMIN_LOCK_SECONDS", std::to_string(lockSeconds).c_str(), 1);
    provision();
    setCurrentUserName(ADMIN_NAME);
    ASSERT_EQ(addUser(USER_NAME, USER_PASSWORD, true, deviceHandles.hApp.load()), 0u);
    const std::vector<Attempt> fiveWrong = {{false, ERR_AUTH_FAILED, 4},
                                            {false, ERR_AUTH_FAILED, 3},
                                            {false, ERR_AUTH_FAILED, 2},
                                            {false, ERR_AUTH_FAILED, 1},
                                            {false, ERR_AUTH_FAILED, 0}};
    runAttempts(USER_NAME, USER_PASSWORD, fiveWrong);
    runAttempts(ADMIN_NAME, ADMIN_PASSWORD, fiveWrong);
    const auto locked = std::chrono::steady_clock::now();
    runAttempts(ADMIN_NAME, ADMIN_PASSWORD, {{true, ERR_USER_LOCKED, 0}});
    // Only a machine slower than the lock time misses the lock in between.
    if (std::chrono::steady_clock::now() - locked < std::chrono::seconds(lockSeconds)) {
        EXPECT_EQ(getAdminStatus(), 0);
    }

    std::this_thread::sleep_until(locked + std::chrono::seconds(lockSeconds) +
                                  std::chrono::milliseconds(100));
    runAttempts(USER_NAME, USER_PASSWORD, {{true, ERR_USER_LOCKED, 0}});
    runAttempts(ADMIN_NAME, ADMIN_PASSWORD, {{true, 0, ACCOUNT_MAX_TRIES}});
    EXPECT_EQ(getAdminStatus(), 1);
    // A fresh run of wrong guesses locks it again.
    runAttempts(ADMIN_NAME, ADMIN_PASSWORD, fiveWrong);
    unsetenv("QELM_ADMIN_LOCK_SECONDS");
}

TEST_F(LoginTest, LoginNeedsAModuleAndASession) {
    OpenedSession session = openSession();
    EXPECT_EQ(login(OpenedSession{session.sid + 1, session.salt}, ADMIN_NAME,
                    Manager::getInitPassword(), true)
                  .ret,
              ERR_SESSION_NOT_FOUND);
    Manager::setState(STATE_FAULT);
    EXPECT_EQ(login(session, ADMIN_NAME, Manager::getInitPassword(), true).ret, ERR_NOT_READY);
    EXPECT_EQ(Manager::getInitPasswordRetries(), INIT_PASSWORD_RETRIES);
}

// The messages of the audit records written since `from` bytes of the trail,
// category and text with the source position taken out.
std::vector<std::string> recordsSince(size_t from) {
    const std::string trail = auditTrailText().substr(from);
    std::vector<std::string> records;
    static const std::regex form(R"(msg='\[([A-Z]+)\]: \S+:\d+: (.*) exe=")");
    for (std::sregex_iterator it(trail.begin(), trail.end(), form), end; it != end; ++it) {
        records.push_back((*it)[1].str() + " " + (*it)[2].str());
    }
    return records;
}

// The records in `wanted` appear in this order among `records`.
::testing::AssertionResult inOrder(const std::vector<std::string> &records,
                                   const std::vector<std::string> &wanted) {
    size_t at = 0;
    for (const std::string &record : records) {
        if (at < wanted.size() && record.rfind(wanted[at], 0) == 0) ++at;
    }
    if (at == wanted.size()) return ::testing::AssertionSuccess();
    std::string all;
    for (const std::string &record : records) all += "\n  " + record;
    return ::testing::AssertionFailure() << "missing \"" << wanted[at] << "\" in:" << all;
}

// The login's token is decrypted by the key's SM4 primitive, whose records
// come before the token checks.
TEST_F(LoginTest, LoginTokenIsDecryptedByTheSm4Primitive) {
    size_t from = auditTrailText().size();
    OpenedSession session = openSession();
    LoginResult result = login(session, ADMIN_NAME, Manager::getInitPassword(), true);
    ASSERT_EQ(result.ret, 0u);
    closeSession(session, result.token);
    EXPECT_TRUE(inOrder(recordsSince(from), {"CRYPTO SM4 decrypt data with success.",
                                             "AUTH Verify challenge random number success.",
                                             "PIN login success, role type: 0."}));

    // A wrong password: the key refuses the padding in the final step (a
    // garbage plaintext with valid padding is rare; then try once more).
    bool refusedByTheKey = false;
    for (int attempt = 0; attempt < 8 && !refusedByTheKey; ++attempt) {
        from = auditTrailText().size();
        session = openSession();
        EXPECT_EQ(login(session, ADMIN_NAME, "Wr0ng#Passw0rd", true).ret, ERR_AUTH_FAILED);
        closeSession(session, "");
        const std::vector<std::string> records = recordsSince(from);
        for (const std::string &record : records) {
            if (record.rfind("TEST sm4Decrypt failed, rv=0x", 0) == 0) refusedByTheKey = true;
        }
        if (refusedByTheKey) {
            EXPECT_TRUE(inOrder(records, {"CRYPTO SKF_DecryptFinal Error, rv=0x",
                                          "TEST sm4Decrypt failed, rv=0x",
                                          "TEST decrypt login token failed: 0x"}));
        }
        Manager::setInitPasswordRetries(INIT_PASSWORD_RETRIES);
    }
    EXPECT_TRUE(refusedByTheKey);
}

}  // namespace
