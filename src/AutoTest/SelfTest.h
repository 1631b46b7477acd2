// The module's self-test run: random-number quality, SM2, SM3, SM4 and
// software integrity, in that order. While it runs the module is in
// STATE_SELF_TEST; a failed item leaves STATE_FAULT, a passed run restores the
// state found before it (STATE_FAULT becoming STATE_READY).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "util/ResultCode.h"

// AutoTestType: 0 factory, 1 power-up, 2 cycle, 3 single test that hands the
// tested bytes back, any other value a single test.
enum AutoTestType : int {
    AUTOTEST_FACTORY = 0,
    AUTOTEST_POWER_UP = 1,
    AUTOTEST_CYCLE = 2,
    AUTOTEST_SINGLE = 3,
};

// Serialises every self-test run, and keeps runs out while provisioning
// changes the key (SelfTestExclusion). Recursive: the factory self-test of a
// provisioning runs on the thread that holds it.
extern std::recursive_timed_mutex selfTestMutex;

// Held by provisioning (INIT, RESET) while it works: a run in progress is
// waited for, at most for the given time, and no run starts until the holder
// is gone, so neither sees the other's half-done work. Runs on the holding
// thread itself go ahead.
class SelfTestExclusion {
  public:
    explicit SelfTestExclusion(std::chrono::milliseconds wait);
    // False when a run was still in progress after the wait.
    bool held() const { return lock_.owns_lock(); }

  private:
    std::unique_lock<std::recursive_timed_mutex> lock_;
};

// The longest provisioning waits for a run in progress (tests shorten it).
std::chrono::milliseconds provisioningWaitLimit();
void setProvisioningWaitLimit(std::chrono::milliseconds limit);

struct SelfTestItem {
    uint32_t code;  // also the run's result when the item fails
    std::string name;
    std::function<ResultCode()> test;
};

// The five items, with the run's type bound into the random-number item.
std::vector<SelfTestItem> selfTestItems(int autoTestType);

// 0, the code of the first failed item, or ERR_NO_DEVICE / ERR_NO_APPLICATION /
// ERR_NO_CONTAINER when a key handle is missing (the state is then left alone).
ResultCode selfTest(int autoTestType);

// The run with the given items in place of the built-in ones.
ResultCode runSelfTest(const std::vector<SelfTestItem> &items);

// How long a run waits between looks at a state left at STATE_SELF_TEST by
// someone else (seconds; tests shorten it). The wait never holds a lock.
void setSelfTestBusyPoll(std::chrono::milliseconds interval);
