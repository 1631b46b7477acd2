#include "server/CryptoKeyRights.h"

#include "AutoTest/KeyConsistency.h"
#include "KeyManager/DeviceHandles.h"

namespace crypto_service {

ResultCode keyChangeUser(ApplicationLoginScope &login) {
    return ApplicationLoginScope::open(ROLE_USER, deviceHandles.hApp.load(),
                                       ApplicationLoginScope::OnEnd::LeaveOpen, login);
}

ResultCode keyPairCheck(int keyCheckType) { return keyConsistencyTest(keyCheckType); }

}  // namespace crypto_service
