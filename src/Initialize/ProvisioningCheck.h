// Whether the module's key holds a whole provisioning.
//
// Provisioning writes the administrator's account record last, after the PIN
// archives, the installed files, the container and both key pairs, and no
// client operation removes that record: deleting the administrator is refused
// and every change of the account file leaves the old record or the new one
// (FileManager/FileRewrite.h). So the record alone tells a provisioning that
// finished from one cut off (a killed daemon, a pulled key) that no rollback
// removed. What clients may empty or replace (the trusted-CA slots, CRLs,
// lists, user accounts, the TLCP identity) plays no part, and neither does an
// installed file that only damage removes: a key holding the record is never
// taken for half-made, so INIT never deletes it.
#pragma once

#include "skf/skf.h"
#include "util/ResultCode.h"

enum class KeyHolding {
    NO_APPLICATION,  // no workspace application
    HALF_MADE,       // an application without the administrator's record
    COMPLETE,        // an application holding the administrator's record
    UNKNOWN,         // the application is there but its account file could not be read
    UNREACHABLE,     // the key did not answer which applications it holds (pulled, failing)
};

// Looks at the key of deviceHandles. Uses the open application handle when
// there is one, else opens the application for the look and closes it again.
// Only a key that answered every question counts as HALF_MADE.
KeyHolding inspectKey();

const char *keyHoldingName(KeyHolding holding);

// adminStatus from the administrator's account record in the application:
// 0 without a record, else by the tries left (1 usable, 0 locked).
void setAdminStatusFromAccount(HAPPLICATION application);
