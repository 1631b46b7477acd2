// Looking into the daemon's key: its applications.
#pragma once

#include <string>
#include <vector>

#include "skf/skf.h"

// Splits an SKF name list (names ending in '\0', the list in an extra '\0') of size bytes.
std::vector<std::string> enumStrSplit(const char *list, size_t size);
// The application names of the key; 0 or the SKF code.
ULONG listApplications(DEVHANDLE device, std::vector<std::string> &names);
// True when the daemon's key holds APPLICATION_NAME (byte for byte).
bool isInitialized();
