/*
 * Keeps the single administrator lock as two values: a start in wall-clock seconds, which callers
 * hand back later, and an end on the steady clock, which alone decides whether the lock holds.
 * startAdminLock sets both, and adminLockHolds works out a new end only when no lock is known or
 * another start is passed in. The lock's values change together under lockMutex, while the clocks
 * are atomic pointers that can be swapped separately.
 */
#include "RoleManager/AdminLock.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>

namespace {

constexpr int64_t NS_PER_SECOND = 1000000000LL;

int64_t systemWallSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int64_t systemSteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::atomic<WallSecondsClock> wallClock{&systemWallSeconds};
std::atomic<SteadyNanosecondsClock> steadyClock{&systemSteadyNs};

// The lock this process knows of (under lockMutex): the start it has on the
// key and its end on the steady clock.
std::mutex lockMutex;
bool lockKnown = false;
uint64_t knownStart = 0;
int64_t steadyEnd = 0;

}  // namespace

uint32_t adminLockSeconds() {
    const char *text = std::getenv("QELM_ADMIN_LOCK_SECONDS");
    // strtoul by itself would skip leading blanks and accept a sign, so the first character must
    // already be a digit; an empty text fails here too.
    if (text == nullptr || *text < '0' || *text > '9') return ADMIN_LOCK_DEFAULT_SECONDS;
    char *end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || value == 0 || value > ADMIN_LOCK_DEFAULT_SECONDS) {
        return ADMIN_LOCK_DEFAULT_SECONDS;
    }
    return static_cast<uint32_t>(value);
}

uint64_t startAdminLock() {
    const int64_t wall = wallClock.load()();
    std::lock_guard<std::mutex> lock(lockMutex);
    lockKnown = true;
    knownStart = wall > 0 ? static_cast<uint64_t>(wall) : 0;
    steadyEnd = steadyClock.load()() + static_cast<int64_t>(adminLockSeconds()) * NS_PER_SECOND;
    return knownStart;
}

void keepAdminLockStart(uint64_t start) {
    std::lock_guard<std::mutex> lock(lockMutex);
    // Only the start is replaced. steadyEnd stays, and a later adminLockHolds(start) recognises
    // the lock instead of deriving an earlier end from the older start.
    knownStart = start;
}

bool adminLockHolds(uint64_t recordedStart) {
    const int64_t steadyNow = steadyClock.load()();
    std::lock_guard<std::mutex> lock(lockMutex);
    // A lock this process started (or saw) keeps its end, also when the key
    // did not take its start; another start on the key is another lock.
    if (!lockKnown || (recordedStart != 0 && recordedStart != knownStart)) {
        const int64_t full = static_cast<int64_t>(adminLockSeconds());
        int64_t left = full;
        const int64_t wall = wallClock.load()();
        // With 900 seconds, a start of 1000 and a wall clock at 1300 leave 600; at 2000 the result
        // is -100, which is raised to 0 below, so the lock is over. The bound on recordedStart
        // keeps the sum from overflowing.
        if (recordedStart != 0 && recordedStart <= static_cast<uint64_t>(INT64_MAX - full) &&
            wall >= static_cast<int64_t>(recordedStart)) {
            left = std::min(full, static_cast<int64_t>(recordedStart) + full - wall);
        }
        lockKnown = true;
        knownStart = recordedStart;
        steadyEnd = steadyNow + std::max<int64_t>(left, 0) * NS_PER_SECOND;
    }
    return steadyNow < steadyEnd;
}

void forgetAdminLock() {
    std::lock_guard<std::mutex> lock(lockMutex);
    lockKnown = false;
    knownStart = 0;
    steadyEnd = 0;
}

void setAdminLockClocks(WallSecondsClock wall, SteadyNanosecondsClock steady) {
    wallClock = wall != nullptr ? wall : &systemWallSeconds;
    steadyClock = steady != nullptr ? steady : &systemSteadyNs;
}
