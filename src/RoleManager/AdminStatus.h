// The administrator's status: -1 module not initialised, 0 administrator locked
// or without a record, 1 usable. 1 until start-up looks at the key.
#pragma once

// Stores the sign of value (-1, 0 or 1).
void setAdminStatus(int value);
int getAdminStatus();
