/*
 * Finds an account by name in the file that holds it and hands out all or part of its record. The
 * lookups that take a handle go through getUserInfoByNameWithPsd, which reads the file again on
 * each call; the others narrow its result to a masked record, the tries or the password.
 */
#include "Logger/Logger.h"
#include "RoleManager/AccountFile.h"
#include "RoleManager/UserInfo.h"

int findUserIndex(const std::vector<UserInfo> &list, const std::string &name) {
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].name == name) return static_cast<int>(i);
    }
    return -1;
}

int getUserInfoByNameWithPsd(const std::string &name, UserInfo &info, HAPPLICATION application) {
    if (application == nullptr) {
        QLOG(PIN, "No %s available.", "application");
        return -1;
    }
    // Held across reading and searching; being recursive, it also admits a caller that already has
    // it.
    std::lock_guard<std::recursive_mutex> lock(accountMutex());
    std::vector<UserInfo> list;
    if (getUserInfos(list, isAdminAccount(name), application) != RESULT_OK) return -1;
    int index = findUserIndex(list, name);
    // A name that is not found leaves info as it was.
    if (index >= 0) info = list[static_cast<size_t>(index)];
    return index;
}

int getUserInfoByName(const std::string &name, UserInfo &info, HAPPLICATION application) {
    int index = getUserInfoByNameWithPsd(name, info, application);
    if (index >= 0) {
        // The length is taken before the wipe, which may empty the string.
        size_t length = info.password.size();
        secureWipe(info.password);
        info.password.assign(length, '*');
    }
    return index;
}

ResultCode getUserRetryCount(const std::string &name, uint32_t &tries, HAPPLICATION application) {
    if (application == nullptr) {
        QLOG(PIN, "No %s available.", "application");
        return ERR_NO_APPLICATION;
    }
    UserInfo info;
    if (getUserInfoByName(name, info, application) < 0) return ERR_NO_SUCH_USER;
    tries = info.tries;
    return RESULT_OK;
}

int getUserPassword(const std::string &name, std::string &password, HAPPLICATION application) {
    UserInfo info;
    int index = getUserInfoByNameWithPsd(name, info, application);
    if (index >= 0) {
        secureWipe(password);
        password = info.password;
    }
    return index;
}
