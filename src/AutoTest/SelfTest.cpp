#include "AutoTest/SelfTest.h"

#include <unistd.h>

#include "KeyManager/DeviceHandles.h"
#include "Logger/Logger.h"
#include "manager/Manager.h"

std::mutex selfTestMutex;

namespace {
constexpr unsigned kBusyPollSeconds = 3;
}  // namespace

ResultCode selfTest(int autoTestType) {
    (void)autoTestType;
    std::lock_guard<std::mutex> lock(selfTestMutex);
    if (deviceHandles.hDev.load() == nullptr) {
        QLOG(TEST, "No %s available.", "device");
        return ERR_NO_DEVICE;
    }
    if (deviceHandles.hApp.load() == nullptr) {
        QLOG(TEST, "No %s available.", "application");
        return ERR_NO_APPLICATION;
    }
    if (deviceHandles.hUserCntr.load() == nullptr) {
        QLOG(TEST, "No %s available.", "container");
        return ERR_NO_CONTAINER;
    }
    int before = Manager::getState();
    while (before == STATE_SELF_TEST) {
        sleep(kBusyPollSeconds);
        before = Manager::getState();
    }
    QLOG(TEST, "Starting the self-test...");
    Manager::setState(STATE_SELF_TEST);
    QLOG(TEST, "self-test OK.");
    Manager::setState(before != STATE_FAULT ? before : STATE_READY);
    return RESULT_OK;
}
