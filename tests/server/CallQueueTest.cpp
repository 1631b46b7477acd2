// The queue in front of the handler threads: calls beyond the threads wait
// their turn; the request memory it holds stays within its budget, and when a
// call does not fit, the connection that holds the most gives way, so a
// connection that holds little is served beside one that floods; only a few
// large calls run at once, and small ones pass those that wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/CallQueue.h"

namespace {

using namespace std::chrono_literals;

// Holds the queue's only handler thread until released.
class Gate {
  public:
    void hold() {
        std::unique_lock<std::mutex> lock(mutex_);
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    void waitUntilHeld() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return held_; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool open_ = false;
};

// What became of each call pushed: ran, or refused.
struct Outcomes {
    std::mutex mutex;
    std::vector<std::string> ran;
    std::vector<std::string> refused;

    CallQueue::Call call(const std::string &name) {
        return {[this, name] {
                    std::lock_guard<std::mutex> lock(mutex);
                    ran.push_back(name);
                },
                [this, name] {
                    std::lock_guard<std::mutex> lock(mutex);
                    refused.push_back(name);
                }};
    }
};

TEST(CallQueue, CallsBeyondTheThreadsWaitAndAllRun) {
    Gate gate;
    Outcomes outcomes;
    {
        CallQueue queue({1, 1u << 20, 1u << 20, 1, 0});
        queue.push("fd:1", 10, {[&] { gate.hold(); }, [] {}});
        gate.waitUntilHeld();
        for (int i = 0; i < 50; ++i) queue.push("fd:" + std::to_string(2 + i % 5), 10, outcomes.call("c" + std::to_string(i)));
        gate.open();
    }  // the destructor runs what is queued
    EXPECT_EQ(outcomes.ran.size(), 50u);
    EXPECT_TRUE(outcomes.refused.empty());
}

TEST(CallQueue, TheConnectionHoldingMostGivesWay) {
    // One handler thread, held; a budget of 100 bytes.
    struct Step {
        const char *connection;
        size_t bytes;
        const char *name;
    };
    struct Case {
        const char *what;
        std::vector<Step> steps;
        std::vector<std::string> refused;  // in the order refused
    } cases[] = {
        {"a flood fills the budget; its next call is refused",
         {{"fd:7", 20, "f1"}, {"fd:7", 20, "f2"}, {"fd:7", 20, "f3"}, {"fd:7", 20, "f4"},
          {"fd:7", 20, "f5"}, {"fd:7", 20, "f6"}},
         {"f6"}},
        {"a light connection's call displaces the flood's newest",
         {{"fd:7", 30, "f1"}, {"fd:7", 30, "f2"}, {"fd:7", 30, "f3"}, {"fd:8", 20, "light"}},
         {"f3"}},
        {"no call is displaced for one that would then hold as much",
         {{"fd:7", 50, "a1"}, {"fd:8", 40, "b1"}, {"fd:8", 20, "b2"}},
         {"b2"}},
        {"displacing stops once the call fits",
         {{"fd:7", 10, "f1"}, {"fd:7", 10, "f2"}, {"fd:7", 10, "f3"}, {"fd:7", 60, "f4"},
          {"fd:8", 15, "light"}},
         {"f4"}},
        {"a call larger than the budget is refused",
         {{"fd:7", 101, "huge"}},
         {"huge"}},
    };
    for (const Case &c : cases) {
        Gate gate;
        Outcomes outcomes;
        {
            CallQueue queue({1, 100, 1000, 1, 0});
            // The held call counts nothing against the budget.
            queue.push("fd:1", 0, {[&] { gate.hold(); }, [] {}});
            gate.waitUntilHeld();
            for (const Step &s : c.steps) queue.push(s.connection, s.bytes, outcomes.call(s.name));
            EXPECT_EQ(outcomes.refused, c.refused) << c.what;
            gate.open();
        }
        EXPECT_EQ(outcomes.ran.size() + outcomes.refused.size(), c.steps.size()) << c.what;
    }
}

TEST(CallQueue, SmallCallsPassLargeOnesWaitingForTheirTurn) {
    // Two threads, one large call at a time: from 50 bytes on.
    Gate gate;
    Outcomes outcomes;
    std::atomic<bool> secondLargeRan{false};
    CallQueue queue({2, 1000, 50, 1, 0});
    queue.push("fd:1", 60, {[&] { gate.hold(); }, [] {}});
    gate.waitUntilHeld();
    queue.push("fd:2", 60, {[&] { secondLargeRan = true; }, [] {}});
    queue.push("fd:3", 10, outcomes.call("small"));
    auto ranSmall = [&] {
        std::lock_guard<std::mutex> lock(outcomes.mutex);
        return !outcomes.ran.empty();
    };
    for (int i = 0; i < 500 && !ranSmall(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ranSmall());
    EXPECT_FALSE(secondLargeRan.load());  // the first large call still runs
    gate.open();
    for (int i = 0; i < 500 && !secondLargeRan; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(secondLargeRan.load());
}

// With nothing waiting and a handler free, one call at a time runs on the
// thread that pushes it; any other goes to a handler thread, and so does one
// that may wait long. The handlers' count covers both.
TEST(CallQueue, ACallRunsWhereItCameWhenNothingWaits) {
    const std::thread::id pusher = std::this_thread::get_id();
    Gate gate;
    std::atomic<int> ranHere{0};
    std::atomic<int> ranElsewhere{0};
    auto where = [&] {
        ++(std::this_thread::get_id() == pusher ? ranHere : ranElsewhere);
    };
    {
        CallQueue queue({1, 1000, 1000, 1, 1});
        queue.push("fd:1", 10, {where, [] {}});
        EXPECT_EQ(ranHere.load(), 1);
        queue.push("fd:1", 10, {where, [] {}}, false);  // may wait long
        for (int i = 0; i < 500 && ranElsewhere == 0; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(ranElsewhere.load(), 1);

        // The only handler is taken: the next call waits for it, even though
        // none runs on a pushing thread.
        std::thread holder([&] { queue.push("fd:2", 10, {[&] { gate.hold(); }, [] {}}); });
        gate.waitUntilHeld();
        queue.push("fd:3", 10, {where, [] {}});
        EXPECT_EQ(ranHere.load(), 1);
        EXPECT_TRUE(queue.busy("fd:3"));
        gate.open();
        holder.join();
        for (int i = 0; i < 500 && ranElsewhere < 2; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(ranElsewhere.load(), 2);
    }
}

TEST(CallQueue, ConnectionIsBusyWhileItsCallWaitsOrRuns) {
    Gate gate;
    std::atomic<bool> busyWhileRunning{false};
    CallQueue queue({1, 1000, 1000, 1, 0});
    queue.push("fd:1", 10, {[&] { gate.hold(); }, [] {}});
    gate.waitUntilHeld();
    EXPECT_TRUE(queue.busy("fd:1"));  // running
    queue.push("fd:2", 10, {[&] { busyWhileRunning = queue.busy("fd:2"); }, [] {}});
    EXPECT_TRUE(queue.busy("fd:2"));  // waiting
    EXPECT_FALSE(queue.busy("fd:3"));
    gate.open();
    for (int i = 0; i < 500 && (queue.busy("fd:1") || queue.busy("fd:2")); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(busyWhileRunning.load());
    EXPECT_FALSE(queue.busy("fd:1"));
    EXPECT_FALSE(queue.busy("fd:2"));
}

}  // namespace
