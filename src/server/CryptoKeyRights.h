// The cryptographic service's use of the role and self-test modules: the user
// PIN login to the workspace application, the key-pair check, and the rule
// under which calls share the user container's key pairs.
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

// Held by a call from its key-pair check to its use of the pair checked:
// any number of calls share the pairs (Mode::Use), while a call that replaces
// a pair waits for them and holds the pairs alone (Mode::Replace), so no check
// sees a pair change between its two halves. A waiting replacement goes
// before calls that arrive after it.
class KeyPairUse {
  public:
    enum class Mode { Use, Replace };
    explicit KeyPairUse(Mode mode);
    ~KeyPairUse();
    KeyPairUse(const KeyPairUse &) = delete;
    KeyPairUse &operator=(const KeyPairUse &) = delete;

  private:
    Mode mode_;
};

}  // namespace crypto_service
