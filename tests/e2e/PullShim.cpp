// Preloaded into the daemon by end-to-end cases (LD_PRELOAD): the daemon's
// key is pulled right after the first SKF_ExtECCVerify call, which only the
// self-test's SM2 item makes, as a user pulling the key during a self-test
// would. The pull is QELM_PULL_COMMAND (the token tool's "pull"), run to its
// end before the call returns, so the daemon's next key call already finds the
// key gone whatever the scheduler does. Without the variable the call is
// passed on unchanged.
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "skf/skf.h"

namespace {

using ExtEccVerify = ULONG (*)(DEVHANDLE, ECCPUBLICKEYBLOB *, BYTE *, ULONG, PECCSIGNATUREBLOB);

std::atomic<bool> pulled{false};

}  // namespace

extern "C" __attribute__((visibility("default"))) ULONG SKF_ExtECCVerify(
    DEVHANDLE device, ECCPUBLICKEYBLOB *publicKey, BYTE *data, ULONG length,
    PECCSIGNATUREBLOB signature) {
    static const auto next = reinterpret_cast<ExtEccVerify>(dlsym(RTLD_NEXT, "SKF_ExtECCVerify"));
    if (next == nullptr) return SAR_FAIL;
    const ULONG rv = next(device, publicKey, data, length, signature);
    const char *command = std::getenv("QELM_PULL_COMMAND");
    if (command != nullptr && !pulled.exchange(true)) {
        if (std::system(command) != 0) std::fprintf(stderr, "pull shim: %s failed\n", command);
    }
    return rv;
}
