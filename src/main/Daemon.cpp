#include "main/Daemon.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "KeyManager/DeviceManager.h"
#include "Logger/Logger.h"
#include "Session/SessionManager.h"
#include "TLCPSession/StaleSockets.h"
#include "TLCPSession/TLCPSessionManager.h"
#include "main/DaemonOptions.h"
#include "main/LockFile.h"
#include "main/MemoryPrivacy.h"
#include "main/RpcServing.h"
#include "manager/Manager.h"
#include "util/Constants.h"

#include "cert/CertStore.h"

namespace {

// After a stop signal: how long serving may take to return before the clean-up
// is run from here instead, and how long the whole stop may take before the
// process ends without finishing it.
constexpr auto kServeGrace = std::chrono::seconds(10);
constexpr auto kStopLimit = std::chrono::seconds(20);
// A clean-up takes well under 100 ms; one still running after this long has
// stalled, and a second signal may end the process without it.
constexpr auto kCleanupStall = std::chrono::seconds(2);
// The status of a stop whose clean-up did not finish.
constexpr int EXIT_STOP_UNFINISHED = 1;

// Who may run the clean-up: nobody while the start-up runs, then the main
// thread once serving returned, or the stop watchdog when serving does not.
enum class Phase { STARTING, SERVING, CLEANING_UP };
std::atomic<Phase> phase{Phase::STARTING};

std::atomic<bool> stopFlag{false};
// Steady-clock time (ns since its epoch) at which the clean-up began; 0 before.
std::atomic<int64_t> cleanupStartedNs{0};
std::mutex cleanupMutex;
bool cleanedUp = false;
std::thread sessionExpiryThread;

[[noreturn]] void endUnfinished() {
    // Nothing more is written: standard output may be what stalls.
    _exit(EXIT_STOP_UNFINISHED);
}

[[noreturn]] void cleanUpAndExit(int status) {
    cleanupDaemon();
    fflush(nullptr);
    // The background threads are never joined: end without running static
    // destructors under their feet.
    _exit(status);
}

void stopWatchdog() {
    std::this_thread::sleep_for(kServeGrace);
    Phase serving = Phase::SERVING;
    if (phase.compare_exchange_strong(serving, Phase::CLEANING_UP)) {
        // Serving did not return (a call that does not end): clean up from here.
        std::thread([] { cleanUpAndExit(0); }).detach();
    }
    std::this_thread::sleep_for(kStopLimit - kServeGrace);
    endUnfinished();
}

void waitForSignal(const sigset_t &signals, int *signalNumber) {
    while (sigwait(&signals, signalNumber) != 0) {
    }
}

int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Returns once the clean-up has run for kCleanupStall without ending the
// process (it ends the process itself when it finishes).
void waitUntilCleanupStalls() {
    const int64_t stallNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(kCleanupStall).count();
    for (;;) {
        const int64_t started = cleanupStartedNs.load();
        if (started != 0 && steadyNs() - started >= stallNs) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void signalThreadBody(sigset_t signals) {
    int signalNumber = 0;
    waitForSignal(signals, &signalNumber);
    std::thread(stopWatchdog).detach();
    // Stopping the server waits for the calls in flight: not on this thread,
    // which must still hear a second signal.
    std::thread([signalNumber] { handleSignal(signalNumber); }).detach();
    // A second signal ends the stop early, but only a stop whose clean-up has
    // stalled: one that is merely running is left to finish. (A stop that
    // never reaches its clean-up is ended by the stop watchdog.)
    waitForSignal(signals, &signalNumber);
    waitUntilCleanupStalls();
    endUnfinished();
}

// More connections can be served than the usual soft limit allows.
void raiseDescriptorLimit() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
}

// Request buffers of up to a few MiB come and go with the calls. glibc would
// soon serve blocks that size from its heaps, which keep what is freed, so a
// burst of large requests would stay in the process's memory for good; above
// this size every block is mapped on its own and given back when freed.
void returnLargeBlocksWhenFreed() {
#ifdef __GLIBC__
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

}  // namespace

void installSignalHandling() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread(signalThreadBody, signals).detach();
}

void handleSignal(int) {
    stopFlag = true;
    stopServing();
}

bool stopRequested() { return stopFlag.load(); }

void daemonize() {
    if (!daemonMode) return;
    pid_t pid = fork();
    if (pid < 0) exit(EXIT_DAEMONIZE_FAILED);
    if (pid > 0) exit(0);
    umask(0);
    if (setsid() < 0) exit(EXIT_DAEMONIZE_FAILED);
    if (chdir("/") < 0) exit(EXIT_DAEMONIZE_FAILED);
}

int initDaemon(int argc, char *argv[]) {
    if (!keepMemoryPrivate()) {
        printf("Cannot keep the daemon's memory private\n");
        fflush(stdout);
        return -1;
    }
    if (parseArguments(argc, argv) != 0) {
        printf("Parameter parsing failure\n");
        fflush(stdout);
        return -1;
    }
    adminAccountName = adminOption;
    daemonize();
    installSignalHandling();
    raiseDescriptorLimit();
    returnLargeBlocksWhenFreed();
    acquireLockFile(LOCK_FILE_PATH, lockInfo, lockFd);
    managerInstance = Manager::create();
    Manager::setAdminName(adminAccountName);
    int rc = openAudit();
    if (rc != 0) {
        printf("Audit initialize failed\n");
        fflush(stdout);
        return rc;
    }
    // Sockets of tunnels that a daemon killed before this one left behind.
    removeStaleTunnelSockets();
    if (startDevice() != 0) {
        printf("Connect device failed\n");
        fflush(stdout);
    }
    if (initCert() != 0) {
        printf("Cert initialize failed\n");
        fflush(stdout);
    }
    return 0;
}

void startBackgroundThreads() {
    SessionManager *sessions = managerInstance != nullptr ? managerInstance->sessionManager : nullptr;
    TlcpConnections *tlcp =
        managerInstance != nullptr ? managerInstance->tlcpSessionManager.get() : nullptr;
    sessionExpiryThread = std::thread(sessionTimeoutThreadFunc, sessions, tlcp);
    std::thread([] { selfTestLoop(); }).detach();
}

int cleanupDaemon() {
    int64_t notStarted = 0;
    cleanupStartedNs.compare_exchange_strong(notStarted, steadyNs());
    std::lock_guard<std::mutex> lock(cleanupMutex);
    if (cleanedUp) return 0;
    disconnectDev();
    releaseLockFile(LOCK_FILE_PATH, lockInfo, lockFd);
    // The sweep reads the TLCP table: it ends before the table is destroyed.
    stopSessionTimeoutThread();
    if (sessionExpiryThread.joinable() &&
        sessionExpiryThread.get_id() != std::this_thread::get_id()) {
        sessionExpiryThread.join();
    }
    if (managerInstance != nullptr) Manager::release();
    closeAudit();
    cleanedUp = true;
    return 0;
}

int serveUntilStopped(int port) {
    Phase starting = Phase::STARTING;
    if (stopRequested() || !phase.compare_exchange_strong(starting, Phase::SERVING)) return 0;
    return serveRpc(DEFAULT_HOST, static_cast<uint16_t>(port));
}

void exitDaemon(int serveResult) {
    if (phase.exchange(Phase::CLEANING_UP) == Phase::CLEANING_UP) {
        // The stop watchdog cleans up and ends the process.
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    cleanUpAndExit(stopRequested() || serveResult == 0 ? 0 : 1);
}
