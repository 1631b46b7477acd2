// Account records of the key application.
#pragma once

#include <cstdint>
#include <string>

#include "skf/skf.h"

struct UserInfo {
    std::string name;
    std::string password;
    uint32_t tries = 0;
};

// The record of name with its password masked by '*': its index, or -1 when the
// application holds none (or no application handle is given).
int getUserInfoByName(const std::string &name, UserInfo &info, HAPPLICATION application);
