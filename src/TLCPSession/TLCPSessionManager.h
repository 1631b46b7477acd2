// The daemon's TLCP connections (at most TLCP_MAX_SESSIONS) and the operations
// on the client identity they use. The table lives in the Manager and is
// handed to the session sweep, which closes connections that grew too old.
// Results are those of TLCPResult.h.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "Session/SessionManager.h"
#include "TLCPSession/TLCPDependInterface.h"
#include "TLCPSession/TLCPResult.h"
#include "TLCPSession/TLCPSession.h"

struct TLCPSessionInfo {
    uint32_t id = 0;
    std::string receivePipeName;
    std::string sendPipeName;
};

class TLCPSessionManager : public TlcpConnections {
public:
    TLCPSessionManager() = default;
    // Closes every connection.
    ~TLCPSessionManager() override;
    TLCPSessionManager(const TLCPSessionManager &) = delete;
    TLCPSessionManager &operator=(const TLCPSessionManager &) = delete;

    // The first call resets the table (once the key application is open);
    // later calls change nothing and answer 0.
    int init();
    // Closes every connection and looks at the identity files again:
    // 0, or TLCP_CERTS_MISSING when one of them is missing.
    int reset();
    // The key's provisioning changed (INIT, RESET): the first call resets the
    // table as init does; later calls look at the identity files of the open
    // application again (none without one) and leave the connections to the
    // client sessions that own them. 0, or TLCP_CERTS_MISSING.
    int followKey();
    bool isInitialized() const;

    // Connects (outside the lock) and answers the id and socket paths.
    int createSession(const std::string &host, int port, int cipherFlag, TLCPSessionInfo *info);
    int closeSession(int id) override;
    int getLastActiveTime(int id, int64_t *time) override;
    // Open connections, not counting those being set up.
    size_t sessionCount() const;

    // The identity files; the caller holds the administrator login.
    int importCACertificate(const std::string &pem);
    // keyType SIGN_KEY or ENC_KEY; request gets the PEM certificate request.
    int generateClientKeyPair(const TLCPCertSubject &subject, int keyType, std::string &request);
    // (SIGN_KEY, SIGN_CERT) or (ENC_KEY, ENC_CERT); refused unless the
    // certificate belongs to the stored key.
    int importClientCertificate(const std::string &pem, int keyType, int certType);

private:
    void setCertsMissing(int value);

    std::list<std::unique_ptr<TLCPSession>> mSessions;
    int mUninitialized = 1;
    int mCertsMissing = 1;
    uint32_t mIdCounter = 0;
    int mConnecting = 0;  // attempts holding a place in the count
    mutable std::mutex mMutex;
};
