// Looking into the daemon's key: its applications.
#pragma once

#include <string>
#include <vector>

#include "skf/skf.h"
#include "util/ResultCode.h"

// Splits an SKF name list of size bytes: each name ends in a zero byte, two
// zero bytes in a row end the list (a zero byte at the very start does not).
// Empty names are skipped; a name that no zero byte ends within size is dropped.
std::vector<std::string> enumStrSplit(const char *list, size_t size);
// Appends the application names of the key to names. No device handle is
// ERR_NO_DEVICE, a key without applications 0x0A000001, a failed enumeration
// the key's code.
ResultCode listApplications(std::vector<std::string> &names, DEVHANDLE device);
// True when the daemon's key holds APPLICATION_NAME (byte for byte).
bool isInitialized();
