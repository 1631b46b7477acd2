// The PIN login that the integrity item and the key consistency test make on
// the key application: the role's archived PIN is presented through the
// shared login registry, and the security state is cleared once this and
// every other holder have ended.
#pragma once

#include "RoleManager/ApplicationLoginScope.h"
#include "Session/RoleType.h"
#include "util/ResultCode.h"

// Logs in on deviceHandles.hApp; on failure the code of the failing step is
// answered (logged under PIN) and `login` holds nothing.
ResultCode loginApplication(ROLETYPE role, ApplicationLoginScope &login);
