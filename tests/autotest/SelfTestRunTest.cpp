// Module states around a run, and what a run holds while it works or waits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "AutoTest/SelfTest.h"
#include "AutoTestFixture.h"
#include "SelfTestRetry.h"
#include "KeyManager/DeviceHandles.h"
#include "KeyManager/KeyPrimitives.h"
#include "manager/Manager.h"

namespace {

using namespace std::chrono_literals;

// An item that records the state it sees and answers a given code.
SelfTestItem recordingItem(uint32_t code, ResultCode answer, std::vector<int> &seen) {
    // The lambda copies the answer but refers to the caller's vector, so that vector has to
    // outlive the items. The state is read while the item runs, which is the one moment a caller
    // of runSelfTest cannot observe from outside.
    return {code, "item", [answer, &seen] {
                seen.push_back(Manager::getState());
                return answer;
            }};
}

}  // namespace

TEST(SelfTestRun, FullRunOnAGoodKeyPassesAndRestoresTheState) {
    provisionedKey();
    Manager::create();
    // A passed run lifts STATE_FAULT to STATE_READY, while the other two starting states come back
    // unchanged: an uninitialized module does not become ready just because its self-test passed.
    struct Case {
        int before, after, type;
    } cases[] = {{STATE_FAULT, STATE_READY, AUTOTEST_POWER_UP},
                 {STATE_UNINITIALIZED, STATE_UNINITIALIZED, AUTOTEST_FACTORY},
                 {STATE_READY, STATE_READY, AUTOTEST_SINGLE}};
    for (const Case &c : cases) {
        // Each case sets its own starting state, so none depends on what the run before it left
        // behind.
        Manager::setState(c.before);
        LogCapture log;
        EXPECT_EQ(selfTestPastRandomFlukes(c.type), 0u) << log.text();
        EXPECT_EQ(Manager::getState(), c.after);
        EXPECT_TRUE(log.has("TEST", "Software Integrity, PASS!"));
        EXPECT_TRUE(log.has("TEST", "self-test OK."));
    }
}

TEST(SelfTestRun, StateIsSelfTestDuringTheRunAndFaultAfterAFailure) {
    provisionedKey();
    Manager::create();
    std::vector<int> seen;
    Manager::setState(STATE_READY);
    // Both items write to the same vector, so its length counts the items that ran and its order
    // is theirs.
    std::vector<SelfTestItem> items = {recordingItem(0x3000, 0, seen),
                                       recordingItem(0x3001, 0, seen)};
    EXPECT_EQ(runSelfTest(items), 0u);
    // Two equal entries show that the state was switched before the first item and not put back
    // between the items.
    EXPECT_EQ(seen, (std::vector<int>{STATE_SELF_TEST, STATE_SELF_TEST}));

    // Without this the two entries of the passed run would stay, and the size checked below would
    // be 4 instead of 2.
    seen.clear();
    items = {recordingItem(0x3000, 0, seen), recordingItem(0x3002, 7, seen),
             recordingItem(0x3003, 0, seen)};
    LogCapture log;
    EXPECT_EQ(runSelfTest(items), 0x3002u);  // the item's code, not its own answer
    EXPECT_EQ(seen.size(), 2u);              // nothing after the failed item
    EXPECT_EQ(Manager::getState(), STATE_FAULT);
    EXPECT_TRUE(log.has("TEST", "item failed."));
}

TEST(SelfTestRun, ThrowingItemStillLeavesFault) {
    provisionedKey();
    Manager::create();
    Manager::setState(STATE_READY);
    // The return type is spelled out because a body that just throws would be deduced as void,
    // which does not fit a callable that answers a ResultCode.
    std::vector<SelfTestItem> items = {
        {0x3000, "thrower", []() -> ResultCode { throw std::runtime_error("boom"); }}};
    EXPECT_THROW(runSelfTest(items), std::runtime_error);
    EXPECT_EQ(Manager::getState(), STATE_FAULT);
    // A mutex still locked by the run would make try_lock answer false, so success shows that the
    // exception released it. The lock gained here is given back at once because later runs need
    // the mutex.
    EXPECT_TRUE(selfTestMutex.try_lock());
    selfTestMutex.unlock();
}

TEST(SelfTestRun, MissingHandleAnswersItsCodeAndChangesNothing) {
    provisionedKey();
    Manager::create();
    struct Case {
        // A pointer to member lets one loop clear a different handle of the same object in each
        // case.
        std::atomic<HANDLE> DeviceHandles::*handle;
        ResultCode code;
    } cases[] = {{&DeviceHandles::hDev, ERR_NO_DEVICE},
                 {&DeviceHandles::hApp, ERR_NO_APPLICATION},
                 {&DeviceHandles::hUserCntr, ERR_NO_CONTAINER}};
    for (const Case &c : cases) {
        // Has to stand before the handle is cleared. Its scope is one pass of the loop, so the
        // null handle of one case does not carry over into the next.
        HandlesRestorer restore;
        (deviceHandles.*c.handle) = nullptr;
        Manager::setState(STATE_READY);
        EXPECT_EQ(selfTest(AUTOTEST_CYCLE), c.code);
        // Unlike a failed item, a missing handle does not lead to STATE_FAULT.
        EXPECT_EQ(Manager::getState(), STATE_READY);
    }
}

// A long item holds only the self-test mutex: another thread reads and sets
// the module state, and the key is free for other work meanwhile.
TEST(SelfTestRun, LongItemDoesNotBlockTheModuleStateMutex) {
    provisionedKey();
    Manager::create();
    Manager::setState(STATE_READY);
    // The two promises form a handshake: entered tells the test that the item is running, release
    // lets the item finish. The checks in between need no guessed sleep.
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<SelfTestItem> items = {{0x3000, "slow", [&] {
                                            entered.set_value();
                                            released.wait();
                                            return ResultCode{0};
                                        }}};
    // The launch policy matters: a deferred task would start at run.get(), and the wait for
    // entered below would never end.
    auto run = std::async(std::launch::async, [&] { return runSelfTest(items); });
    entered.get_future().wait();

    auto other = std::async(std::launch::async, [] {
        int seen = Manager::getState();
        std::vector<uint8_t> random(16);
        ResultCode rv = genValidRandom(16, random.data());
        return std::make_pair(seen, rv);
    });
    // The item is still waiting here, so a result within 5 s shows that neither the state read nor
    // the random draw had to wait for the run to end.
    ASSERT_EQ(other.wait_for(5s), std::future_status::ready);
    auto [seen, rv] = other.get();
    EXPECT_EQ(seen, STATE_SELF_TEST);
    EXPECT_EQ(rv, 0u);
    // Has to come before run.get(), since the item stays in its wait until then.
    release.set_value();
    EXPECT_EQ(run.get(), 0u);
    EXPECT_EQ(Manager::getState(), STATE_READY);
}

// A state left at 2 by someone else is waited out without holding the
// self-test mutex, and the run then restores what it finally found.
TEST(SelfTestRun, WaitForAStaleSelfTestStateHoldsNoLock) {
    provisionedKey();
    Manager::create();
    // With a 10 ms poll the 50 ms sleep below leaves time for several looks at the state, and the
    // run notices the change soon after it is made.
    setSelfTestBusyPoll(10ms);
    Manager::setState(STATE_SELF_TEST);
    // Atomic because the run's thread writes it while this thread reads it.
    std::atomic<bool> ran{false};
    std::vector<SelfTestItem> items = {{0x3000, "quick", [&] {
                                            ran = true;
                                            return ResultCode{0};
                                        }}};
    auto run = std::async(std::launch::async, [&] { return runSelfTest(items); });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(ran);
    bool locked = false;
    // One try could meet the mutex at a moment when it is briefly taken. Up to 100 tries, 1 ms
    // apart, tell that from a mutex held for the whole wait, which would fail them all.
    for (int i = 0; i < 100 && !locked; ++i) {
        locked = selfTestMutex.try_lock();
        if (!locked) std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(locked);
    // Released before the state changes, because the waiting run needs this mutex to go on.
    if (locked) selfTestMutex.unlock();
    // Ends the wait. The run now starts from STATE_FAULT, so a pass ends in STATE_READY, as in the
    // first test's fault case.
    Manager::setState(STATE_FAULT);
    ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(run.get(), 0u);
    EXPECT_TRUE(ran);
    EXPECT_EQ(Manager::getState(), STATE_READY);
    // The poll time outlives this test, so the short one must not stay in force for later runs.
    setSelfTestBusyPoll(3000ms);
}
