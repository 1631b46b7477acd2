// The module's life-cycle state.
#pragma once

enum ModuleState : int {
    STATE_FAULT = 0,          // no key, connection or opening failed, key pulled, or self-test failed
    STATE_UNINITIALIZED = 1,  // key connected, no module application
    STATE_SELF_TEST = 2,      // a self-test is running
    STATE_READY = 3,          // application and user container open, last self-test passed
};
