// Account records of the key application and the lookups on them.
//
// The administrator's record (name = adminAccountName) lives in
// ADMIN_SHADOW_FILE, every other one in USER_SHADOW_FILE; both files open only
// to the administrator PIN. Passwords are stored as given, because the login
// protocol derives its key from the password itself; copies read from the
// files are wiped when the record that holds them goes away.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "skf/skf.h"
#include "util/ResultCode.h"
#include "util/WipeGuard.h"

// Tries of a new, reset or unlocked account; 0 means locked.
constexpr uint32_t ACCOUNT_MAX_TRIES = 5;
// Records one account file may hold.
constexpr size_t ACCOUNT_FILE_MAX_RECORDS = 3;

struct UserInfo {
    std::string name;
    std::string password;
    uint32_t tries = 0;
    // The administrator's record: when its lock started (seconds since the
    // epoch; 0 when not recorded). Only read while tries is 0. See AdminLock.h.
    uint64_t lockedSince = 0;

    UserInfo() = default;
    UserInfo(std::string n, std::string p, uint32_t t)
        : name(std::move(n)), password(std::move(p)), tries(t) {}
    UserInfo(const UserInfo &) = default;
    UserInfo(UserInfo &&) = default;
    UserInfo &operator=(const UserInfo &other) {
        if (this != &other) {
            secureWipe(password);
            name = other.name;
            password = other.password;
            tries = other.tries;
            lockedSince = other.lockedSince;
        }
        return *this;
    }
    UserInfo &operator=(UserInfo &&other) {
        if (this != &other) {
            secureWipe(password);
            name = std::move(other.name);
            password = std::move(other.password);
            tries = other.tries;
            lockedSince = other.lockedSince;
        }
        return *this;
    }
    ~UserInfo() { secureWipe(password); }
};

// The index of the record named name, or -1.
int findUserIndex(const std::vector<UserInfo> &list, const std::string &name);

// The record of name, unchanged: its index in its file, or -1 when there is
// none (also for a null handle or a file that cannot be read).
int getUserInfoByNameWithPsd(const std::string &name, UserInfo &info, HAPPLICATION application);
// The same with the password replaced by as many '*' as it has characters.
int getUserInfoByName(const std::string &name, UserInfo &info, HAPPLICATION application);
// The remaining tries of name; ERR_NO_SUCH_USER when it has no record.
ResultCode getUserRetryCount(const std::string &name, uint32_t &tries, HAPPLICATION application);
// The stored password of name: its index, or -1.
int getUserPassword(const std::string &name, std::string &password, HAPPLICATION application);
