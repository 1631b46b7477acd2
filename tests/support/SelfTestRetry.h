// Self-test runs in tests whose subject is not the random-quality item. That
// item fails a good generator now and then (a cycle run about once in 300, a
// single or factory run about once in 10,000), so a run that ends there is
// made again from the same state, three runs at most. A generator that really
// fails still fails every run.
#pragma once

#include "AutoTest/SelfTest.h"
#include "manager/Manager.h"
#include "util/ResultCode.h"

inline ResultCode selfTestPastRandomFlukes(int type) {
    const int stateBefore = Manager::getState();
    ResultCode rv = selfTest(type);
    for (int again = 0; again < 2 && rv == ERR_SELFTEST_RANDOM; ++again) {
        Manager::setState(stateBefore);
        rv = selfTest(type);
    }
    return rv;
}
