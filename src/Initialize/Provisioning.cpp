#include "Initialize/Provisioning.h"

#include <cstring>

#include "Initialize/ApplicationObjects.h"
#include "Initialize/ProvisioningCheck.h"
#include "Initialize/ProvisioningSteps.h"
#include "KeyManager/DeviceHandles.h"
#include "KeyManager/DeviceManager.h"
#include "KeyManager/KeyPrimitives.h"
#include "Logger/Logger.h"
#include "RoleManager/PasswordRules.h"
#include "util/Constants.h"
#include "util/WipeGuard.h"

const char *getInitTypeName(const int &type) {
    switch (type) {
        case INIT:
            return "initialization";
        case RESET:
            return "reset";
        case 2:
            return "reinitialize";
        default:
            return "UNKNOWN";
    }
}

std::string pinFromRandomBytes(const uint8_t *bytes, size_t count) {
    const size_t charsetSize = std::strlen(PIN_CHARSET);
    std::string pin;
    pin.reserve(count);
    for (size_t i = 0; i < count; ++i) pin.push_back(PIN_CHARSET[bytes[i] % charsetSize]);
    return pin;
}

ResultCode genValidPinCode(std::string &pin) {
    uint8_t random[APPLICATION_PIN_LENGTH] = {};
    WipeGuard wipeRandom(random);
    ResultCode rv = genValidRandom(sizeof(random), random);
    if (rv != SAR_OK) {
        QLOG(INIT, "genValidRandom failed, rv=0x%08x.", rv);
        return rv;
    }
    std::string fresh = pinFromRandomBytes(random, sizeof random);
    secureWipe(pin);
    pin.swap(fresh);  // the wiped old storage goes with fresh
    return SAR_OK;
}

namespace {

ResultCode resetModule() {
    ResultCode rv = SAR_OK;
    if (deviceHandles.hDev.load() == nullptr) {
        QLOG(INIT, "No %s available.", "device");
        rv = ERR_NO_DEVICE;
    } else {
        rv = deleteApplication();
    }
    if (rv != SAR_OK) {
        QLOG(INIT, "Reset module has failed to operate.");
        return rv;
    }
    QLOG(INIT, "Reset module has been successful.");
    return SAR_OK;
}

// INIT skips a key that holds a whole provisioning, or one whose application
// it cannot read far enough to tell: nothing of it is deleted.
bool keptAsItIs(KeyHolding holding) {
    return holding == KeyHolding::COMPLETE || holding == KeyHolding::UNKNOWN;
}

ResultCode initModule(const std::string &adminName, const std::string &newPassword,
                      bool &skipped) {
    if (newPassword.empty()) {
        QLOG(INIT, "The new password cannot be empty or the same as the default password.");
        return ERR_PASSWORD_UNCHANGED;
    }
    if (!isPasswordValid(newPassword)) {
        QLOG(INIT, "The complexity of the new password does not meet the requirements.");
        return ERR_INIT_PASSWORD_COMPLEXITY;
    }
    // What is left of a provisioning that was cut off goes first; the key
    // is then blank again. The key is looked at once more right before: only
    // an application without the administrator's record is ever deleted.
    const KeyHolding holding = inspectKey();
    ResultCode rv = SAR_OK;
    if (keptAsItIs(holding)) {
        QLOG(INIT, "skip the initialization.");
        skipped = true;
        return SAR_OK;
    }
    if (holding == KeyHolding::UNREACHABLE) {
        rv = ERR_NO_DEVICE;
    } else if (holding == KeyHolding::HALF_MADE) {
        QLOG(INIT, "Removing the unfinished application %s.", APPLICATION_NAME);
        rv = deleteApplication();
    }
    if (rv == SAR_OK) rv = baseDevInit(adminName, newPassword);
    if (rv != SAR_OK) {
        QLOG(INIT, "Module %s failed.", getInitTypeName(INIT));
        QLOG(INIT, "Failed to execute initialization command.");
        return rv;
    }
    QLOG(INIT, "Module %s successful.", getInitTypeName(INIT));
    return SAR_OK;
}

}  // namespace

ResultCode initializeModule(const int &type, const std::string &adminName,
                            const uint8_t *deviceAuthKey, const std::string &newPassword,
                            bool *skipped) {
    bool kept = false;
    if (skipped != nullptr) *skipped = false;
    if (deviceHandles.hDev.load() == nullptr) {
        QLOG(INIT, "No %s available.", "device");
        return ERR_NO_DEVICE;
    }
    // Only a provisioning that finished is kept, without a look at the
    // device code or the password; one cut off half way is replaced (after
    // the device authentication below).
    if (type == INIT && keptAsItIs(inspectKey())) {
        QLOG(INIT, "skip the initialization.");
        if (skipped != nullptr) *skipped = true;
        return SAR_OK;
    }
    QLOG(INIT, "The type of operation to be performed is: %s.", getInitTypeName(type));
    ResultCode rv = devAuth(deviceAuthKey, deviceAuthKey == nullptr ? 0 : DEVICE_AUTH_KEY_LENGTH);
    if (rv != SAR_OK) {
        QLOG(INIT, "Device authorization failed.");
        return rv;
    }
    QLOG(INIT, "Device authorization success.");
    switch (type) {
        case RESET:
            return resetModule();
        case INIT:
            rv = initModule(adminName, newPassword, kept);
            if (skipped != nullptr) *skipped = kept;
            return rv;
        default:
            QLOG(INIT, "Unknown operation type, cannot be processed.");
            QLOG(INIT, "Failed to execute initialization command.");
            return ERR_UNSUPPORTED_OPERATION;
    }
}
