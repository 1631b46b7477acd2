/*
 * Builds a whole provisioning on a blank key: random PINs, the application, the installed files, a
 * container, two SM2 key pairs and last the administrator's account. baseDevInit drives the steps,
 * which pass nothing to each other directly but share deviceHandles: createApplication sets hApp,
 * createContainer sets hUserCntr, and the later steps refuse to run without a device and an
 * application. Each step in its table opens its own PIN login and ends it on return. A failure
 * from createApplication onwards goes through rollback, which deletes the application; success
 * ends with a self-test. Both ways out leave the application and container handles null.
 */
#include "Initialize/ProvisioningSteps.h"

#include <vector>

#include "AutoTest/RandomQuality.h"
#include "AutoTest/SelfTest.h"
#include "FileManager/ModuleFile.h"
#include "Initialize/ApplicationObjects.h"
#include "Initialize/Provisioning.h"
#include "KeyManager/DeviceHandles.h"
#include "KeyManager/KeyPrimitives.h"
#include "Logger/Logger.h"
#include "RoleManager/Accounts.h"
#include "RoleManager/AdminStatus.h"
#include "RoleManager/ApplicationLoginScope.h"
#include "RoleManager/PinArchive.h"
#include "RoleManager/Role.h"
#include "RoleManager/UserInfo.h"
#include "util/Constants.h"
#include "util/WipeGuard.h"

// Each path begins with a slash because importRootCerts appends it straight to CERT_DIR. The
// header repeats the array size, so adding an entry means changing both places.
const InstalledFileCopy INSTALLED_FILE_COPIES[7] = {
    {ROOT_CERT_FILE, "/trusted-certificates/ROOTCA.pem"},
    {VENDOR_ROOT_CERT_FILE, "/trusted-certificates/Corvane-ROOT.pem"},
    {TRUSTED_CA_FILE, "/trusted-rootca/ROOTCA.cer"},
    {DEVICE_ROOT_FILE, "/trusted-rootca/DeviceROOT.cer"},
    {CIVIL_ROOT_FILE, "/trusted-rootca/CivilServantROOT.cer"},
    {DEVICE_CERT_FILE, "/integrity/certs/Corvane-DEV-SIGNATURE.pem"},
    {SIGNATURE_DATA_FILE, "/integrity/checksum/corvane-key-module.sig"},
};

namespace {

// Both PINs get this limit when the application is created: five wrong tries in a row lock a PIN
// on the key. It is separate from ACCOUNT_MAX_TRIES, from which completeInitialization sets the
// administrator's status.
constexpr ULONG PIN_TRIES = 5;

// The SKF calls take a non-const LPSTR, so const is cast away here; use it only for arguments that
// the call just reads. The result points into the caller's own text and is valid no longer than
// that text.
LPSTR skfText(const char *text) { return reinterpret_cast<LPSTR>(const_cast<char *>(text)); }
LPSTR skfText(const std::string &text) { return skfText(text.c_str()); }

// Makes a second copy of the text, so a caller holding a secret has to wipe the result as well as
// the source.
std::vector<uint8_t> bytesOf(const std::string &text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

// An application handle that provisioning has not handed to deviceHandles yet.
class NewApplication {
  public:
    HAPPLICATION *out() { return &handle_; }
    HAPPLICATION get() const { return handle_; }
    // Empties the object, so that the destructor closes nothing and the receiver owns the handle.
    HAPPLICATION release() {
        HAPPLICATION handle = handle_;
        handle_ = nullptr;
        return handle;
    }
    // Covers the early returns of createApplication. It closes the handle but leaves the
    // application on the key; deleting that is the work of rollback.
    ~NewApplication() {
        if (handle_ != nullptr) SKF_CloseApplication(handle_);
    }

  private:
    HAPPLICATION handle_ = nullptr;
};

// The shared precondition of the steps after createApplication. The device is tested first, so
// with both handles null the answer is ERR_NO_DEVICE.
ResultCode needDeviceAndApplication() {
    if (deviceHandles.hDev.load() == nullptr) {
        QLOG(INIT, "No %s available.", "device");
        return ERR_NO_DEVICE;
    }
    if (deviceHandles.hApp.load() == nullptr) {
        QLOG(INIT, "No %s available.", "application");
        return ERR_NO_APPLICATION;
    }
    return SAR_OK;
}

// A PIN login on the workspace application, ended (and the state cleared) with the scope.
ResultCode loginScope(ROLETYPE role, ApplicationLoginScope &scope) {
    return ApplicationLoginScope::open(role, deviceHandles.hApp.load(),
                                       ApplicationLoginScope::OnEnd::ClearState, scope);
}

// Closes nothing: a caller that still needs to close the handles must load them first, as rollback
// and completeInitialization do. hDev stays, because the device connection outlives the
// application.
void dropApplicationHandles() {
    deviceHandles.hApp = nullptr;
    deviceHandles.hAdminCntr = nullptr;
    deviceHandles.hUserCntr = nullptr;
}

// Undoes whatever the failed run left and answers the failure it was given, so a deletion that
// fails as well is logged but does not hide the first cause. Either handle may be null, since a
// run can stop before it is set.
ResultCode rollback(ResultCode failure) {
    // Only provisioning works with these handles now; closing them before the
    // deletion returns them to the key instead of leaving them dangling.
    HCONTAINER container = deviceHandles.hUserCntr.load();
    if (container != nullptr) SKF_CloseContainer(container);
    HAPPLICATION application = deviceHandles.hApp.load();
    // The handles are taken out of deviceHandles before the application is closed, so a later load
    // of hApp cannot return a closed handle.
    dropApplicationHandles();
    if (application != nullptr) SKF_CloseApplication(application);
    if (deleteApplication() != SAR_OK) {
        QLOG(INIT,
             "Failure to properly remove an application when the PIN is not properly recorded "
             "after the application is created.");
    } else {
        QLOG(INIT, "The initialization process has been rescind.");
    }
    dropApplicationHandles();
    return failure;
}

// Runs once the account record is written. A failed self-test or close is only logged and does not
// undo the provisioning, so baseDevInit still answers SAR_OK.
void completeInitialization() {
    setAdminStatus(static_cast<int>(ACCOUNT_MAX_TRIES));
    // Runs while hApp and hUserCntr are still set; after the closing below it would find no
    // application or container handle.
    ResultCode rv = selfTest(AUTOTEST_FACTORY);
    if (rv != SAR_OK) QLOG(INIT, "Failed to run self-test.");
    HAPPLICATION application = deviceHandles.hApp.load();
    HCONTAINER container = deviceHandles.hUserCntr.load();
    // The login state belongs to the open application, so it is cleared before the handle goes.
    // The container is closed next, ahead of the application that holds it.
    if (application != nullptr) SKF_ClearSecureState(application);
    if (container != nullptr && SKF_CloseContainer(container) != SAR_OK) {
        QLOG(INIT, "Failed to close the container handle.");
    }
    if (application != nullptr && SKF_CloseApplication(application) != SAR_OK) {
        QLOG(INIT, "Failed to close the application handle.");
    }
    dropApplicationHandles();
}

}  // namespace

// Sets hApp only when the application exists and both PINs are recorded. On a failure after the
// creation the application stays on the key without a handle, and the caller has to delete it.
ResultCode createApplication(const std::string &name, const std::string &adminPin,
                             const std::string &userPin) {
    DEVHANDLE device = deviceHandles.hDev.load();
    if (device == nullptr) {
        QLOG(INIT, "No %s available.", "device");
        return ERR_NO_DEVICE;
    }
    // A handle already set would be overwritten and lost at the end, so an application that is
    // open is refused before the key is touched.
    if (deviceHandles.hApp.load() != nullptr) {
        QLOG(INIT, "Application pointer is not empty.");
        return ERR_UNSUPPORTED_OPERATION;
    }
    NewApplication application;
    ULONG rv = SKF_CreateApplication(device, skfText(name), skfText(adminPin), PIN_TRIES,
                                     skfText(userPin), PIN_TRIES, SECURE_ADM_ACCOUNT,
                                     application.out());
    if (rv != SAR_OK) {
        QLOG(INIT, "SKF_CreateApplication Error, rv=0x%08x.", rv);
        return rv;
    }
    // Declared after the handle: the login ends (state cleared) before the
    // handle is closed on a failure.
    ApplicationLoginScope login;
    {
        std::vector<uint8_t> pin = bytesOf(adminPin);
        WipeGuard wipePin(pin);
        // The PIN is handed over directly because it has not been recorded yet. The later steps
        // use loginScope, which is given a role and no PIN.
        rv = ApplicationLoginScope::openWithPin(ROLE_ADMIN, pin, application.get(),
                                                ApplicationLoginScope::OnEnd::ClearState, login);
    }
    if (rv != SAR_OK) {
        QLOG(INIT, "An error occurred while verifying the %s PIN.", getRoleName(ROLE_ADMIN));
        return rv;
    }
    // Both PINs are recorded under this one administrator login, the user's as well.
    rv = recordPinCode(ROLE_ADMIN, adminPin, application.get());
    if (rv != SAR_OK) {
        QLOG(INIT, "Failed to record %s PIN code.", getRoleName(ROLE_ADMIN));
        return rv;
    }
    rv = recordPinCode(ROLE_USER, userPin, application.get());
    if (rv != SAR_OK) {
        QLOG(INIT, "Failed to record %s PIN code.", getRoleName(ROLE_USER));
        return rv;
    }
    login.release();
    // From here other users of deviceHandles can see the application, and the local owner no
    // longer closes it.
    deviceHandles.hApp = application.release();
    return SAR_OK;
}

// Copies the installed files one by one under a single administrator login. The first file that
// cannot be read or written ends the step; files already copied stay until rollback deletes the
// application.
ResultCode importRootCerts() {
    ResultCode rv = needDeviceAndApplication();
    if (rv != SAR_OK) return rv;
    ApplicationLoginScope login;
    rv = loginScope(ROLE_ADMIN, login);
    if (rv != SAR_OK) return rv;
    HAPPLICATION application = deviceHandles.hApp.load();
    for (const InstalledFileCopy &copy : INSTALLED_FILE_COPIES) {
        std::string text;
        // The guards stand inside the loop and ahead of the early returns, so each file's two
        // copies in memory are wiped before the next file is read.
        WipeGuard wipeText(text);
        rv = readLocalFile(CERT_DIR + copy.installedPath, text);
        if (rv != SAR_OK) return rv;
        std::vector<uint8_t> content = bytesOf(text);
        WipeGuard wipeContent(content);
        // Administrator rights are given for both access arguments, which is why the step logs in
        // as ROLE_ADMIN.
        rv = writeModuleFile(copy.keyFile, content, RIGHTS_ADMIN, RIGHTS_ADMIN, application);
        if (rv != SAR_OK) return rv;
    }
    return SAR_OK;
}

ResultCode createContainer() {
    ResultCode rv = needDeviceAndApplication();
    if (rv != SAR_OK) return rv;
    QLOG(INIT, "Start creating containers.");
    ApplicationLoginScope login;
    rv = loginScope(ROLE_ADMIN, login);
    if (rv != SAR_OK) return rv;
    HAPPLICATION application = deviceHandles.hApp.load();
    HCONTAINER container = nullptr;
    rv = SKF_CreateContainer(application, skfText(USER_CONTAINER), &container);
    if (rv != SAR_OK) {
        QLOG(INIT, "SKF_CreateContainer Error, rv=0x%08x.", rv);
        return rv;
    }
    // The handle from the creation is given back and a fresh one opened by name, and that second
    // handle is the one that gets published. If the open fails, hUserCntr is left as it was.
    SKF_CloseContainer(container);
    container = nullptr;
    rv = SKF_OpenContainer(application, skfText(USER_CONTAINER), &container);
    if (rv != SAR_OK) {
        QLOG(INIT, "SKF_OpenContainer Error, rv=0x%08x.", rv);
        return rv;
    }
    deviceHandles.hUserCntr = container;
    return SAR_OK;
}

// Creates the signing pair inside the key under the user PIN. It must come before
// genEncryptKeyPair, whose import is enveloped under this signing key.
ResultCode genSignKeyPair() {
    ResultCode rv = needDeviceAndApplication();
    if (rv != SAR_OK) return rv;
    ApplicationLoginScope login;
    rv = loginScope(ROLE_USER, login);
    if (rv != SAR_OK) return rv;
    // Normally createContainer has set this handle. When it is null the container is opened here
    // and stays published, so genEncryptKeyPair finds it and rollback or completeInitialization
    // closes it.
    HCONTAINER container = deviceHandles.hUserCntr.load();
    if (container == nullptr) {
        rv = SKF_OpenContainer(deviceHandles.hApp.load(), skfText(USER_CONTAINER), &container);
        if (rv != SAR_OK) {
            QLOG(INIT, "SKF_OpenContainer Error, rv=0x%08x.", rv);
            return rv;
        }
        if (container == nullptr) {
            QLOG(INIT, "No %s available.", "container");
            return ERR_NO_CONTAINER;
        }
        deviceHandles.hUserCntr = container;
    }
    // The call has to return the public key, but nothing here uses it; the private half stays in
    // the key.
    ECCPUBLICKEYBLOB publicKey{};
    WipeGuard wipePublicKey(&publicKey, sizeof(publicKey));
    rv = SKF_GenECCKeyPair(container, SGD_SM2_1, &publicKey);
    if (rv != SAR_OK) {
        QLOG(INIT, "SKF_GenECCKeyPair Error, rv=0x%08x.", rv);
        return rv;
    }
    return SAR_OK;
}

// Unlike the signing pair, this pair is generated outside the container and then imported, so its
// private key passes through this process's memory. A missing container is an error here and is
// not opened.
ResultCode genEncryptKeyPair() {
    ResultCode rv = needDeviceAndApplication();
    if (rv != SAR_OK) return rv;
    if (deviceHandles.hUserCntr.load() == nullptr) {
        QLOG(INIT, "No %s available.", "container");
        return ERR_NO_CONTAINER;
    }
    ECCPRIVATEKEYBLOB privateKey{};
    ECCPUBLICKEYBLOB publicKey{};
    // Set before the pair is generated, so the private key is wiped on every return below.
    WipeGuard wipePrivateKey(&privateKey, sizeof(privateKey));
    WipeGuard wipePublicKey(&publicKey, sizeof(publicKey));
    rv = genExtEccKeyPair(256, &privateKey, &publicKey);
    if (rv != SAR_OK) {
        QLOG(INIT, "Failed to generate encryption key pair, rv=0x%08x.", rv);
        return rv;
    }
    // The login starts only after the pair exists, so it covers the import alone.
    ApplicationLoginScope login;
    rv = loginScope(ROLE_USER, login);
    if (rv != SAR_OK) return rv;
    rv = sm2ImportKeyPair(ROLE_USER, &privateKey, &publicKey);
    if (rv != SAR_OK) {
        QLOG(INIT, "Failed to save encryption key pair into UKEY, rv=0x%08x.", rv);
        return rv;
    }
    return SAR_OK;
}

// Failures before createApplication return directly, since nothing has been made on the key yet;
// from that call on they go through rollback.
ResultCode baseDevInit(const std::string &adminName, const std::string &newPassword) {
    if (deviceHandles.hDev.load() == nullptr) {
        QLOG(INIT, "No %s available.", "device");
        return ERR_NO_DEVICE;
    }
    const int factoryTest = AUTOTEST_FACTORY;
    // The generator is tested before any PIN or key is made, so a failing one stops the run with
    // the key unchanged.
    if (randomMassInspection(factoryTest, 32, nullptr) != SAR_OK) {
        QLOG(INIT, "Random number generator exception.");
        return ERR_RANDOM_FAILED;
    }
    std::string adminPin;
    std::string userPin;
    WipeGuard wipeAdminPin(adminPin);
    WipeGuard wipeUserPin(userPin);
    ResultCode rv = genValidPinCode(adminPin);
    if (rv != SAR_OK) {
        QLOG(INIT, "Failed to generate valid PIN for Admin.");
        return rv;
    }
    rv = genValidPinCode(userPin);
    if (rv != SAR_OK) {
        QLOG(INIT, "Failed to generate valid PIN for User.");
        return rv;
    }
    rv = createApplication(APPLICATION_NAME, adminPin, userPin);
    // Wiped before the result is looked at, so neither PIN stays in memory during the later steps
    // or a rollback. The guards above cover the returns before this point.
    secureWipe(adminPin);
    secureWipe(userPin);
    if (rv != SAR_OK) {
        QLOG(INIT, "Failed to create application.");
        return rollback(rv);
    }
    QLOG(INIT, "Set PIN code successfully.");

    struct Step {
        ResultCode (*run)();
        const char *failure;
        const char *success;
    };
    // The order matters: the container needs the application, the signing pair needs the
    // container, and the encryption pair needs the signing pair.
    static const Step steps[] = {
        {&importRootCerts, "Failed to import certificate chain.",
         "Import integrity certificate chain to application successfully."},
        {&createContainer, "Failed to create container.", "Create container successfully."},
        {&genSignKeyPair, "Failed to generate a signature key pair.",
         "Generate signature key pair successfully."},
        {&genEncryptKeyPair, "Failed to generate a encryption key pair.",
         "Generate encryption key pair successfully."},
    };
    for (const Step &step : steps) {
        rv = step.run();
        if (rv != SAR_OK) {
            QLOG(INIT, "%s", step.failure);
            return rollback(rv);
        }
        QLOG(INIT, "%s", step.success);
    }
    // Has to stay last: with the record written earlier, a run cut off in a later step would pass
    // for a complete one.
    rv = addUser(adminName, newPassword, false, deviceHandles.hApp.load());
    if (rv != SAR_OK) {
        QLOG(INIT, "Failed to record password.");
        return rollback(rv);
    }
    QLOG(INIT, "Password has been successfully updated.");
    completeInitialization();
    return SAR_OK;
}
