/*
 * Keeps the module's shared state in one static object that the static accessors reach through
 * storage(). create() wires the session manager to the TLCP table and release() takes them apart
 * again. The mutex guards the state, the initialisation password and its retry count.
 */
#include "manager/Manager.h"

#include "Session/SessionManager.h"
#include "TLCPSession/TLCPSessionManager.h"
#include "util/Constants.h"
#include "util/WipeGuard.h"

Manager *managerInstance = nullptr;

// Constructed on the first call, which C++ makes thread-safe, so the accessors also work before
// create().
Manager &Manager::storage() {
    static Manager manager;
    return manager;
}


Manager::~Manager() { secureWipe(initPassword); }

Manager *Manager::create() {
    Manager &manager = storage();
    manager.sessionManager =
        SessionManager::getInstance(SESSION_DEFAULT_TIMEOUT, SESSION_SALT_LENGTH, SESSION_MAX_COUNT);
    manager.tlcpSessionManager = std::make_unique<TLCPSessionManager>();
    if (manager.sessionManager != nullptr) {
        // The session manager gets a plain pointer to the table, so the table must be created
        // before this.
        manager.sessionManager->setTlcpConnections(manager.tlcpSessionManager.get());
    }
    manager.deviceConnected = 0;
    std::lock_guard<std::mutex> lock(manager.mutex);
    // The module starts in fault; a passed self-test turns that into STATE_READY.
    manager.state = STATE_FAULT;
    return &manager;
}

void Manager::release() {
    Manager &manager = storage();
    if (manager.sessionManager != nullptr) {
        manager.sessionManager->removeAllSessions();
        // The pointer is cleared before the table is destroyed below, so the session manager is
        // not left holding a dangling one.
        manager.sessionManager->setTlcpConnections(nullptr);
        manager.sessionManager = nullptr;
    }
    // The TLCP table's destructor closes its connections.
    manager.tlcpSessionManager.reset();
}

int Manager::getState() {
    Manager &manager = storage();
    std::lock_guard<std::mutex> lock(manager.mutex);
    return manager.state;
}

void Manager::setState(int value) {
    Manager &manager = storage();
    std::lock_guard<std::mutex> lock(manager.mutex);
    manager.state = value;
}

std::string Manager::getInitPassword() {
    Manager &manager = storage();
    std::lock_guard<std::mutex> lock(manager.mutex);
    // Copied while the lock is held; wiping that copy is up to the caller.
    return manager.initPassword;
}

void Manager::setInitPassword(const std::string &password) {
    Manager &manager = storage();
    std::lock_guard<std::mutex> lock(manager.mutex);
    // Wiped first, because the assignment may move to new storage and free the old.
    secureWipe(manager.initPassword);
    manager.initPassword = password;
}

void Manager::setAdminName(const std::string &name) { storage().adminName = name; }

std::string Manager::getAdminName() { return storage().adminName; }

int Manager::getInitPasswordRetries() {
    Manager &manager = storage();
    std::lock_guard<std::mutex> lock(manager.mutex);
    return manager.initPasswordRetries;
}

void Manager::setInitPasswordRetries(int retries) {
    Manager &manager = storage();
    std::lock_guard<std::mutex> lock(manager.mutex);
    manager.initPasswordRetries = retries;
}

void Manager::initTlcpSessionManager() {
    Manager &manager = storage();
    // Does nothing before create() or after release(), when there is no table.
    if (manager.tlcpSessionManager) manager.tlcpSessionManager->init();
}

void Manager::setDeviceConnected(int connected) { storage().deviceConnected = connected; }

int Manager::getDeviceConnected() { return storage().deviceConnected.load(); }
