/*
 * Looks a role up in a fixed table for its log name or PIN archive, with a fallback for values
 * that the tables lack, such as ROLE_NONE (99).
 */
#include "RoleManager/Role.h"

#include <map>

#include "util/Constants.h"

const char *getRoleName(ROLETYPE role) {
    static const std::map<ROLETYPE, const char *> names = {{ROLE_ADMIN, "admin"},
                                                           {ROLE_USER, "user"}};
    auto it = names.find(role);
    return it == names.end() ? "UNKNOWN" : it->second;
}

std::string getPinArchiveName(ROLETYPE role) {
    static const std::map<ROLETYPE, std::string> archives = {{ROLE_ADMIN, ADMIN_PIN_ARCHIVE},
                                                             {ROLE_USER, USER_PIN_ARCHIVE}};
    auto it = archives.find(role);
    return it == archives.end() ? std::string() : it->second;
}
