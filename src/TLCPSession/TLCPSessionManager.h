// The daemon's TLCP connections (at most five). The table lives in the Manager
// and is handed to the session sweep, which closes connections that grew too old.
#pragma once

#include <cstdint>
#include <mutex>

#include "Session/SessionManager.h"

class TLCPSessionManager : public TlcpConnections {
public:
    TLCPSessionManager() = default;
    // Closes every connection.
    ~TLCPSessionManager() override;
    TLCPSessionManager(const TLCPSessionManager &) = delete;
    TLCPSessionManager &operator=(const TLCPSessionManager &) = delete;

    // Prepares the table once the key application is open; later calls change nothing.
    void init();
    bool isInitialized() const;

    int closeSession(int id) override;
    int getLastActiveTime(int id, int64_t *time) override;

private:
    mutable std::mutex mutex_;
    bool initialized_ = false;
};
