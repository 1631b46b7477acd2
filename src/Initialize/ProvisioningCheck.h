// Whether the module's key holds a whole provisioning.
//
// Provisioning writes the administrator's account record last, after the
// container, both key pairs and the installed files: a key whose application
// lacks the container, one of the installed files or a complete record in the
// administrator's account file was cut off while it was being provisioned
// (a killed daemon, a pulled key), and no rollback ran.
#pragma once

#include "skf/skf.h"
#include "util/ResultCode.h"

enum class KeyHolding {
    NO_APPLICATION,  // no workspace application (or no list of applications)
    HALF_MADE,       // the application of a provisioning that never finished
    COMPLETE,        // application, container, installed files and the administrator's record
    UNKNOWN,         // the application is there but could not be read far enough to tell
};

// Looks at the key of deviceHandles. Uses the open application handle when
// there is one, else opens the application for the look and closes it again.
// Only a key that answered every question counts as HALF_MADE.
KeyHolding inspectKey();

const char *keyHoldingName(KeyHolding holding);

// adminStatus from the administrator's account record in the application:
// 0 without a record, else by the tries left (1 usable, 0 locked).
void setAdminStatusFromAccount(HAPPLICATION application);
