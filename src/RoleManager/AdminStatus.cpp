/*
 * Holds two process-wide values, each behind its own mutex, so reading one never waits for the
 * other and the two are not read as a consistent pair.
 */
#include "RoleManager/AdminStatus.h"

#include <mutex>

namespace {
std::mutex adminStatusMutex;
int adminStatus = 1;

std::mutex currentUserMutex;
std::string currentUserName;
}  // namespace

void setAdminStatus(int value) {
    std::lock_guard<std::mutex> lock(adminStatusMutex);
    adminStatus = value < 0 ? -1 : (value > 0 ? 1 : 0);
}

int getAdminStatus() {
    std::lock_guard<std::mutex> lock(adminStatusMutex);
    return adminStatus;
}

void setCurrentUserName(const std::string &name) {
    std::lock_guard<std::mutex> lock(currentUserMutex);
    currentUserName = name;
}

// Returns a copy made under the mutex, which a later login cannot change.
std::string getCurrentUserName() {
    std::lock_guard<std::mutex> lock(currentUserMutex);
    return currentUserName;
}
