// The module's self-test run. While it runs the module is in STATE_SELF_TEST;
// a failed run leaves STATE_FAULT, a passed one restores the state found before
// it (STATE_FAULT becoming STATE_READY).
#pragma once

#include <mutex>

#include "util/ResultCode.h"

// AutoTestType: 0 factory, 1 power-up, 2 cycle, 3 single test that hands the
// tested bytes back, any other value a single test.
enum AutoTestType : int {
    AUTOTEST_FACTORY = 0,
    AUTOTEST_POWER_UP = 1,
    AUTOTEST_CYCLE = 2,
    AUTOTEST_SINGLE = 3,
};

// Serialises every self-test run.
extern std::mutex selfTestMutex;

// 0, the code of the first failed item, or ERR_NO_DEVICE / ERR_NO_APPLICATION /
// ERR_NO_CONTAINER when a key handle is missing (the state is then left alone).
ResultCode selfTest(int autoTestType);
