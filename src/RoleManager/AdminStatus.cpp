#include "RoleManager/AdminStatus.h"

#include <mutex>

namespace {
std::mutex adminStatusMutex;
int adminStatus = 1;
}  // namespace

void setAdminStatus(int value) {
    std::lock_guard<std::mutex> lock(adminStatusMutex);
    adminStatus = value < 0 ? -1 : (value > 0 ? 1 : 0);
}

int getAdminStatus() {
    std::lock_guard<std::mutex> lock(adminStatusMutex);
    return adminStatus;
}
