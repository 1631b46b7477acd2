// The administrator login that the store's key reads and writes need.
#pragma once

#include "RoleManager/ApplicationLoginScope.h"
#include "util/ResultCode.h"

// Logs in with the administrator PIN from its archive. The login ends with
// the scope: a change made for a client must not leave the key open to
// administrator writes afterwards.
ResultCode storeAdminLogin(ApplicationLoginScope &login);
