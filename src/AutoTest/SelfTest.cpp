#include "AutoTest/SelfTest.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "AutoTest/IntegrityCheck.h"
#include "AutoTest/KnownAnswerTests.h"
#include "AutoTest/RandomQuality.h"
#include "KeyManager/DeviceHandles.h"
#include "Logger/Logger.h"
#include "manager/Manager.h"

std::recursive_timed_mutex selfTestMutex;

namespace {

std::atomic<long long> busyPollMs{3000};
// A full run on a slow key takes seconds; a minute means something is wrong.
std::atomic<long long> provisioningWaitMs{60000};

// Missing handles end the run before the state is touched.
ResultCode checkHandles() {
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
    return 0;
}

// Takes the self-test mutex (a run in progress is waited for), checks the
// handles and reads the module state. Every run holds the mutex while the
// state is 2, so a 2 seen here was left by someone else: it is waited out with
// the mutex released, so that a waiting run never blocks another thread.
ResultCode lockForRun(std::unique_lock<std::recursive_timed_mutex> &lock, int &stateBefore) {
    for (;;) {
        lock = std::unique_lock<std::recursive_timed_mutex>(selfTestMutex);
        if (ResultCode rv = checkHandles()) return rv;
        stateBefore = Manager::getState();
        if (stateBefore != STATE_SELF_TEST) return 0;
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(busyPollMs.load()));
    }
}

// Ends STATE_SELF_TEST however the run leaves (an item may throw): fault
// unless the run passed.
class RunState {
  public:
    explicit RunState(int before) : before_(before) { Manager::setState(STATE_SELF_TEST); }
    ~RunState() {
        if (!passed_) Manager::setState(STATE_FAULT);
    }
    RunState(const RunState &) = delete;
    RunState &operator=(const RunState &) = delete;
    void pass() {
        passed_ = true;
        Manager::setState(before_ != STATE_FAULT ? before_ : STATE_READY);
    }

  private:
    int before_;
    bool passed_ = false;
};

}  // namespace

void setSelfTestBusyPoll(std::chrono::milliseconds interval) { busyPollMs = interval.count(); }

SelfTestExclusion::SelfTestExclusion(std::chrono::milliseconds wait)
    : lock_(selfTestMutex, std::defer_lock) {
    lock_.try_lock_for(wait);
}

std::chrono::milliseconds provisioningWaitLimit() {
    return std::chrono::milliseconds(provisioningWaitMs.load());
}

void setProvisioningWaitLimit(std::chrono::milliseconds limit) {
    provisioningWaitMs = limit.count();
}

std::vector<SelfTestItem> selfTestItems(int autoTestType) {
    return {
        {ERR_SELFTEST_RANDOM, "randomNumCheck", [autoTestType] { return randomNumCheck(autoTestType); }},
        {ERR_SELFTEST_SM2, "checkSM2", [] { return checkSM2(KEY_CHECK_BOTH); }},
        {ERR_SELFTEST_SM3, "checkSM3", [] { return checkSM3(); }},
        {ERR_SELFTEST_SM4, "checkSM4", [] { return checkSM4(); }},
        {ERR_SELFTEST_INTEGRITY, "integrityVerify", [] { return integrityVerify(); }},
    };
}

ResultCode runSelfTest(const std::vector<SelfTestItem> &items) {
    std::unique_lock<std::recursive_timed_mutex> lock;
    int stateBefore = STATE_FAULT;
    if (ResultCode rv = lockForRun(lock, stateBefore)) return rv;

    QLOG(TEST, "Starting the self-test...");
    RunState state(stateBefore);
    for (const SelfTestItem &item : items) {
        if (item.test() != 0) {
            QLOG(TEST, "%s failed.", item.name.c_str());
            return item.code;
        }
    }
    QLOG(TEST, "self-test OK.");
    state.pass();
    return 0;
}

ResultCode selfTest(int autoTestType) { return runSelfTest(selfTestItems(autoTestType)); }
