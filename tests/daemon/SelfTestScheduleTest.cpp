// The periodic self-test's schedule, driven with a test double in place of the
// test and of the clock.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "AutoTest/SelfTest.h"
#include "KeyManager/DeviceManager.h"
#include "RoleManager/AdminStatus.h"
#include "TestSupport.h"
#include "main/DaemonOptions.h"
#include "manager/Manager.h"

namespace {

// One row of the schedule table: the starting state, the answers of the runs, and the expected
// pauses and test types. The two expected lists may differ in length, because a round in which no
// test runs still pauses.
struct Scenario {
    const char *name;
    int state;
    int connected;
    int adminStatus;
    int interval;
    std::vector<ResultCode> results;  // what the successive runs answer
    size_t rounds;                    // pauses to watch
    std::vector<unsigned> pauses;
    std::vector<int> types;
};

struct Recording {
    std::vector<unsigned> pauses;
    std::vector<int> types;
};

// Plays one scenario through selfTestLoop and returns what it did. create() has to come first,
// since it resets the state to faulty and the connection to 0 and would undo the setters below.
Recording runSchedule(const Scenario &s) {
    Manager::create();
    Manager::setState(s.state);
    Manager::setDeviceConnected(s.connected);
    setAdminStatus(s.adminStatus);
    selfTestInterval = s.interval;

    Recording recording;
    std::deque<ResultCode> results(s.results.begin(), s.results.end());
    SelfTestLoopHooks hooks;
    hooks.runSelfTest = [&](int type) {
        recording.types.push_back(type);
        // Once the listed results are used up, further runs pass.
        ResultCode rc = results.empty() ? RESULT_OK : results.front();
        if (!results.empty()) results.pop_front();
        // The states a run leaves, which it writes while it holds the self-test lock.
        if (rc == RESULT_OK && Manager::getState() == STATE_FAULT) Manager::setState(STATE_READY);
        // A failed run leaves the module faulty, and the loop must still test it again in the next
        // round.
        if (rc != RESULT_OK) Manager::setState(STATE_FAULT);
        return rc;
    };
    // Recording the pause instead of sleeping keeps the test fast and also counts the rounds.
    hooks.pause = [&](unsigned seconds) { recording.pauses.push_back(seconds); };
    // The loop ends by the number of pauses, so it must call pause in each round, even for 0
    // seconds.
    hooks.keepRunning = [&] { return recording.pauses.size() < s.rounds; };
    selfTestLoop(hooks);
    return recording;
}

}  // namespace

TEST(SelfTestSchedule, PausesAndTestKindsFollowTheResults) {
    const ResultCode F = ERR_SELFTEST_SM4;
    // Type 1 repeats until a run passes, then type 2 follows, even after later failures. Failures
    // pause 10, 10, then the interval of 60, and the count starts again. With F, F, pass, F, F, F
    // the pauses are 10, 10, 60, 10, 10, 60; a count kept across the pass would already give 60 at
    // the fourth run.
    const Scenario scenarios[] = {
        {"passes: power-up once, then cycle", STATE_READY, 1, 1, 60, {0, 0, 0}, 3,
         {60, 60, 60}, {1, 2, 2}},
        {"power-up repeats until it passes", STATE_FAULT, 1, 1, 60, {F, 0, 0}, 3,
         {10, 60, 60}, {1, 1, 2}},
        {"three failures in a row: two short pauses, then the interval", STATE_READY, 1, 1, 60,
         {F, F, F, F, F, F}, 6, {10, 10, 60, 10, 10, 60}, {1, 1, 1, 1, 1, 1}},
        {"a pass resets the count of failures", STATE_READY, 1, 1, 60, {F, F, 0, F, F, F}, 6,
         {10, 10, 60, 10, 10, 60}, {1, 1, 1, 2, 2, 2}},
        {"interval 0 means no pause after a pass", STATE_READY, 1, 1, 0, {0}, 1, {0}, {1}},
        {"uninitialised module is not tested", STATE_UNINITIALIZED, 1, -1, 60, {}, 2, {10, 10}, {}},
        {"self-test running elsewhere", STATE_SELF_TEST, 1, 1, 60, {}, 1, {10}, {}},
        {"key not connected", STATE_READY, 0, 1, 60, {}, 2, {10, 10}, {}},
        {"administrator locked", STATE_READY, 1, 0, 60, {}, 2, {10, 10}, {}},
    };
    for (const Scenario &s : scenarios) {
        Recording recording = runSchedule(s);
        EXPECT_EQ(recording.pauses, s.pauses) << s.name;
        EXPECT_EQ(recording.types, s.types) << s.name;
    }
}

TEST(SelfTestSchedule, ThirdFailureInARowIsLogged) {
    AuditCapture audit;
    // Three failures reach the logged case, and the interval of 42 must reappear in the message.
    // The empty expected lists are not compared here.
    Scenario s{"", STATE_READY, 1, 1, 42, {ERR_SELFTEST_SM2, ERR_SELFTEST_SM2, ERR_SELFTEST_SM2},
               3, {}, {}};
    runSchedule(s);
    bool logged = false;
    for (const std::string &m : audit.messages()) {
        // Position 0 requires the category to open the record, not merely occur in it.
        if (m.find("[STATE]: ") == 0 &&
            m.find("Self-test has failed 3 times, wait 42 seconds and retry.") != std::string::npos) {
            logged = true;
        }
    }
    EXPECT_TRUE(logged);
}
