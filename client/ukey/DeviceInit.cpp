// Preparing a key for the client: INIT creates the client application, the
// marker file and the container with its two key pairs; REINIT changes the
// PINs and makes new key pairs; RESET removes the application.
#include <algorithm>
#include <cstring>
#include <iostream>

#include "ClientKeyConstants.h"
#include "PrintError.h"
#include "SkfHandles.h"
#include "SkfText.h"
#include "SymmetricSteps.h"
#include "USBKey.h"
#include "util/WipeGuard.h"

namespace ClientCommand {

namespace {

// Asks twice: the first call, without a buffer, reports the size, and the second fills the list.
// Names are appended to the vector, and a key without applications leaves it as it was and still
// counts as success.
ULONG listApplications(DEVHANDLE device, std::vector<std::string> &names) {
    ULONG size = 0;
    ULONG rv = SKF_EnumApplication(device, nullptr, &size);
    if (rv != SAR_OK) {
        printErrorCode("Failed to list applications", rv);
        return rv;
    }
    if (size == 0) return SAR_OK;
    // At least 4096 bytes, even if the key reports fewer; size is then set to the real room, since
    // the second call reads it as the limit.
    std::vector<char> list(std::max<std::size_t>(kMinNameListBuffer, size), 0);
    size = static_cast<ULONG>(list.size());
    rv = SKF_EnumApplication(device, reinterpret_cast<LPSTR>(list.data()), &size);
    if (rv != SAR_OK) {
        printErrorCode("Failed to list applications", rv);
        return rv;
    }
    // The reported length is capped at the buffer, so the split cannot run past its end.
    splitNameList(list.data(), std::min<ULONG>(size, static_cast<ULONG>(list.size())), names);
    return SAR_OK;
}

bool contains(const std::vector<std::string> &names, const char *name) {
    for (const auto &each : names) {
        if (each == name) return true;
    }
    return false;
}

// Creates the container and fills it with a signing pair made in the key and
// an imported encryption pair; then releases the login and the handles.
ULONG makeContainer(DEVHANDLE device, ApplicationHandle &app, const std::string &pin) {
    ContainerHandle container;
    ULONG rv = SKF_CreateContainer(app.get(), skfText(kClientContainer), container.out());
    // A null handle with a success code is turned into SAR_FAIL, so that the caller does not take
    // the failure for SAR_OK.
    if (rv != SAR_OK || container.get() == nullptr) {
        rv = rv != SAR_OK ? rv : SAR_FAIL;
        printErrorCode("Failed to create container", rv);
        return rv;
    }
    ULONG tries = 0;
    // Both callers arrive after an ADMIN_TYPE login, under which the container was created; the
    // key pairs are made after this USER_TYPE login.
    rv = SKF_VerifyPIN(app.get(), USER_TYPE, skfText(pin), &tries);
    if (rv != SAR_OK) {
        printErrorCode("Failed to verify user's pin code", rv);
        return rv;
    }
    // The handle from creation is dropped and the container opened afresh.
    container.reset();
    rv = SKF_OpenContainer(app.get(), skfText(kClientContainer), container.out());
    if (rv != SAR_OK) {
        printErrorCode("Failed to open container", rv);
        return rv;
    }
    ECCPUBLICKEYBLOB signingKey;
    std::memset(&signingKey, 0, sizeof signingKey);
    // Must come before genEncryptKeyPair, which exports this signing public key from the container
    // and wraps the encryption pair for it. The copy returned here is not used.
    rv = SKF_GenECCKeyPair(container.get(), SGD_SM2_1, &signingKey);
    std::memset(&signingKey, 0xFF, sizeof signingKey);
    if (rv != SAR_OK) {
        printErrorCode("Failed to generate key", rv);
        return rv;
    }
    rv = USBKey::genEncryptKeyPair(device, container.get());
    if (rv != SAR_OK) {
        printErrorCode("Failed to generate encrypt key", rv);
        return rv;
    }
    // Ends the PIN login on the application once the keys are in place.
    rv = SKF_ClearSecureState(app.get());
    if (rv != SAR_OK) {
        printErrorCode("Failed to clear secure state", rv);
        return rv;
    }
    // release gives up ownership, so the handle is closed once, here, where the result can be
    // checked. The container is closed before the application that holds it.
    rv = SKF_CloseContainer(container.release());
    if (rv != SAR_OK) {
        printErrorCode("Failed to close container", rv);
        return rv;
    }
    // app belongs to the caller, whose handle object no longer owns anything after this.
    rv = SKF_CloseApplication(app.release());
    if (rv != SAR_OK) {
        printErrorCode("Failed to close application", rv);
        return rv;
    }
    return SAR_OK;
}

// Prepares a key that has no client application yet. It needs the device authentication that
// initDevice does first, and it deletes every application it finds except the daemon's.
ULONG initFresh(DEVHANDLE device, const std::vector<std::string> &apps, const std::string &pin) {
    // Tested before the first deletion, so a key already prepared is refused with its applications
    // intact.
    if (contains(apps, kClientApplication)) {
        printErrorCode("The target application already exists", SAR_APPLICATION_EXISTS);
        return SAR_APPLICATION_EXISTS;
    }
    for (const auto &name : apps) {
        if (name == kDaemonApplication) continue;
        std::cout << "[INIT] Will delete the application " << name << std::endl;
        ULONG rv = SKF_DeleteApplication(device, skfText(name));
        if (rv != SAR_OK) {
            printErrorCode("Failed to delete application", rv);
            return rv;
        }
    }
    ApplicationHandle app;
    // The administrator and the user get the same PIN, with 5 tries each. That is why reinit can
    // change both with one old PIN.
    ULONG rv = SKF_CreateApplication(device, skfText(kClientApplication), skfText(pin),
                                     kClientPinTries, skfText(pin), kClientPinTries,
                                     kClientCreateFileRights, app.out());
    if (rv != SAR_OK) {
        printErrorCode("Failed to create application", rv);
        return rv;
    }
    ULONG tries = 0;
    // Creating files in this application and writing the marker both take administrator rights.
    rv = SKF_VerifyPIN(app.get(), ADMIN_TYPE, skfText(pin), &tries);
    if (rv != SAR_OK) {
        printErrorCode("Failed to verify admin pin", rv);
        return rv;
    }
    // The file has 32 bytes, of which the marker fills 11. Users may read it, so reinit can check
    // it after a user login alone.
    rv = SKF_CreateFile(app.get(), skfText(kClientFlagFile), kClientFlagFileSize,
                        kClientFlagReadRights, kClientFlagWriteRights);
    if (rv != SAR_OK) {
        printErrorCode("Failed to create usb key flag file", rv);
        return rv;
    }
    // Holds the 11 letters of the marker without a terminating zero; reinit compares exactly these
    // bytes.
    BYTE content[kClientFlagContentLength];
    std::memcpy(content, kClientFlagContent, sizeof content);
    rv = SKF_WriteFile(app.get(), skfText(kClientFlagFile), 0, content, sizeof content);
    if (rv != SAR_OK) {
        printErrorCode("Failed to write usb key flag file", rv);
        return rv;
    }
    return makeContainer(device, app, pin);
}

// Checks the old PIN and the marker file before it changes anything, then changes both PINs and
// replaces the container with its key pairs. The application and the marker file stay.
ULONG reinit(DEVHANDLE device, const std::string &newPin, const std::string &oldPin) {
    ApplicationHandle app;
    ULONG rv = SKF_OpenApplication(device, skfText(kClientApplication), app.out());
    if (rv != SAR_OK) {
        printErrorCode("Failed to open application", rv);
        return rv;
    }
    ULONG tries = 0;
    rv = SKF_VerifyPIN(app.get(), USER_TYPE, skfText(oldPin), &tries);
    if (rv != SAR_OK) {
        printErrorCode("Failed to verify old pin code", rv);
        return rv;
    }
    BYTE flag[kClientFlagFileSize] = {0};
    ULONG flagLength = sizeof flag;
    // Reads just the 11 marker bytes from the start of the file. A read error is printed with its
    // own code but returned as SAR_FAIL.
    rv = SKF_ReadFile(app.get(), skfText(kClientFlagFile), 0, kClientFlagContentLength, flag,
                      &flagLength);
    if (rv != SAR_OK) {
        printBracketCode("Failed to read usb key flag file", rv);
        return SAR_FAIL;
    }
    // The length is compared too, so a short read does not pass as a match.
    if (flagLength != kClientFlagContentLength ||
        std::memcmp(flag, kClientFlagContent, kClientFlagContentLength) != 0) {
        std::cout << "Failed to check USB Key flag file content" << std::endl;
        return SAR_FAIL;
    }
    // The administrator's PIN equals the user's since initFresh, so the old PIN just verified for
    // the user serves here as well.
    rv = SKF_ChangePIN(app.get(), ADMIN_TYPE, skfText(oldPin), skfText(newPin), &tries);
    if (rv != SAR_OK) {
        printErrorCode("Failed to change old pin code for admin", rv);
        std::cout << "Remaining retries: " << tries << std::endl;
        return rv;
    }
    rv = SKF_ChangePIN(app.get(), USER_TYPE, skfText(oldPin), skfText(newPin), &tries);
    if (rv != SAR_OK) {
        printErrorCode("Failed to change pin code for user", rv);
        return rv;
    }
    // Changes the login from user to administrator, under the new PIN, before the container is
    // deleted and created again.
    rv = SKF_VerifyPIN(app.get(), ADMIN_TYPE, skfText(newPin), &tries);
    if (rv != SAR_OK) {
        printErrorCode("Failed to verify admin's pin code", rv);
        return rv;
    }
    // The old key pairs go with the container, and its name becomes free for makeContainer, which
    // creates it again.
    rv = SKF_DeleteContainer(app.get(), skfText(kClientContainer));
    if (rv != SAR_OK) {
        printErrorCode(std::string("Failed to delete container ") + kClientContainer, rv);
        return rv;
    }
    return makeContainer(device, app, newPin);
}

}  // namespace

// Names end in a zero byte and the list in a second one: "ab", 0, "cd", 0, 0 gives ab and cd. A
// last name without its zero byte is dropped, and a null list gives no names.
void splitNameList(const char *list, ULONG length, std::vector<std::string> &names) {
    std::string name;
    bool previousZero = false;
    for (ULONG i = 0; list != nullptr && i < length; ++i) {
        if (list[i] == '\0') {
            if (previousZero) return;
            if (!name.empty()) names.push_back(name);
            name.clear();
            previousZero = true;
        } else {
            name.push_back(list[i]);
            previousZero = false;
        }
    }
}

// Challenge and response: the device gives 16 random bytes, they are encrypted under the
// authentication code, and SKF_DevAuth lets the device check the result.
ULONG authenticateDevice(DEVHANDLE device, const std::vector<uint8_t> &authCode) {
    BYTE key[kDevAuthKeyLength] = {0};
    WipeGuard keyGuard(key);
    // A code of 20 bytes is cut to its first 16; one of 8 bytes fills the first half and leaves
    // zeros in the rest.
    std::memcpy(key, authCode.data(), std::min(authCode.size(), sizeof key));
    BYTE challenge[16] = {0};
    ULONG rv = SKF_GenRandom(device, challenge, sizeof challenge);
    if (rv != SAR_OK) {
        printBracketCode("Failed to generate random", rv);
        return rv;
    }
    // Twice the 16 bytes expected, as spare room for the cipher's output; just the first 16 are
    // sent back.
    BYTE answer[32] = {0};
    ULONG answerLength = sizeof answer;
    rv = encryptUnderRawKey(
        device, key, challenge, sizeof challenge, answer, &answerLength,
        {"Failed to set symm key", "Failed to init encrypt", "Failed to do encrypt"},
        printBracketCode);
    // encryptUnderRawKey was given the messages and the printer for its three steps, so nothing
    // more is printed here.
    if (rv != SAR_OK) return rv;
    rv = SKF_DevAuth(device, answer, 16);
    if (rv != SAR_OK) {
        printBracketCode("Failed to do dev auth", rv);
        return rv;
    }
    return SAR_OK;
}

// Connects, authenticates where the type calls for it, lists the applications and then branches by
// type. Returns SAR_OK, which is 0, or a nonzero code after printing the reason.
ULONG USBKey::initDevice(INIT_TYPE type, const std::string &device,
                         const std::vector<uint8_t> &authCode, const std::string &pin,
                         const std::string &oldPin) {
    // The range test relies on REINIT lying between INIT and RESET in the enumeration.
    if (static_cast<int>(type) < INIT || static_cast<int>(type) > RESET) {
        std::cerr << "Invalid init type." << std::endl;
        return static_cast<ULONG>(-1);
    }
    DeviceHandle dev;
    ULONG rv = SKF_ConnectDev(skfText(device), dev.out());
    if (rv != SAR_OK) {
        printErrorCode("Failed to connect USB Key device", rv);
        return rv;
    }
    // REINIT skips this step; it is admitted by the old PIN, which reinit verifies.
    if (type == INIT || type == RESET) {
        if (authCode.empty()) {
            printErrorCode("Invalid key auth code", SAR_FAIL);
            return SAR_FAIL;
        }
        rv = authenticateDevice(dev.get(), authCode);
        if (rv != SAR_OK) {
            printErrorCode("Failed to check usb key device authority", rv);
            return rv;
        }
    }
    std::vector<std::string> apps;
    rv = listApplications(dev.get(), apps);
    if (rv != SAR_OK) return rv;
    // A key without applications is a normal start for INIT, but leaves REINIT and RESET nothing
    // to work on.
    if (apps.empty() && type != INIT) {
        printErrorCode("No actionable target container", SAR_APPLICATION_NAME_INVALID);
        return SAR_APPLICATION_NAME_INVALID;
    }
    if (type == INIT) return initFresh(dev.get(), apps, pin);
    if (!contains(apps, kClientApplication)) {
        printErrorCode("The target application does not exist", SAR_APPLICATION_NAME_INVALID);
        return SAR_APPLICATION_NAME_INVALID;
    }
    if (type == REINIT) return reinit(dev.get(), pin, oldPin);
    // What remains is RESET: just the client's application goes, with the container and marker
    // file inside it, and other applications stay.
    rv = SKF_DeleteApplication(dev.get(), skfText(kClientApplication));
    if (rv != SAR_OK) {
        printErrorCode("Failed to delete application", rv);
        return rv;
    }
    return SAR_OK;
}

}  // namespace ClientCommand
