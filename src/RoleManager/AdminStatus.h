// Two process-wide values the account code and the self-test thread consult:
// the administrator's status and the name of the last logged-in account.
#pragma once

#include <string>

// -1 module not initialised, 0 administrator locked or without a record,
// 1 usable. 1 until start-up looks at the key.
// Stores the sign of value (-1, 0 or 1).
void setAdminStatus(int value);
int getAdminStatus();

// The account name of the last successful login; empty at start and never
// cleared when a session ends.
void setCurrentUserName(const std::string &name);
std::string getCurrentUserName();
