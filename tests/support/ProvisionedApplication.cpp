/*
 * Extends a freshly made simulated key with the records of its two PINs and publishes its handles
 * in the global deviceHandles. The handles are set last, so a step that throws through requireSkf
 * leaves them as they were.
 */
#include "KeyManager/DeviceHandles.h"
#include "RoleManager/PinArchive.h"
#include "SimulatedKey.h"

void recordPinArchives(HAPPLICATION application, const char *adminPin, const char *userPin) {
    requireSkf(SKF_VerifyPIN(application, ADMIN_TYPE, skfText(adminPin), nullptr),
               "SKF_VerifyPIN admin");
    requireSkf(recordPinCode(ROLE_ADMIN, adminPin, application), "recordPinCode admin");
    requireSkf(recordPinCode(ROLE_USER, userPin, application), "recordPinCode user");
    // Key creation also leaves the administrator verified; clearing here means callers start
    // without that login.
    requireSkf(SKF_ClearSecureState(application), "SKF_ClearSecureState");
}

SimulatedKey makeProvisionedApplication(const char *folderPrefix, const std::string &serial,
                                        const char *adminPin, const char *userPin) {
    SimulatedKey key = makeKeyWithApplication(folderPrefix, serial, adminPin, userPin);
    recordPinArchives(key.application, adminPin, userPin);
    deviceHandles.hDev = key.device;
    deviceHandles.hApp = key.application;
    return key;
}
