// How long the administrator's account stays locked once its last try is
// spent, and whether a lock still holds.
//
// Users stay locked until the administrator unlocks them; nobody can unlock
// the administrator, so its lock ends by itself: otherwise anyone who can
// reach the login could end administration for good with five wrong guesses.
//
// The lock's start is kept on the key with the record (wall-clock seconds),
// so that a restart does not reset it. Within one process the lock's end is
// kept on the steady clock, so that setting the wall clock neither stretches
// nor cuts a running lock. When the start on the key cannot be trusted (none
// was recorded, or it lies after the present) the lock runs its full time from
// the moment this process first sees it: it holds while unsure, but never
// longer than its time after the daemon starts.
#pragma once

#include <cstdint>

// The lock time when QELM_ADMIN_LOCK_SECONDS gives none, and the most it may give.
constexpr uint32_t ADMIN_LOCK_DEFAULT_SECONDS = 900;

// The lock time: QELM_ADMIN_LOCK_SECONDS when it holds a whole number of
// seconds from 1 to ADMIN_LOCK_DEFAULT_SECONDS, else the default.
uint32_t adminLockSeconds();

// A lock that starts now: the start to record on the key (0 when the wall
// clock gives none a later process could use).
uint64_t startAdminLock();
// The lock started now (startAdminLock) but the key keeps start instead: the
// lock holds its whole time from now in this process all the same.
void keepAdminLockStart(uint64_t start);
// Whether the lock that started at recordedStart (0: not recorded) still holds.
bool adminLockHolds(uint64_t recordedStart);
// The lock was lifted: the next one is a new lock.
void forgetAdminLock();

// The clocks the lock reads (seconds since the epoch; steady nanoseconds).
// Tests put in clocks of their own; null restores the system's.
using WallSecondsClock = int64_t (*)();
using SteadyNanosecondsClock = int64_t (*)();
void setAdminLockClocks(WallSecondsClock wall, SteadyNanosecondsClock steady);
