// The two roles of the key application and what belongs to each.
#pragma once

#include <string>

#include "Session/RoleType.h"

// "admin", "user", or "UNKNOWN" for any other value.
const char *getRoleName(ROLETYPE role);
// The role's PIN archive file, empty for a value that names no PIN.
std::string getPinArchiveName(ROLETYPE role);
