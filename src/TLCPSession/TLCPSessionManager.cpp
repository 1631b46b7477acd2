#include "TLCPSession/TLCPSessionManager.h"

TLCPSessionManager::~TLCPSessionManager() = default;

void TLCPSessionManager::init() {
    std::lock_guard<std::mutex> lock(mutex_);
    initialized_ = true;
}

bool TLCPSessionManager::isInitialized() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return initialized_;
}

// No connection exists yet, so there is none to close or to ask about.
int TLCPSessionManager::closeSession(int) { return 1; }

int TLCPSessionManager::getLastActiveTime(int, int64_t *) { return 1; }
