/*
 * Prepares one token key for the tests and lends it out by reference. The first call to
 * provisionedKey logs in as administrator, records both PIN archives, copies the
 * certificate-folder files into the key application and clears the security state again. Later
 * calls return that same key, so a test that changes it has to put it back. replaceKeyFile makes
 * its own login because the earlier one has been cleared. Set-up and file helpers throw on
 * failure, while replaceKeyFile and token report through fatal assertions.
 */
#include "AutoTestFixture.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "AutoTest/SelfTest.h"
#include "FileManager/ModuleFile.h"
#include "manager/Manager.h"
#include "RoleManager/PinArchive.h"
#include "util/Constants.h"

namespace {

// The PINs that the key-primitive fixture gives its application.
const char *const ADMIN_PIN = "AdminPin00000001";
const char *const USER_PIN = "UserPin000000001";

void adminLogin(TokenKey &key) {
    ULONG tries = 0;
    if (SKF_VerifyPIN(key.application, ADMIN_TYPE,
                      reinterpret_cast<LPSTR>(const_cast<char *>(ADMIN_PIN)), &tries) != SAR_OK) {
        throw std::runtime_error("administrator login failed");
    }
}

TokenKey &provision() {
    setenv("SKF_TOKEN_TOOL", AUTOTEST_TOKEN_TOOL, 1);
    TokenKey &key = tokenKey();
    adminLogin(key);
    if (recordPinCode(ROLE_ADMIN, ADMIN_PIN, key.application) != 0 ||
        recordPinCode(ROLE_USER, USER_PIN, key.application) != 0) {
        throw std::runtime_error("recordPinCode failed");
    }
    for (const InstalledFile &file : INSTALLED_FILES) {
        if (writeModuleFile(file.keyFile, certFolderFile(file.installed), RIGHTS_ADMIN,
                            RIGHTS_ADMIN, key.application) != 0) {
            throw std::runtime_error(std::string("writeModuleFile failed: ") + file.keyFile);
        }
    }
    SKF_ClearSecureState(key.application);
    return key;
}

}  // namespace

const InstalledFile INSTALLED_FILES[4] = {
    {ROOT_CERT_FILE, "trusted-certificates/ROOTCA.pem"},
    {VENDOR_ROOT_CERT_FILE, "trusted-certificates/Corvane-ROOT.pem"},
    {DEVICE_CERT_FILE, "integrity/certs/Corvane-DEV-SIGNATURE.pem"},
    {SIGNATURE_DATA_FILE, "integrity/checksum/corvane-key-module.sig"},
};

// The static reference makes provisioning happen once per process. If provision throws, the static
// stays uninitialised and the next call tries again from the start.
TokenKey &provisionedKey() {
    static TokenKey &key = provision();
    return key;
}

void replaceKeyFile(const std::string &name, const Bytes &content) {
    TokenKey &key = provisionedKey();
    adminLogin(key);
    deleteModuleFile(name, key.application);
    ResultCode rv = writeModuleFile(name, content, RIGHTS_ADMIN, RIGHTS_ADMIN, key.application);
    // The login is dropped before the assertion, because ASSERT_EQ returns at once on failure and
    // would leave the administrator logged in.
    SKF_ClearSecureState(key.application);
    ASSERT_EQ(rv, 0u) << name;
}

Bytes fileBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFileBytes(const std::string &path, const Bytes &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(content.data()),
              static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

Bytes certFolderFile(const std::string &relativePath) {
    return fileBytes(std::string(AUTOTEST_CERT_DIR) + "/" + relativePath);
}

// A failed ASSERT leaves this function, not the calling test, which carries on with the test
// already marked as failed.
void token(const std::string &arguments) {
    ASSERT_EQ(tokenTool(arguments), 0) << "skf-token " << arguments;
}
