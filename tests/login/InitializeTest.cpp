// Initialize over gRPC: provisioning a blank key to a ready module, reset back
// to a blank one with a new initialisation password, and the refusals.
#include <algorithm>
#include <vector>

#include "LoginFixture.h"
#include "Initialize/ApplicationObjects.h"
#include "KeyManager/DeviceHandles.h"
#include "RoleManager/AdminStatus.h"
#include "RoleManager/Accounts.h"
#include "RoleManager/UserInfo.h"
#include "Session/SessionManager.h"
#include "manager/Manager.h"
#include "manager/ModuleState.h"
#include "util/Constants.h"
#include "util/ResultCode.h"

namespace {

// The helpers look straight into the daemon's objects, which live in this process, so a check sees
// what a call left behind without sending another call.
class InitializeTest : public DaemonFixture {
  protected:
    bool sessionOpen(const OpenedSession &session) {
        return managerInstance->sessionManager->getSession(session.sid) != nullptr;
    }
    // Lists through the application handle, so a test calls it once hApp is known to be set. A
    // failed listing is recorded as a failure and whatever names were gathered are returned, which
    // lets the caller's own checks run on.
    std::vector<std::string> fileNames() {
        std::vector<std::string> names;
        EXPECT_EQ(listFiles(names, deviceHandles.hApp.load()), 0u);
        return names;
    }
};

TEST_F(InitializeTest, InitProvisionsTheKeyAndReachesReady) {
    // Taken before the call: success clears the stored password, and the copy is still needed to
    // show at the end that it no longer logs in.
    const std::string initPassword = Manager::getInitPassword();
    auto [session, result] = loggedIn(ADMIN_NAME, initPassword, true);
    ASSERT_EQ(initialize(session, result.token, 0, initPassword, DEVICE_AUTH_CODE, ADMIN_PASSWORD), 0u);

    EXPECT_EQ(Manager::getState(), STATE_READY);
    EXPECT_TRUE(Manager::getInitPassword().empty());
    EXPECT_FALSE(sessionOpen(session));
    EXPECT_EQ(getAdminStatus(), 1);
    // Fatal checks, because the container lookup, the file list and the retry count below all work
    // through these handles.
    ASSERT_NE(deviceHandles.hApp.load(), nullptr);
    ASSERT_NE(deviceHandles.hUserCntr.load(), nullptr);
    EXPECT_TRUE(objectExists(1, USER_CONTAINER, deviceHandles));
    std::vector<std::string> files = fileNames();
    for (const char *name : {ROOT_CERT_FILE, VENDOR_ROOT_CERT_FILE, TRUSTED_CA_FILE, DEVICE_ROOT_FILE,
                             CIVIL_ROOT_FILE, DEVICE_CERT_FILE, SIGNATURE_DATA_FILE,
                             ADMIN_PIN_ARCHIVE, USER_PIN_ARCHIVE, ADMIN_SHADOW_FILE}) {
        EXPECT_NE(std::find(files.begin(), files.end(), name), files.end()) << name;
    }
    uint32_t tries = 0;
    EXPECT_EQ(getUserRetryCount(ADMIN_NAME, tries, deviceHandles.hApp.load()), 0u);
    EXPECT_EQ(tries, ACCOUNT_MAX_TRIES);

    // The new password works, with a session key from the new container; the
    // initialisation password went with the blank state.
    auto [next, login] = loggedIn(ADMIN_NAME, ADMIN_PASSWORD);
    // 16 bytes make an SM4 key. The field stays empty when the reply carries no cipher, so this
    // also shows that one was sent and that the client's private key opened it.
    EXPECT_EQ(login.sessionKey.size(), 16u);
    closeSession(next, login.token);
    OpenedSession another = openSession();
    // Needs this->, because the structured binding login above hides the member function of the
    // same name.
    EXPECT_EQ(this->login(another, ADMIN_NAME, initPassword, true).ret, ERR_AUTH_FAILED);
}

TEST_F(InitializeTest, ResetReturnsToBlankWithANewInitPassword) {
    provision();
    const std::string firstInitPassword = "Init#Pass0rdX9!k";
    auto [session, result] = loggedIn(ADMIN_NAME, ADMIN_PASSWORD, true);
    // Type 1 is the reset. It sends the device code under the current password but no new
    // password, so the empty last argument never leaves the client.
    ASSERT_EQ(initialize(session, result.token, 1, ADMIN_PASSWORD, DEVICE_AUTH_CODE, ""), 0u);

    EXPECT_EQ(Manager::getState(), STATE_UNINITIALIZED);
    EXPECT_FALSE(sessionOpen(session));
    EXPECT_FALSE(keyHasApplication());
    EXPECT_EQ(deviceHandles.hApp.load(), nullptr);
    EXPECT_EQ(deviceHandles.hUserCntr.load(), nullptr);
    const std::string newInitPassword = Manager::getInitPassword();
    EXPECT_GE(newInitPassword.size(), 12u);
    EXPECT_NE(newInitPassword, firstInitPassword);
    // The console shows the password; the audit trail keeps only a mask.
    const std::string audit = auditTrailText();
    // Proves that the trail was read and holds the reset, as an empty text would pass the two
    // checks for absence below.
    EXPECT_NE(audit.find("Device was reset"), std::string::npos);
    EXPECT_EQ(audit.find(newInitPassword), std::string::npos);
    EXPECT_EQ(audit.find(ADMIN_PASSWORD), std::string::npos);

    // The new initialisation password provisions the key again.
    provision("Zt5%hJ6^cB1&");
    EXPECT_TRUE(keyHasApplication());
}

TEST_F(InitializeTest, RefusalsBeforeProvisioningKeepTheSessionAndTheKey) {
    const std::string initPassword = Manager::getInitPassword();
    struct Case {
        const char *what;
        std::string authCode;
        std::string newPassword;
        uint32_t ret;
    };
    const std::vector<Case> cases = {
        {"the initialisation password as the new one", DEVICE_AUTH_CODE, initPassword, ERR_GENERIC},
        {"a device code shorter than 16 bytes", "12345678", ADMIN_PASSWORD, ERR_BAD_PARAM},
    };
    // One session serves all the cases and the calls after the loop: a refusal that ended it would
    // turn the next answer into another code.
    auto [session, result] = loggedIn(ADMIN_NAME, initPassword, true);
    for (const Case &c : cases) {
        EXPECT_EQ(initialize(session, result.token, 0, initPassword, c.authCode, c.newPassword), c.ret)
            << c.what;
        EXPECT_TRUE(sessionOpen(session)) << c.what;
        EXPECT_EQ(Manager::getState(), STATE_UNINITIALIZED) << c.what;
        EXPECT_FALSE(keyHasApplication()) << c.what;
    }
    // Secrets that do not decrypt (sent under another password): the key's
    // padding error, passed on.
    EXPECT_EQ(
        initialize(session, result.token, 0, "Other#Passw0rd", DEVICE_AUTH_CODE, ADMIN_PASSWORD),
        0x0A00001Eu);
    EXPECT_TRUE(sessionOpen(session));
    // One character more than the valid token: a match on the leading part must not be enough.
    EXPECT_EQ(initialize(session, result.token + "x", 0, initPassword, DEVICE_AUTH_CODE,
                         ADMIN_PASSWORD),
              ERR_BAD_TOKEN);
}

TEST_F(InitializeTest, FailedProvisioningEndsTheSessionAndLeavesTheKeyBlank) {
    struct Case {
        const char *what;
        int type;
        std::string authCode;
        std::string newPassword;
        uint32_t ret;
    };
    // An empty password still travels as one padded cipher block, so the request's field is not
    // empty. For types 2 and 7 no password is sent.
    const std::vector<Case> cases = {
        {"wrong device code", 0, "8765432187654321", ADMIN_PASSWORD, SAR_FAIL},
        {"weak password", 0, DEVICE_AUTH_CODE, "password", ERR_INIT_PASSWORD_COMPLEXITY},
        {"empty password", 0, DEVICE_AUTH_CODE, "", ERR_PASSWORD_UNCHANGED},
        {"reinitialize", 2, DEVICE_AUTH_CODE, "", 0x0A000003},
        {"unknown operation", 7, DEVICE_AUTH_CODE, "", 0x0A000003},
    };
    for (const Case &c : cases) {
        // Each case needs a login of its own since the refusal ends the session, and the password
        // is read anew from the still blank module.
        auto [session, result] = loggedIn(ADMIN_NAME, Manager::getInitPassword(), true);
        EXPECT_EQ(initialize(session, result.token, c.type, Manager::getInitPassword(), c.authCode,
                             c.newPassword),
                  c.ret)
            << c.what;
        EXPECT_FALSE(sessionOpen(session)) << c.what;
        EXPECT_EQ(Manager::getState(), STATE_UNINITIALIZED) << c.what;
        EXPECT_FALSE(keyHasApplication()) << c.what;
    }
}

// A refused operation on a provisioned key leaves the state that a self-test
// run gives the key, whatever the state was before the call.
TEST_F(InitializeTest, RefusedOperationsLeaveTheStateASelfTestGives) {
    provision();
    struct Case {
        const char *what;
        int type;
        std::string authCode;
        uint32_t ret;
    };
    // The init case carries a wrong device code and a new password and is still answered with 0:
    // on a provisioned key it changes neither state nor password, which the login with the old
    // password confirms.
    const std::vector<Case> cases = {
        {"reinitialize", 2, DEVICE_AUTH_CODE, 0x0A000003},
        {"reset with a wrong device code", 1, "8765432187654321", SAR_FAIL},
        {"init of a provisioned key", 0, "8765432187654321", 0},
    };
    for (const Case &c : cases) {
        auto [session, result] = loggedIn(ADMIN_NAME, ADMIN_PASSWORD, true);
        EXPECT_EQ(initialize(session, result.token, c.type, ADMIN_PASSWORD, c.authCode,
                             "Zt5%hJ6^cB1&"),
                  c.ret)
            << c.what;
        EXPECT_EQ(Manager::getState(), STATE_READY) << c.what;
        EXPECT_TRUE(keyHasApplication()) << c.what;
        // The account still logs in with the password it had.
        auto [check, checked] = loggedIn(ADMIN_NAME, ADMIN_PASSWORD, true);
        closeSession(check, checked.token);
    }
    // With the key's SM4 engine failing, the same refusal leaves a failed module.
    auto [session, result] = loggedIn(ADMIN_NAME, ADMIN_PASSWORD, true);
    // Injected after the login, so that the login still meets a working key. The same wrong device
    // code that left STATE_READY in the loop now ends in STATE_FAULT, because the self-test fails.
    tokenTool("fault " + serial_ + " add SKF_MacFinal --corrupt");
    EXPECT_EQ(initialize(session, result.token, 1, ADMIN_PASSWORD, "8765432187654321", ""),
              static_cast<uint32_t>(SAR_FAIL));
    EXPECT_EQ(Manager::getState(), STATE_FAULT);
    EXPECT_TRUE(keyHasApplication());
    tokenTool("fault " + serial_ + " clear");
}

TEST_F(InitializeTest, OnlyALoggedInAdministratorMayInitialize) {
    const std::string initPassword = Manager::getInitPassword();
    OpenedSession fresh = openSession();
    EXPECT_EQ(initialize(fresh, "", 0, initPassword, DEVICE_AUTH_CODE, ADMIN_PASSWORD), ERR_BAD_TOKEN);
    closeSession(fresh, "");
    // This login succeeds on the blank key, so the refusal that follows is due to the account and
    // not to a missing login.
    auto [session, result] = loggedIn("USERKEY000000001", initPassword, true);
    EXPECT_EQ(initialize(session, result.token, 0, initPassword, DEVICE_AUTH_CODE, ADMIN_PASSWORD),
              ERR_BAD_TOKEN);
    // An id that is not open, with a token valid elsewhere: the unknown id decides the code, not
    // the token. The salt can stay empty because only the sid goes into the request.
    EXPECT_EQ(initialize(OpenedSession{session.sid + 1, {}}, result.token, 0, initPassword,
                         DEVICE_AUTH_CODE, ADMIN_PASSWORD),
              ERR_SESSION_NOT_FOUND);
    EXPECT_FALSE(keyHasApplication());
}

}  // namespace
