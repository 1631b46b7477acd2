// The process-wide handles of the daemon's own USB key. Written by start-up,
// the device-event thread and provisioning; read by everything that uses the
// key. Each handle is read and written whole, without a lock.
#pragma once

#include <atomic>

#include "skf/skf.h"

struct DeviceHandles {
    std::atomic<DEVHANDLE> hDev{nullptr};
    std::atomic<HAPPLICATION> hApp{nullptr};
    std::atomic<HCONTAINER> hAdminCntr{nullptr};  // nothing opens it; stays null
    std::atomic<HCONTAINER> hUserCntr{nullptr};

    void clearAll() {
        hDev = nullptr;
        hApp = nullptr;
        hAdminCntr = nullptr;
        hUserCntr = nullptr;
    }
};

extern DeviceHandles deviceHandles;
