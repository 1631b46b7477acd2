// Application logins shared by the daemon's threads.
//
// A PIN login opens the key application's security state for every thread of
// the process, and clearing it (SKF_ClearSecureState) closes it for all of
// them. So no operation may clear the state while another one still works
// under it. Every login-scoped operation holds an ApplicationLoginScope for as long
// as it needs the rights; the registry behind it counts the holders per
// application handle and clears the state only when the last holder ends and
// at least one of the holders asked for the clearing. Logins made and cleared
// only through here never revoke each other.
#pragma once

#include <cstdint>
#include <vector>

#include "Session/RoleType.h"
#include "skf/skf.h"
#include "util/ResultCode.h"

class ApplicationLoginScope {
public:
    enum class OnEnd {
        ClearState,  // the state is cleared once no holder is left
        LeaveOpen,   // the login stays open after this holder ends
    };

    // Reads the role's PIN from its archive and presents it; on success out
    // holds the login. Failures are logged ("Failed to get PIN for %s." /
    // "Failed to verify PIN for %s.") and their codes returned.
    static ResultCode open(ROLETYPE role, HAPPLICATION application, OnEnd onEnd,
                           ApplicationLoginScope &out);
    // The same with a PIN the caller knows (provisioning, before the archives exist).
    static ResultCode openWithPin(ROLETYPE role, const std::vector<uint8_t> &pin,
                                  HAPPLICATION application, OnEnd onEnd, ApplicationLoginScope &out);

    ApplicationLoginScope() = default;
    ~ApplicationLoginScope() { release(); }
    ApplicationLoginScope(ApplicationLoginScope &&other) noexcept;
    ApplicationLoginScope &operator=(ApplicationLoginScope &&other) noexcept;
    ApplicationLoginScope(const ApplicationLoginScope &) = delete;
    ApplicationLoginScope &operator=(const ApplicationLoginScope &) = delete;

    bool held() const { return application_ != nullptr; }
    // Ends this holding now (also done by the destructor).
    void release() noexcept;

    // Holders currently counted for the application (for tests and diagnostics).
    static int holders(HAPPLICATION application);

private:
    HAPPLICATION application_ = nullptr;
    OnEnd onEnd_ = OnEnd::ClearState;
};
