#include "RoleManager/UserInfo.h"
#include "Logger/Logger.h"

// The account files are not read yet: every name is without a record.
int getUserInfoByName(const std::string &, UserInfo &info, HAPPLICATION application) {
    info = UserInfo{};
    if (application == nullptr) {
        QLOG(PIN, "No %s available.", "application");
        return -1;
    }
    return -1;
}
