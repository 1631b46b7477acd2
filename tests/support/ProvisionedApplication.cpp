#include "KeyManager/DeviceHandles.h"
#include "RoleManager/PinArchive.h"
#include "SimulatedKey.h"

SimulatedKey makeProvisionedApplication(const char *folderPrefix, const std::string &serial,
                                        const char *adminPin, const char *userPin) {
    SimulatedKey key = makeKeyWithApplication(folderPrefix, serial, adminPin, userPin);
    requireSkf(recordPinCode(ROLE_ADMIN, adminPin, key.application), "recordPinCode admin");
    requireSkf(recordPinCode(ROLE_USER, userPin, key.application), "recordPinCode user");
    requireSkf(SKF_ClearSecureState(key.application), "SKF_ClearSecureState");
    deviceHandles.hDev = key.device;
    deviceHandles.hApp = key.application;
    return key;
}
