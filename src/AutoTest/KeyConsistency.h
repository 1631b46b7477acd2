// The key consistency test run before every SM2 operation with the module's
// own key pairs: each pair is used twice on fresh random data inside the key,
// the two turns must differ, and each result must be undone by the other half
// of the pair. The module state is not touched.
#pragma once

#include "util/ResultCode.h"

// KeyCheckType 1 signing pair, 2 encryption pair, 3 both (signing first);
// other values check no pair. 0 or the first failure's code.
ResultCode keyConsistencyTest(const int &keyCheckType);
