// The daemon's one module-state object: life-cycle state, key presence, the
// client-session and TLCP tables, the initialisation password and the
// administrator's name.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "manager/ModuleState.h"

class SessionManager;
class TLCPSessionManager;

class Manager {
public:
    // The one instance (built on the first call). Every call (re)creates the session
    // tables, clears deviceConnected and sets STATE_FAULT. Called once, at start-up.
    static Manager *create();
    // Ends every client session and closes every TLCP connection; idempotent.
    static void release();

    static int getState();
    static void setState(int value);
    static std::string getInitPassword();
    static void setInitPassword(const std::string &password);
    static void setAdminName(const std::string &name);
    static std::string getAdminName();
    // Logins left with the initialisation password.
    static int getInitPasswordRetries();
    static void setInitPasswordRetries(int retries);
    static void initTlcpSessionManager();
    // Whether the configured key is connected (1) or not (0).
    static void setDeviceConnected(int connected);
    static int getDeviceConnected();

    std::mutex mutex;  // guards state, initPassword and initPasswordRetries
    int state = STATE_FAULT;
    std::atomic<int> deviceConnected{0};
    SessionManager *sessionManager = nullptr;
    std::unique_ptr<TLCPSessionManager> tlcpSessionManager;
    std::string initPassword;
    std::string adminName;
    int initPasswordRetries = 5;

    ~Manager();

private:
    Manager() = default;
    static Manager &storage();
};

// Set by start-up to Manager::create(); null before.
extern Manager *managerInstance;
