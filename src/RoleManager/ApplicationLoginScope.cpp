/*
 * Counts, per application handle, the scopes that rely on a PIN login, so that the key's security
 * state is cleared at the end of the last one. open fetches the PIN and passes it to openWithPin,
 * which presents it and adds a holder; release takes that holder away again. registryMutex is held
 * across the key calls as well as the counting, so logins and clearings made here run one after
 * the other.
 */
#include "RoleManager/ApplicationLoginScope.h"

#include <map>
#include <mutex>
#include <utility>

#include "Logger/Logger.h"
#include "RoleManager/PinArchive.h"
#include "RoleManager/PinVerify.h"
#include "RoleManager/Role.h"
#include "util/WipeGuard.h"

namespace {

struct LoginCount {
    int holders = 0;
    // Once set it stays until the entry is erased. If a ClearState holder ends first (2 to 1) and
    // a LeaveOpen holder ends last (1 to 0), the state is still cleared.
    bool clearWhenIdle = false;
};

// One mutex for the whole registry: the PIN is presented and the holder
// counted under it, so a clearing can never fall between the two.
std::mutex registryMutex;
std::map<HAPPLICATION, LoginCount> registry;

}  // namespace

ResultCode ApplicationLoginScope::openWithPin(ROLETYPE role, const std::vector<uint8_t> &pin,
                                         HAPPLICATION application, OnEnd onEnd,
                                         ApplicationLoginScope &out) {
    // Must come before registryMutex is taken: release locks the same mutex, which is not
    // recursive.
    out.release();
    if (application == nullptr) {
        QLOG(PIN, "No %s available.", "application");
        return ERR_NO_APPLICATION;
    }
    std::lock_guard<std::mutex> lock(registryMutex);
    ResultCode rv = verifyPIN(role, pin, application, false, {}, nullptr);
    if (rv != RESULT_OK) {
        QLOG(PIN, "Failed to verify PIN for %s.", getRoleName(role));
        return rv;
    }
    try {
        ++registry[application].holders;
    } catch (...) {
        // Without a count nobody would end this login: end it now, unless
        // others still work under it.
        auto it = registry.find(application);
        if (it == registry.end() || it->second.holders == 0) SKF_ClearSecureState(application);
        return ERR_ALLOC;
    }
    // Filled in only after the count went up, so a scope whose opening failed has nothing to
    // release.
    out.application_ = application;
    out.onEnd_ = onEnd;
    return RESULT_OK;
}

ResultCode ApplicationLoginScope::open(ROLETYPE role, HAPPLICATION application, OnEnd onEnd,
                                  ApplicationLoginScope &out) {
    out.release();
    std::vector<uint8_t> pin;
    WipeGuard wipePin(pin);
    ResultCode rv = getPinCode(role, pin, application);
    if (rv != RESULT_OK) {
        QLOG(PIN, "Failed to get PIN for %s.", getRoleName(role));
        return rv;
    }
    return openWithPin(role, pin, application, onEnd, out);
}

// The holder changes owner without touching the registry. The source keeps a null handle, so its
// destructor does not count the same holder down a second time.
ApplicationLoginScope::ApplicationLoginScope(ApplicationLoginScope &&other) noexcept
    : application_(std::exchange(other.application_, nullptr)), onEnd_(other.onEnd_) {}

ApplicationLoginScope &ApplicationLoginScope::operator=(ApplicationLoginScope &&other) noexcept {
    if (this != &other) {
        release();
        application_ = std::exchange(other.application_, nullptr);
        onEnd_ = other.onEnd_;
    }
    return *this;
}

void ApplicationLoginScope::release() noexcept {
    if (application_ == nullptr) return;
    // Emptying the handle first makes a repeated release, such as an explicit one followed by the
    // destructor, do nothing.
    HAPPLICATION application = std::exchange(application_, nullptr);
    std::lock_guard<std::mutex> lock(registryMutex);
    auto it = registry.find(application);
    if (it == registry.end()) return;
    LoginCount &count = it->second;
    if (onEnd_ == OnEnd::ClearState) count.clearWhenIdle = true;
    if (--count.holders > 0) return;
    if (count.clearWhenIdle) SKF_ClearSecureState(application);
    registry.erase(it);
}

int ApplicationLoginScope::holders(HAPPLICATION application) {
    std::lock_guard<std::mutex> lock(registryMutex);
    auto it = registry.find(application);
    return it == registry.end() ? 0 : it->second.holders;
}
