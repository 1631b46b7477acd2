/*
 * Makes two kernel calls, attempting the second even when the first has failed.
 */
#include "main/MemoryPrivacy.h"

#include <sys/prctl.h>
#include <sys/resource.h>

bool keepMemoryPrivate() {
    const struct rlimit noCore = {0, 0};
    const bool notDumpable = prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
    return setrlimit(RLIMIT_CORE, &noCore) == 0 && notDumpable;
}
