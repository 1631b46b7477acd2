/*
 * Makes one provisioned key per process on first use and lends its application handle to the
 * helpers, which erase the account files, verify PINs and read files through it.
 */
#include "KeyFixture.h"

#include "FileManager/FileRewrite.h"
#include "RoleManager/AccountFile.h"
#include "RoleManager/ApplicationLoginScope.h"
#include "main/DaemonOptions.h"
#include "util/Constants.h"

namespace {

ModuleKey makeKey() {
    ModuleKey key = makeProvisionedApplication("accounts-key", "ACCTS0KEY0000001", TEST_ADMIN_PIN,
                                               TEST_USER_PIN);
    adminAccountName = TEST_ADMIN_ACCOUNT;
    return key;
}

}  // namespace

ModuleKey &moduleKey() {
    // Initialised at the first call only, so makeKey and its setting of adminAccountName run once.
    static KeyHolder<ModuleKey> holder{makeKey()};
    return holder.key;
}

void eraseAccountFiles() {
    HAPPLICATION app = moduleKey().application;
    ApplicationLoginScope login;
    // A failed ASSERT returns from this void function only; the calling test goes on unless it
    // checks HasFatalFailure.
    ASSERT_EQ(
        ApplicationLoginScope::open(ROLE_ADMIN, app, ApplicationLoginScope::OnEnd::ClearState, login),
        RESULT_OK);
    ASSERT_EQ(eraseModuleFile(ADMIN_SHADOW_FILE, app, isWholeAccountText), RESULT_OK);
    ASSERT_EQ(eraseModuleFile(USER_SHADOW_FILE, app, isWholeAccountText), RESULT_OK);
}

ULONG rawVerify(ULONG role, const char *pin) {
    return SKF_VerifyPIN(moduleKey().application, role, skfText(pin), nullptr);
}

ULONG rawRead(const std::string &name, std::vector<uint8_t> &content) {
    return readKeyFile(moduleKey().application, name, content);
}

std::vector<std::string> fileNames() { return keyFileNames(moduleKey().application); }
