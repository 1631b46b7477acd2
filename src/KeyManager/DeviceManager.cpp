/*
 * Connects the daemon to its USB key, turns what it finds there into the module state, and follows
 * the key through insert and pull events and repeated self-tests. startDevice calls loadSKF once
 * and then starts a detached thread that runs deviceEventLoop; this hands each event to
 * handleDeviceEvent, which calls loadSKF again for an insert and clears the handles for a pull.
 * The handles are shared through deviceHandles, and deviceMutex is held while an insert or a pull
 * changes them. selfTestLoop runs apart from this and decides from the module state whether to
 * test. Authentication must succeed before the device key can be changed, an order
 * devAuthAndChange keeps.
 */
#include "KeyManager/DeviceManager.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "AutoTest/SelfTest.h"
#include "FileManager/ApplicationLookup.h"
#include "Initialize/ProvisioningCheck.h"
#include "KeyManager/DeviceHandles.h"
#include "KeyManager/DeviceRandomLock.h"
#include "Logger/Logger.h"
#include "RoleManager/AdminStatus.h"
#include "Session/SessionManager.h"
#include "main/DaemonOptions.h"
#include "manager/InitPassword.h"
#include "manager/Manager.h"
#include "util/Constants.h"
#include "util/WipeGuard.h"

std::mutex deviceMutex;

namespace {

pthread_t deviceEventThread;

// Lets devAuth give back its symmetric key handle on each return after the key is set.
struct KeyHandleCloser {
    void operator()(void *handle) const {
        if (handle != nullptr) SKF_CloseHandle(handle);
    }
};
using KeyHandle = std::unique_ptr<void, KeyHandleCloser>;

void pauseSeconds(unsigned seconds) {
    // sleep answers the seconds left when a signal interrupts it, so the loop goes on with the
    // rest: a pause of 5 interrupted after 2 sleeps another 3.
    unsigned left = seconds;
    while (left > 0) left = sleep(left);
}

void *deviceEventThreadBody(void *) {
    deviceEventLoop();
    return nullptr;
}

}  // namespace

// hDev is written only after a successful connect, so a failure leaves it as it was. The SKF code
// is answered unchanged.
ResultCode connectDev(const std::string &serial) {
    DEVHANDLE device = nullptr;
    ULONG rv = SKF_ConnectDev(reinterpret_cast<LPSTR>(const_cast<char *>(serial.c_str())), &device);
    if (rv != SAR_OK) {
        QLOG(DEVICE, "SKF_ConnectDev Error, rv=0x%08x, device serial number: %s", rv,
             serial.c_str());
        return rv;
    }
    deviceHandles.hDev = device;
    QLOG(DEVICE, "Connect device OK.");
    return SAR_OK;
}

ResultCode disconnectDev() {
    DEVHANDLE device = deviceHandles.hDev.load();
    if (device == nullptr) {
        QLOG(DEVICE, "No %s available.", "device");
        return ERR_NO_DEVICE;
    }
    ULONG rv = SKF_DisConnectDev(device);
    if (rv != SAR_OK) {
        QLOG(DEVICE, "SKF_DisConnectDev Error, rv=0x%08x", rv);
        return rv;
    }
    QLOG(DEVICE, "SKF_DisConnectDev OK.");
    deviceHandles.hDev = nullptr;
    return SAR_OK;
}

// Challenge and response: the key draws 16 random bytes, they are encrypted with SM1 under
// authKey, and the key compares the result with its own. Only a caller with the right
// authentication key can produce a matching response. A missing key or one of another length is
// refused before anything is drawn.
ResultCode devAuth(const BYTE *authKey, size_t keyLength) {
    DEVHANDLE device = deviceHandles.hDev.load();
    if (device == nullptr) {
        QLOG(DEVICE, "No %s available.", "device");
        return ERR_NO_DEVICE;
    }
    if (authKey == nullptr || keyLength != DEVICE_AUTH_KEY_LENGTH) {
        QLOG(DEVICE, "Invalid device authentication code.");
        return SAR_FAIL;
    }
    BYTE challenge[DEVICE_AUTH_KEY_LENGTH] = {};
    // Leaves room for a whole block of padding: 16 bytes of challenge can come back as 32.
    BYTE response[2 * DEVICE_AUTH_KEY_LENGTH] = {};
    WipeGuard wipeChallenge(challenge);
    WipeGuard wipeResponse(response);

    // No other draw on this connection may come between the challenge and DevAuth.
    auto randomLock = lockDeviceRandom();
    SKF_GenRandom(device, challenge, sizeof(challenge));

    HANDLE rawKey = nullptr;
    ULONG rv = SKF_SetSymmKey(device, const_cast<BYTE *>(authKey), SGD_SM1_ECB, &rawKey);
    if (rv != SAR_OK) {
        QLOG(DEVICE, "SKF_SetSymmKey Error, rv=0x%08x", rv);
        return rv;
    }
    // From here the handle is closed on every return, and before the random lock is let go,
    // because locals are destroyed in reverse order.
    KeyHandle key(rawKey);
    BLOCKCIPHERPARAM param;
    memset(&param, 0, sizeof(param));
    param.PaddingType = 1;
    rv = SKF_EncryptInit(key.get(), param);
    if (rv != SAR_OK) {
        QLOG(DEVICE, "SKF_EncryptInit Error, rv=0x%08x", rv);
        return rv;
    }
    // Goes in as the size of the buffer and comes back as the number of bytes written.
    ULONG responseLength = sizeof(response);
    rv = SKF_Encrypt(key.get(), challenge, sizeof(challenge), response, &responseLength);
    if (rv != SAR_OK) {
        QLOG(DEVICE, "SKF_Encrypt Error, rv=0x%08x", rv);
        return rv;
    }
    // Only the first 16 bytes are sent. In ECB mode that block depends on the challenge alone, so
    // a padding block after it plays no part. The random lock is still held here and ends with the
    // function.
    rv = SKF_DevAuth(device, response, DEVICE_AUTH_KEY_LENGTH);
    if (rv != SAR_OK) {
        QLOG(DEVICE, "SKF_DevAuth Error, rv=0x%08x", rv);
    }
    return rv;
}

// Takes no old key and does not test whether the device is authenticated; the caller has to run
// devAuth on this connection first.
ResultCode devChangeAuth(const BYTE *newKey, size_t keyLength) {
    DEVHANDLE device = deviceHandles.hDev.load();
    if (device == nullptr) {
        QLOG(DEVICE, "No %s available.", "device");
        return ERR_NO_DEVICE;
    }
    if (newKey == nullptr || keyLength != DEVICE_AUTH_KEY_LENGTH) {
        QLOG(DEVICE, "Invalid device authentication code.");
        return SAR_FAIL;
    }
    ULONG rv = SKF_ChangeDevAuthKey(device, const_cast<BYTE *>(newKey),
                                    static_cast<ULONG>(DEVICE_AUTH_KEY_LENGTH));
    if (rv != SAR_OK) {
        QLOG(DEVICE, "SKF_ChangeDevAuthKey Error, rv=0x%08x", rv);
        return rv;
    }
    QLOG(DEVICE, "SKF_ChangeDevAuthKey Ok.");
    return SAR_OK;
}

// One length serves for both keys. A failed authentication returns before the change is tried, so
// the key on the device stays as it was.
ResultCode devAuthAndChange(const BYTE *oldKey, const BYTE *newKey, size_t keyLength) {
    ResultCode rv = devAuth(oldKey, keyLength);
    if (rv != SAR_OK) {
        QLOG(DEVICE, "devAuth failed.");
        return rv;
    }
    rv = devChangeAuth(newKey, keyLength);
    if (rv != SAR_OK) {
        QLOG(DEVICE, "devChangeAuth failed.");
        return rv;
    }
    return SAR_OK;
}

// Each SKF failure becomes ERR_DEVINFO; the code from the key appears only in the log. info goes
// straight to the library, so it must point to a DEVINFO.
ResultCode getDevInfo(DEVINFO *info) {
    DEVHANDLE device = deviceHandles.hDev.load();
    if (device == nullptr) {
        QLOG(DEVICE, "No %s available.", "device");
        return ERR_NO_DEVICE;
    }
    ULONG rv = SKF_GetDevInfo(device, info);
    if (rv != SAR_OK) {
        QLOG(DEVICE, "SKF_GetDevInfo Error, rv=0x%08x", rv);
        return ERR_DEVINFO;
    }
    return SAR_OK;
}

namespace {

// A key without a whole provisioning: uninitialised, with a password for the
// administrator's first login. An unfinished application stays until the
// next INIT replaces it (or a RESET removes it): both authenticate to the
// device, which deleting it needs.
void startUninitialized() {
    // A status that is not positive also keeps selfTestLoop from testing a key that has nothing to
    // test yet.
    setAdminStatus(-1);
    Manager::setState(STATE_UNINITIALIZED);
    std::string password;
    WipeGuard wipePassword(password);
    genRandomPassword(password);
    Manager::setInitPassword(password);
    // The local copy is wiped and then read back from Manager, so the console shows the password
    // that Manager really holds. The guard above wipes this second copy on return.
    secureWipe(password);
    password = Manager::getInitPassword();
    // The administrator reads the password on the console; the audit trail,
    // which outlives it, keeps only a mask.
    QLOG_SECRET(INIT, "Device is not initialized, The password used to initialize the module is: ",
                password.c_str(), "****************");
}

}  // namespace

// Ends in one of three states: STATE_FAULT when a connect or open fails, STATE_UNINITIALIZED for a
// blank or half-made key, STATE_READY otherwise. SAR_OK covers the last two, so a caller that
// needs a usable module must look at the state and not at the result.
ResultCode loadSKF(const std::string &serial) {
    ULONG rv = connectDev(serial);
    if (rv != SAR_OK) {
        Manager::setDeviceConnected(0);
        QLOG(INIT, "Connect device failed, error:0x%08x.", rv);
        Manager::setState(STATE_FAULT);
        return rv;
    }
    Manager::setDeviceConnected(1);
    // On an insert this wait is spent holding deviceMutex, so a provisioning call that needs the
    // mutex waits as well.
    pauseSeconds(DEVICE_SETTLE_PAUSE);

    if (!isInitialized()) {
        startUninitialized();
        return SAR_OK;
    }
    // A daemon killed while it provisioned the key leaves a half-made application.
    if (inspectKey() == KeyHolding::HALF_MADE) {
        QLOG(INIT, "The application %s was left unfinished by an interrupted initialization.",
             APPLICATION_NAME);
        startUninitialized();
        return SAR_OK;
    }

    // Every holding other than HALF_MADE comes here, UNKNOWN and UNREACHABLE too. If the key then
    // fails to open, the result is STATE_FAULT, so a key that merely failed to answer inspectKey
    // is not offered for a new initialization.
    HAPPLICATION application = nullptr;
    rv = SKF_OpenApplication(deviceHandles.hDev.load(),
                             reinterpret_cast<LPSTR>(const_cast<char *>(APPLICATION_NAME)),
                             &application);
    if (rv != SAR_OK) {
        QLOG(INIT, "Open application failed, error:0x%08x.", rv);
        Manager::setState(STATE_FAULT);
        return rv;
    }
    deviceHandles.hApp = application;

    HCONTAINER container = nullptr;
    rv = SKF_OpenContainer(application, reinterpret_cast<LPSTR>(const_cast<char *>(USER_CONTAINER)),
                           &container);
    if (rv != SAR_OK) {
        QLOG(INIT, "Open UserCntr failed, error:0x%08x.", rv);
        Manager::setState(STATE_FAULT);
        return rv;
    }
    deviceHandles.hUserCntr = container;

    // Needs the open application, and comes before STATE_READY because selfTestLoop waits until
    // the administrator status is above 0.
    setAdminStatusFromAccount(application);
    Manager::initTlcpSessionManager();
    // Set last, so a thread that sees STATE_READY finds both handles, the administrator status and
    // the session manager in place.
    Manager::setState(STATE_READY);
    return SAR_OK;
}

int startDevice() {
    QLOG(INFO, "%s已启动, 型号: %s, 版本号: %s, 修订号: %s", PRODUCT_NAME, PRODUCT_MODEL,
         PRODUCT_VERSION, PRODUCT_REVISION);
    // Without a serial number no event could be matched to the key, so the process ends here
    // instead of returning an error.
    if (serialNumber.empty()) {
        QLOG(DEVICE, "No device serial number assigned.");
        exit(EXIT_NO_SERIAL);
    }
    // The result is not used: the daemon also starts without a key, and a later insert event loads
    // it. No lock is taken, as the event thread, which also calls loadSKF, does not exist yet.
    loadSKF(serialNumber);
    QLOG(INFO, "I create a thread wait for device event.");
    int rc = pthread_create(&deviceEventThread, nullptr, deviceEventThreadBody, nullptr);
    if (rc != 0) {
        printf("pthread create fail\n");
        fflush(stdout);
        return rc;
    }
    // Nobody joins the thread, since its loop does not end.
    pthread_detach(deviceEventThread);
    return 0;
}

// Acts only on the configured serial number, so other keys plugged into the same machine change
// nothing.
void handleDeviceEvent(const std::string &name, ULONG event) {
    if (name != serialNumber) {
        QLOG(HARDWARE,
             "The device number fed by the device event does not match the device number used by "
             "the process; ignore the event..");
        return;
    }
    const char *eventName = event == SKF_DEV_EVENT_INSERT ? "insert"
                            : event == SKF_DEV_EVENT_REMOVE ? "pull"
                                                       : "unknown";
    QLOG(HARDWARE, "dev: %s, event: %s\n", name.c_str(), eventName);
    if (event == SKF_DEV_EVENT_INSERT) {
        // A null hDev means that no key is connected. With one connected, a repeated insert is
        // only logged and the open handles stay in use.
        if (deviceHandles.hDev.load() == nullptr) {
            std::lock_guard<std::mutex> lock(deviceMutex);
            loadSKF(name);
        } else {
            QLOG(HARDWARE, "A SKF device Connected, new device will not be initial.");
        }
    } else if (event == SKF_DEV_EVENT_REMOVE) {
        // After a provisioning call that is still working with the key:
        // what it leaves is then overruled here.
        std::lock_guard<std::mutex> lock(deviceMutex);
        // The connection flag and the fault state are set before the sessions and handles go, so a
        // thread that checks the state first already sees the fault.
        Manager::setDeviceConnected(0);
        Manager::setState(STATE_FAULT);
        // One reading of the table: the clean-up may clear the pointer meanwhile
        // (the table itself lives as long as the process).
        SessionManager *sessions =
            managerInstance != nullptr ? managerInstance->sessionManager : nullptr;
        if (sessions != nullptr) sessions->removeAllSessions();
        // Setting hDev to null is also what lets the next insert load the key again.
        deviceHandles.clearAll();
    } else {
        QLOG(INIT, "SKF_WaitForDevEvent return unknown code: %d", static_cast<int>(event));
    }
}

// Waits for one event at a time and handles it on this same thread, so an insert is finished
// before the pull that follows it is taken up.
void deviceEventLoop() {
    char name[DEVICE_NAME_BUFFER];
    for (;;) {
        // The buffer and its length are set afresh in each round, because the call overwrites both
        // and a shorter name could otherwise keep the tail of the last one.
        memset(name, 0, sizeof(name));
        ULONG length = sizeof(name);
        ULONG event = 0;
        ULONG rv = SKF_WaitForDevEvent(reinterpret_cast<LPSTR>(name), &length, &event);
        if (rv != SAR_OK) {
            QLOG(HARDWARE, "SKF_WaitForDevEvent failed, Please check SKF device!");
            // Without this pause a library that fails at once would keep the loop spinning.
            pauseSeconds(DEVICE_EVENT_RETRY_PAUSE);
            continue;
        }
        // strnlen stops at the end of the buffer, so a name that fills it without a terminator is
        // not read past.
        handleDeviceEvent(std::string(name, strnlen(name, sizeof(name))), event);
    }
}

SelfTestLoopHooks defaultSelfTestLoopHooks() {
    SelfTestLoopHooks hooks;
    hooks.runSelfTest = [](int type) { return selfTest(type); };
    hooks.pause = pauseSeconds;
    hooks.keepRunning = [] { return true; };
    return hooks;
}

// Each round waits, tests or retries. hooks supplies the test, the pause and the end condition, so
// the schedule can be run without a key or real time.
void selfTestLoop(const SelfTestLoopHooks &hooks) {
    bool firstRun = true;
    int selfTestFailures = 0;
    // Read once at entry; a later change of selfTestInterval does not reach a running loop.
    const unsigned interval = static_cast<unsigned>(selfTestInterval);
    while (hooks.keepRunning()) {
        int state = Manager::getState();
        // A module in STATE_FAULT is tested like a ready one. A missing key, another state or an
        // administrator status of 0 or less only waits and looks again.
        if ((state != STATE_FAULT && state != STATE_READY) || Manager::getDeviceConnected() != 1 ||
            getAdminStatus() <= 0) {
            hooks.pause(SELF_TEST_RETRY_PAUSE);
            continue;
        }
        // firstRun stays true until a run passes, so after a failed power-up test the power-up
        // test is repeated and not the cyclic one.
        ResultCode rv = hooks.runSelfTest(firstRun ? AUTOTEST_POWER_UP : AUTOTEST_CYCLE);
        if (rv == RESULT_OK) {
            QLOG(STATE,
                 "The self-test was successful and will wait %u seconds before re-running the "
                 "self-test",
                 interval);
            // Only failures in a row count towards the limit.
            selfTestFailures = 0;
            hooks.pause(interval);
            firstRun = false;
            continue;
        }
        // A run that found a key handle missing did not start: provisioning
        // changed the key meanwhile, and the state it left stands.
        if (rv == ERR_NO_DEVICE || rv == ERR_NO_APPLICATION || rv == ERR_NO_CONTAINER) {
            // Not counted as a failure: selfTestFailures keeps its value and the test is tried
            // again soon.
            hooks.pause(SELF_TEST_RETRY_PAUSE);
            continue;
        }
        // The failed run left the module failed while it held the self-test
        // lock. Nothing is written here: a RESET or INIT that waited for the
        // lock may have changed the module since.
        if (++selfTestFailures >= SELF_TEST_MAX_FAILURES) {
            // With a limit of 3, the first two failures are each followed by the short retry pause
            // and the third by the full interval; then the count starts again at 0.
            QLOG(STATE, "Self-test has failed 3 times, wait %u seconds and retry.", interval);
            hooks.pause(interval);
            selfTestFailures = 0;
        } else {
            hooks.pause(SELF_TEST_RETRY_PAUSE);
        }
    }
}

void selfTestLoop() { selfTestLoop(defaultSelfTestLoopHooks()); }
