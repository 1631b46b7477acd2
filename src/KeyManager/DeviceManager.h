// Connection, authentication and supervision of the daemon's own USB key.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "skf/skf.h"
#include "util/ResultCode.h"

// Serialises the key's insert and pull events with each other and with the
// provisioning calls (INIT, RESET), so that the state each leaves follows the
// key as the other left it.
extern std::mutex deviceMutex;

ResultCode connectDev(const std::string &serial);
// Disconnects hDev; a failure keeps it. The other handles are left as they are.
ResultCode disconnectDev();
// Device authentication with a 16-byte key.
ResultCode devAuth(const BYTE *authKey, size_t keyLength);
// Changes the device authentication key to a 16-byte key (after devAuth).
ResultCode devChangeAuth(const BYTE *newKey, size_t keyLength);
ResultCode devAuthAndChange(const BYTE *oldKey, const BYTE *newKey, size_t keyLength);
ResultCode getDevInfo(DEVINFO *info);

// Connects to the key and opens the module's application and user container,
// setting the module state from what it finds.
ResultCode loadSKF(const std::string &serial);
// Logs the start, connects the configured key and starts the device-event
// thread; 0, or the thread creation's result. Ends the process (status 1)
// when no serial number was given.
int startDevice();

// What one device event did.
void handleDeviceEvent(const std::string &name, ULONG event);
// The device-event thread's body; never returns.
void deviceEventLoop();

// The self-test schedule, with its clock and its test replaceable.
struct SelfTestLoopHooks {
    std::function<ResultCode(int)> runSelfTest;
    std::function<void(unsigned)> pause;     // seconds
    std::function<bool()> keepRunning;       // checked before each round
};
SelfTestLoopHooks defaultSelfTestLoopHooks();
void selfTestLoop(const SelfTestLoopHooks &hooks);
// The self-test thread's body; never returns.
void selfTestLoop();
