#include "Initialize/ProvisioningCheck.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "FileManager/ApplicationLookup.h"
#include "FileManager/FileRewrite.h"
#include "Initialize/ApplicationObjects.h"
#include "KeyManager/DeviceHandles.h"
#include "Logger/Logger.h"
#include "RoleManager/AccountFile.h"
#include "RoleManager/AdminStatus.h"
#include "RoleManager/UserInfo.h"
#include "main/DaemonOptions.h"
#include "util/Constants.h"

namespace {

bool listed(const std::vector<std::string> &names, const std::string &name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The application handle for the look: the module's own, or one opened here.
class LookHandle {
  public:
    LookHandle() : handle_(deviceHandles.hApp.load()) {
        if (handle_ != nullptr) return;
        HAPPLICATION opened = nullptr;
        if (SKF_OpenApplication(deviceHandles.hDev.load(),
                                reinterpret_cast<LPSTR>(const_cast<char *>(APPLICATION_NAME)),
                                &opened) == SAR_OK) {
            handle_ = opened;
            owned_ = true;
        }
    }
    ~LookHandle() {
        if (owned_) SKF_CloseApplication(handle_);
    }
    LookHandle(const LookHandle &) = delete;
    LookHandle &operator=(const LookHandle &) = delete;
    HAPPLICATION get() const { return handle_; }

  private:
    HAPPLICATION handle_;
    bool owned_ = false;
};

KeyHolding inspectApplication(HAPPLICATION application) {
    // The names first: an account file that was never created needs no login
    // to be found absent (the PIN archives that the login reads may be
    // missing too on a key cut off early).
    std::vector<std::string> files;
    ResultCode rv = listFiles(files, application);
    if (rv == SAR_FAIL) return KeyHolding::HALF_MADE;  // no file at all
    if (rv != SAR_OK) return KeyHolding::UNKNOWN;
    if (!listed(files, ADMIN_SHADOW_FILE) && !listed(files, rewriteCopyName(ADMIN_SHADOW_FILE)))
        return KeyHolding::HALF_MADE;

    std::lock_guard<std::recursive_mutex> accounts(accountMutex());
    std::vector<UserInfo> records;
    if (getUserInfos(records, true, application) != RESULT_OK) return KeyHolding::UNKNOWN;
    // A file created but never written holds no record with a password.
    for (const UserInfo &record : records) {
        if (!record.name.empty() && !record.password.empty()) return KeyHolding::COMPLETE;
    }
    return KeyHolding::HALF_MADE;
}

}  // namespace

KeyHolding inspectKey() {
    std::vector<std::string> applications;
    const ResultCode rv = listApplications(applications, deviceHandles.hDev.load());
    // SAR_FAIL: the key answered that it holds no application at all.
    if (rv == SAR_FAIL) return KeyHolding::NO_APPLICATION;
    if (rv != SAR_OK) return KeyHolding::UNREACHABLE;
    if (!listed(applications, APPLICATION_NAME)) return KeyHolding::NO_APPLICATION;
    LookHandle application;
    if (application.get() == nullptr) return KeyHolding::UNKNOWN;
    return inspectApplication(application.get());
}

const char *keyHoldingName(KeyHolding holding) {
    switch (holding) {
        case KeyHolding::NO_APPLICATION:
            return "no application";
        case KeyHolding::HALF_MADE:
            return "an unfinished application";
        case KeyHolding::COMPLETE:
            return "a provisioned application";
        case KeyHolding::UNREACHABLE:
            return "nothing that could be read";
        default:
            return "an unreadable application";
    }
}

void setAdminStatusFromAccount(HAPPLICATION application) {
    UserInfo admin;
    WipeGuard wipeAdmin(admin.password);
    if (getUserInfoByName(adminAccountName, admin, application) < 0) {
        setAdminStatus(0);
    } else {
        setAdminStatus(static_cast<int>(admin.tries));
    }
}
