// Read-only look-ups of the management service: the PIN state of the key
// application, the names of the keys attached, and the module information
// built from the daemon key's device information.
#pragma once

#include <string>
#include <vector>

#include "qelm.pb.h"
#include "skf/skf.h"
#include "util/ResultCode.h"

// PIN type 0 (administrator) or 1 (user) of the daemon's key application.
ResultCode queryPinInfo(ULONG pinType, ULONG *maxRetries, ULONG *remainingRetries,
                        BOOL *defaultPin);

// The names of the keys present; out is replaced only on success.
ResultCode listDeviceNames(std::vector<std::string> &out);

// The text of a fixed-size, possibly unterminated character field.
std::string fixedFieldText(const CHAR *field, size_t size);

// The reply's module information: the product's identity and the device's.
void fillModuleInfo(const DEVINFO &device, ModuleInfo *info);
