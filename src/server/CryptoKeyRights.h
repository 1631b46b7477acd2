// The cryptographic service's use of the role and self-test modules: the user
// PIN login to the workspace application and the key-pair check.
#pragma once

#include "RoleManager/ApplicationLoginScope.h"
#include "util/ResultCode.h"

namespace crypto_service {

// The user PIN login to the workspace application. `login` holds it for the
// caller's operation, so that a self-test or account operation that ends its
// own login meanwhile cannot revoke it; the login stays open afterwards.
ResultCode keyChangeUser(ApplicationLoginScope &login);
// keyConsistencyTest of the given KeyCheckType.
ResultCode keyPairCheck(int keyCheckType);

}  // namespace crypto_service
