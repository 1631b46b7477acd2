// The module after an Initialize call that failed, decided in one place.
//
// What the key holds afterwards decides, not the state read before the call:
//
// | before  | key holds             | failed step  | state after   | adminStatus | init password  |
// |---------|-----------------------|--------------|---------------|-------------|----------------|
// | any     | no answer (pulled)    | any          | 0             | as it is    | as it is       |
// | 1       | nothing, or half-made | any          | 1             | -1          | current or new |
// | 0, 2, 3 | nothing, or half-made | any          | 1             | -1          | new            |
// | any     | complete (or unread)  | opening it   | 1             | -1          | current or new |
// | any     | complete (or unread)  | operation    | self-test's   | from record | none           |
//
// "self-test's": a self-test run decides, 3 when it passes and 0 when it
// fails. "current or new": the password the module has, a new one when it
// has none. "from record": the administrator's account record (0 without one).
// A key that does not answer is a module without a device (the pull event,
// when one comes, also marks the device gone); it is looked at again when it
// is inserted.
//
// A half-made application is one that a cut-off provisioning left; the next
// INIT replaces it and a RESET removes it, and both need the initialisation
// password to log in. State 2 belongs to the self-test driver alone and is
// never written here.
#pragma once

#include "Initialize/ProvisioningCheck.h"

// Where the call failed: in the operation itself (initializeModule), or in
// opening the workspace after an INIT that reported success.
enum class FailedStep { OPERATION, OPENING };

enum class StateAfter { FAULT, UNINITIALIZED, BY_SELF_TEST };
enum class AdminAfter { AS_IT_IS, NOT_INITIALIZED, FROM_ACCOUNT_RECORD };
enum class InitPasswordAfter { AS_IT_IS, CURRENT_OR_NEW, NEW, NONE };

struct Settlement {
    StateAfter state;
    AdminAfter admin;
    InitPasswordAfter initPassword;
};

Settlement settlementAfterFailure(int stateBefore, KeyHolding holding, FailedStep step);
