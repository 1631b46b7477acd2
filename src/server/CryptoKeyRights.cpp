#include "server/CryptoKeyRights.h"

#include <vector>

#include "AutoTest/KeyConsistency.h"
#include "KeyManager/DeviceHandles.h"
#include "Logger/Logger.h"
#include "RoleManager/PinArchive.h"
#include "RoleManager/PinVerify.h"
#include "RoleManager/Role.h"
#include "util/WipeGuard.h"

namespace crypto_service {

ResultCode keyChangeUser() {
    HAPPLICATION application = deviceHandles.hApp.load();
    std::vector<uint8_t> pin;
    WipeGuard pinGuard(pin);
    ResultCode rv = getPinCode(ROLE_USER, pin, application);
    if (rv != 0) {
        QLOG(PIN, "Failed to get PIN for %s.", getRoleName(ROLE_USER));
        return rv;
    }
    rv = verifyPIN(ROLE_USER, pin, application, false, std::vector<uint8_t>(), nullptr);
    if (rv != 0) {
        QLOG(PIN, "Failed to verify PIN for %s.", getRoleName(ROLE_USER));
        return rv;
    }
    return 0;
}

ResultCode keyPairCheck(int keyCheckType) { return keyConsistencyTest(keyCheckType); }

}  // namespace crypto_service
