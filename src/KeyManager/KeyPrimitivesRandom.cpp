// Random numbers from the daemon's key, plain or through the quality test.
#include <atomic>
#include <climits>
#include <cstring>

#include "AutoTest/RandomQuality.h"
#include "KeyManager/DeviceRandomLock.h"
#include "KeyManager/KeyPrimitivesSupport.h"
#include "Logger/Logger.h"

using namespace keyprimitives;

namespace {

// Requests of this size and above pass through the quality test.
constexpr ULONG QUALITY_TESTED_LENGTH = 32;

// The built-in tested draw: the random-number quality test as a single test
// that hands the tested bytes back.
ResultCode drawTestedRandom(ULONG length, BYTE *buffer) {
    if (length > static_cast<ULONG>(INT_MAX)) return ERR_SELFTEST_RANDOM;
    const int singleTestWithOutput = 3;
    return randomMassInspection(singleTestWithOutput, static_cast<int>(length), buffer);
}

std::atomic<RandomQualityCheck> qualityCheck{&drawTestedRandom};

}  // namespace

RandomQualityCheck setRandomQualityCheck(RandomQualityCheck check) {
    return qualityCheck.exchange(check != nullptr ? check : &drawTestedRandom);
}

ResultCode genRandom(ULONG length, BYTE *out) {
    DEVHANDLE device = deviceOrLog();
    if (device == nullptr) return ERR_NO_DEVICE;
    ResultCode rv;
    {
        // No draw may come between device authentication's challenge and its answer.
        auto lock = lockDeviceRandom();
        rv = SKF_GenRandom(device, out, length);
    }
    if (rv != SAR_OK) QLOG(CRYPTO, "SKF_GenRandom Error, rv=0x%08x.", rv);
    return rv;
}

ResultCode genValidRandom(ULONG length, BYTE *out) {
    if (deviceOrLog() == nullptr) return ERR_NO_DEVICE;
    if (length < QUALITY_TESTED_LENGTH) return genRandom(length, out);

    OwnedBytes tested(static_cast<BYTE *>(std::calloc(length, 1)), length);
    if (tested.get() == nullptr) {
        QLOG(CRYPTO, "Failed to allocate memory for randomData.");
        return ERR_ALLOC;
    }
    ResultCode rv = qualityCheck.load()(length, tested.get());
    if (rv != 0) {
        QLOG(CRYPTO, "randomMassInspection failed, rv=0x%08x.", rv);
        return rv;
    }
    std::memcpy(out, tested.get(), length);
    return 0;
}
