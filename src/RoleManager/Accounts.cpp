#include "RoleManager/Accounts.h"

#include <openssl/crypto.h>

#include <mutex>
#include <vector>

#include "FileManager/NameRules.h"
#include "Logger/Logger.h"
#include "RoleManager/AccountFile.h"
#include "RoleManager/AdminStatus.h"
#include "RoleManager/PasswordRules.h"
#include "RoleManager/UserInfo.h"

namespace {

using AccountLock = std::lock_guard<std::recursive_mutex>;

// The common checks of every operation, before the files are touched.
ResultCode checkArguments(const std::string &name, HAPPLICATION application) {
    if (application == nullptr) {
        QLOG(PIN, "No %s available.", "application");
        return ERR_NO_APPLICATION;
    }
    if (!isValidAccountName(name)) {
        QLOG(PIN, "Invalid user name, %zu bytes.", name.size());
        return ERR_BAD_PARAM;
    }
    return RESULT_OK;
}

bool samePassword(const std::string &a, const std::string &b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The try counters: read the name's file, change the record's tries, write
// the file back.
enum class CountChange { Decrease, Reset };

ResultCode changeTries(const std::string &name, CountChange change, HAPPLICATION application) {
    ResultCode rv = checkArguments(name, application);
    if (rv != RESULT_OK) return rv;
    AccountLock lock(accountMutex());
    const bool adminFile = isAdminAccount(name);
    std::vector<UserInfo> list;
    rv = getUserInfos(list, adminFile, application);
    if (rv != RESULT_OK) {
        QLOG(PIN, "Failed to get user informations.");
        return rv;
    }
    int index = findUserIndex(list, name);
    if (index < 0) {
        if (change == CountChange::Decrease) QLOG(PIN, "User %s does not exist.", name.c_str());
        return ERR_NO_SUCH_USER;
    }
    UserInfo &record = list[static_cast<size_t>(index)];
    if (change == CountChange::Decrease) {
        // A locked record stays at 0 rather than wrapping around.
        if (record.tries > 0) --record.tries;
        if (adminFile) setAdminStatus(static_cast<int>(record.tries));
    } else {
        record.tries = ACCOUNT_MAX_TRIES;
        if (adminFile) setAdminStatus(1);
    }
    rv = writeUserInfos(list, adminFile, application);
    if (rv != RESULT_OK) QLOG(PIN, "Failure to record user information.");
    return rv;
}

}  // namespace

ResultCode recordUserPassword(const std::string &name, const std::string &password,
                              HAPPLICATION application) {
    ResultCode rv = checkArguments(name, application);
    if (rv != RESULT_OK) return rv;
    AccountLock lock(accountMutex());
    if (!checkPasswordComplexity(password)) {
        QLOG(PIN, "Password complexity of %s fails checking.", name.c_str());
        return SAR_FAIL;
    }
    const bool adminFile = isAdminAccount(name);
    std::vector<UserInfo> list;
    rv = getUserInfos(list, adminFile, application);
    if (rv != RESULT_OK) {
        QLOG(PIN, "Failed to get user informations.");
        return rv;
    }
    list.emplace_back(name, password, ACCOUNT_MAX_TRIES);
    if (list.size() > ACCOUNT_FILE_MAX_RECORDS) {
        QLOG(PIN, "Failed to add user %s, the number of users exceeds the limit.", name.c_str());
        return ERR_USER_LIMIT;
    }
    rv = writeUserInfos(list, adminFile, application);
    if (rv != RESULT_OK) {
        QLOG(PIN, "Failed to record password for user %s.", name.c_str());
        return rv;
    }
    return RESULT_OK;
}

ResultCode addUser(const std::string &name, const std::string &password, bool checkCaller,
                   HAPPLICATION application) {
    ResultCode rv = checkArguments(name, application);
    if (rv != RESULT_OK) return rv;
    AccountLock lock(accountMutex());
    if (checkCaller) {
        std::string caller = getCurrentUserName();
        if (!isAdminAccount(caller)) {
            QLOG(PIN, "Intent to add new user using %s.", caller.c_str());
            return ERR_NOT_ADMIN;
        }
        if (isAdminAccount(name)) {
            QLOG(PIN, "Intent to add administrator.");
            return ERR_ADMIN_NAME_GIVEN;
        }
    }
    UserInfo existing;
    if (getUserInfoByName(name, existing, application) >= 0) {
        QLOG(PIN, "Username %s already exists.", name.c_str());
        return ERR_USER_EXISTS;
    }
    rv = recordUserPassword(name, password, application);
    if (rv != RESULT_OK) {
        QLOG(PIN, "Failed to log user %s to database.", name.c_str());
        return rv;
    }
    QLOG(PIN, "Successfully added user %s.", name.c_str());
    return RESULT_OK;
}

ResultCode deleteUser(const std::string &name, HAPPLICATION application) {
    ResultCode rv = checkArguments(name, application);
    if (rv != RESULT_OK) return rv;
    AccountLock lock(accountMutex());
    std::string caller = getCurrentUserName();
    if (!isAdminAccount(caller)) {
        QLOG(PIN, "Intent to delete user using %s user.", caller.c_str());
        return ERR_NOT_ADMIN;
    }
    if (isAdminAccount(name)) {
        QLOG(PIN, "Attempt to delete admin.");
        return ERR_DELETE_ADMIN;
    }
    std::vector<UserInfo> list;
    rv = getUserInfos(list, false, application);
    if (rv != RESULT_OK) {
        QLOG(PIN, "Failed to get user informations.");
        return rv;
    }
    int index = findUserIndex(list, name);
    if (index < 0) {
        QLOG(PIN, "Username %s does not exist.", name.c_str());
        return ERR_NO_SUCH_USER;
    }
    list.erase(list.begin() + index);
    rv = writeUserInfos(list, false, application);
    if (rv != RESULT_OK) {
        QLOG(PIN, "Failure to record user information.");
        return rv;
    }
    QLOG(PIN, " Successfully deleted user %s.", name.c_str());
    return RESULT_OK;
}

ResultCode decreaseRetryCount(const std::string &name, HAPPLICATION application) {
    return changeTries(name, CountChange::Decrease, application);
}

ResultCode resetRetryCount(const std::string &name, HAPPLICATION application) {
    return changeTries(name, CountChange::Reset, application);
}

ResultCode updatePassword(const std::string &name, const std::string &newPassword,
                          HAPPLICATION application) {
    ResultCode rv = checkArguments(name, application);
    if (rv != RESULT_OK) return rv;
    AccountLock lock(accountMutex());
    std::string caller = getCurrentUserName();
    if (!isAdminAccount(caller) && caller != name) {
        QLOG(PIN, "Intent to use %s user to change %s's password.", caller.c_str(), name.c_str());
        return ERR_NOT_OWNER;
    }
    const bool adminFile = isAdminAccount(name);
    std::vector<UserInfo> list;
    if (getUserInfos(list, adminFile, application) != RESULT_OK) {
        QLOG(PIN, "getUserInfos failed.");
        return ERR_READ_ACCOUNTS;
    }
    int index = findUserIndex(list, name);
    if (index < 0) {
        QLOG(PIN, "No information found for user with username %s.", name.c_str());
        return ERR_NO_SUCH_USER;
    }
    UserInfo &record = list[static_cast<size_t>(index)];
    if (samePassword(record.password, newPassword)) {
        QLOG(PIN, "The new password for user %s is the same as the old password.", name.c_str());
        return ERR_PASSWORD_UNCHANGED;
    }
    if (!checkPasswordComplexity(newPassword)) {
        QLOG(PIN, "Password complexity validation failed for user %s.", name.c_str());
        return ERR_PASSWORD_COMPLEXITY;
    }
    record = UserInfo(name, newPassword, ACCOUNT_MAX_TRIES);
    if (writeUserInfos(list, adminFile, application) != RESULT_OK) {
        QLOG(PIN, "writeUserInfos failed.");
        return ERR_WRITE_ACCOUNTS;
    }
    if (adminFile) setAdminStatus(1);
    return RESULT_OK;
}

ResultCode changePassword(const std::string &name, const std::string &oldPassword,
                          const std::string &newPassword, uint32_t *remainingTries,
                          HAPPLICATION application) {
    ResultCode rv = checkArguments(name, application);
    if (rv != RESULT_OK) return rv;
    AccountLock lock(accountMutex());
    if (!isAdminAccount(name)) {
        int status = getAdminStatus();
        if (status <= 0) {
            QLOG(AUTH, "%s.", status < 0 ? "Admin is invalid." : "Admin has been locked.");
            return ERR_AUTH_FAILED;
        }
    }
    // Only the account itself or the administrator may spend the account's
    // tries: otherwise anyone logged in could lock any account by guessing.
    std::string caller = getCurrentUserName();
    if (!isAdminAccount(caller) && caller != name) {
        QLOG(PIN, "Intent to use %s user to change %s's password.", caller.c_str(), name.c_str());
        return ERR_NOT_OWNER;
    }
    UserInfo record;
    if (getUserInfoByNameWithPsd(name, record, application) < 0) {
        QLOG(AUTH, "Username %s does not exist.", name.c_str());
        return ERR_NO_SUCH_USER;
    }
    if (remainingTries != nullptr) *remainingTries = record.tries;
    if (record.tries == 0) {
        QLOG(AUTH, "Attempt to update password for locked user %s.", name.c_str());
        return ERR_USER_LOCKED;
    }
    if (!samePassword(record.password, oldPassword)) {
        uint32_t left = record.tries - 1;
        if (remainingTries != nullptr) *remainingTries = left;
        QLOG(AUTH, "Password verification failed for user %s, number of attempts remaining: %d.",
             name.c_str(), static_cast<int>(left));
        if (decreaseRetryCount(name, application) != RESULT_OK) {
            QLOG(PIN, "Failure to record user information for user %s.", name.c_str());
        }
        return ERR_GENERIC;
    }
    rv = updatePassword(name, newPassword, application);
    if (rv != RESULT_OK) {
        QLOG(PIN, "Failed to update password for user %s.", name.c_str());
        return rv;
    }
    // The tries output keeps what was read; the record itself has all five again.
    QLOG(PIN, "Change password for user %s succeeded.", name.c_str());
    return RESULT_OK;
}

ResultCode unlockUser(const std::string &name, const std::string &newPassword,
                      HAPPLICATION application) {
    ResultCode rv = checkArguments(name, application);
    if (rv != RESULT_OK) return rv;
    AccountLock lock(accountMutex());
    if (isAdminAccount(name)) {
        QLOG(PIN, "Administrator password cannot be unlocked");
        return SAR_FAIL;
    }
    std::string caller = getCurrentUserName();
    if (!isAdminAccount(caller)) {
        QLOG(PIN, "Intent to use %s to unlock %s.", caller.c_str(), name.c_str());
        return ERR_NOT_ADMIN;
    }
    rv = updatePassword(name, newPassword, application);
    if (rv != RESULT_OK) {
        QLOG(PIN, "Failed to update password for user %s.", name.c_str());
        return rv;
    }
    QLOG(PIN, "Unlocked user %s.", name.c_str());
    return RESULT_OK;
}
