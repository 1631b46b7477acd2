/*
 * Defines the shared handle table and the single mutex behind lockDeviceRandom.
 */
#include "KeyManager/DeviceHandles.h"

#include "KeyManager/DeviceRandomLock.h"

DeviceHandles deviceHandles;

std::unique_lock<std::mutex> lockDeviceRandom() {
    static std::mutex deviceRandomMutex;
    return std::unique_lock<std::mutex>(deviceRandomMutex);
}
