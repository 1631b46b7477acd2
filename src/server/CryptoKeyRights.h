// The cryptographic service's use of the role and self-test modules: the user
// PIN login to the workspace application and the key-pair check.
#pragma once

#include "util/ResultCode.h"

namespace crypto_service {

// The user PIN login to the workspace application (getPinCode, verifyPIN);
// the PIN is wiped, the login stays open after the call.
ResultCode keyChangeUser();
// keyConsistencyTest of the given KeyCheckType.
ResultCode keyPairCheck(int keyCheckType);

}  // namespace crypto_service
