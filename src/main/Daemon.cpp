#include "main/Daemon.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "KeyManager/DeviceManager.h"
#include "Logger/Logger.h"
#include "Session/SessionManager.h"
#include "TLCPSession/TLCPSessionManager.h"
#include "main/DaemonOptions.h"
#include "main/LockFile.h"
#include "main/RpcServing.h"
#include "manager/Manager.h"
#include "util/Constants.h"

#if __has_include("cert/CertStore.h")
#include "cert/CertStore.h"
#define QELM_HAVE_CERT_STORE 1
#endif

namespace {

// How long a received signal waits for the serving call to return and the main
// thread to clean up before the signal thread cleans up itself.
constexpr auto kStopGrace = std::chrono::seconds(10);

std::atomic<bool> stopFlag{false};
std::mutex cleanupMutex;
std::condition_variable cleanupDone;
bool cleanedUp = false;
std::thread sessionExpiryThread;

void signalThreadBody(sigset_t signals) {
    int signalNumber = 0;
    while (sigwait(&signals, &signalNumber) != 0) {
    }
    handleSignal(signalNumber);
    std::unique_lock<std::mutex> lock(cleanupMutex);
    if (cleanupDone.wait_for(lock, kStopGrace, [] { return cleanedUp; })) return;
    lock.unlock();
    cleanupDaemon();
    fflush(nullptr);
    _exit(0);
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
    if (parseArguments(argc, argv) != 0) {
        printf("Parameter parsing failure\n");
        fflush(stdout);
        return -1;
    }
    adminAccountName = adminOption;
    daemonize();
    installSignalHandling();
    acquireLockFile(LOCK_FILE_PATH, lockInfo, lockFd);
    managerInstance = Manager::create();
    Manager::setAdminName(adminAccountName);
    int rc = openAudit();
    if (rc != 0) {
        printf("Audit initialize failed\n");
        fflush(stdout);
        return rc;
    }
    if (startDevice() != 0) {
        printf("Connect device failed\n");
        fflush(stdout);
    }
#ifdef QELM_HAVE_CERT_STORE
    if (initCert() != 0) {
        printf("Cert initialize failed\n");
        fflush(stdout);
    }
#endif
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
    cleanupDone.notify_all();
    return 0;
}

int serveUntilStopped(int port) {
    if (stopRequested()) return 0;
    return serveRpc(DEFAULT_HOST, static_cast<uint16_t>(port));
}

void exitDaemon(int serveResult) {
    cleanupDaemon();
    fflush(nullptr);
    // The background threads are never joined: end without running static
    // destructors under their feet.
    _exit(stopRequested() || serveResult == 0 ? 0 : 1);
}
