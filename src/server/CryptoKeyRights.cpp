/*
 * Implements the sharing of key pairs as a lock with many users or one replacer, and passes the
 * login and the check on to their modules. The two counters and the flag are read and changed only
 * under pairMutex. A KeyPairUse waits in its constructor and gives its place back in its
 * destructor, so its scope is the time the pairs are held.
 */
#include "server/CryptoKeyRights.h"

#include <condition_variable>
#include <mutex>

#include "AutoTest/KeyConsistency.h"
#include "KeyManager/DeviceHandles.h"

namespace crypto_service {

namespace {

std::mutex pairMutex;
std::condition_variable pairChanged;
int pairUsers = 0;          // calls holding Mode::Use
int waitingReplacers = 0;   // calls waiting for Mode::Replace
bool replacing = false;     // a call holds Mode::Replace

}  // namespace

ResultCode keyChangeUser(ApplicationLoginScope &login) {
    return ApplicationLoginScope::open(ROLE_USER, deviceHandles.hApp.load(),
                                       ApplicationLoginScope::OnEnd::LeaveOpen, login);
}

ResultCode keyPairCheck(int keyCheckType) { return keyConsistencyTest(keyCheckType); }

KeyPairUse::KeyPairUse(Mode mode) : mode_(mode) {
    std::unique_lock<std::mutex> lock(pairMutex);
    if (mode_ == Mode::Use) {
        pairChanged.wait(lock, [] { return !replacing && waitingReplacers == 0; });
        ++pairUsers;
        return;
    }
    ++waitingReplacers;
    // With two replacements waiting, the first enters and leaves waitingReplacers at 1, so new
    // users keep waiting until the second has finished too.
    pairChanged.wait(lock, [] { return !replacing && pairUsers == 0; });
    --waitingReplacers;
    replacing = true;
}

KeyPairUse::~KeyPairUse() {
    std::lock_guard<std::mutex> lock(pairMutex);
    if (mode_ == Mode::Use) {
        // Only the last user's end can let a replacement in; other users do not wait for it.
        if (--pairUsers == 0 && waitingReplacers > 0) pairChanged.notify_all();
    } else {
        replacing = false;
        pairChanged.notify_all();
    }
}

}  // namespace crypto_service
