/*
 * Keeps the table of connections and decides when a new one may be made. One mutex guards the
 * table, the two state flags, the id counter and the number of attempts under way. Slow work,
 * meaning connecting, closing and looking at the identity files, is done with the mutex released:
 * sessions are first moved out of the table, or a place is reserved in it. init(), reset() or
 * followKey() must have run before sessions can be created, closed or queried.
 */
#include "TLCPSession/TLCPSessionManager.h"

#include "KeyManager/DeviceHandles.h"
#include "Logger/Logger.h"

namespace {

// Expects a list that has already been taken out of the table, because close() joins threads and
// would keep other callers waiting if the mutex were held.
void closeAll(std::list<std::unique_ptr<TLCPSession>> &sessions) {
    for (auto &session : sessions) session->close();
    sessions.clear();
}

}  // namespace

TLCPSessionManager::~TLCPSessionManager() {
    std::list<std::unique_ptr<TLCPSession>> ended;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ended.swap(mSessions);
    }
    closeAll(ended);
}

// The lock is released before reset(), which takes the same non-recursive mutex. The first call
// can return TLCP_CERTS_MISSING and still leave the manager initialized; a later call then answers
// 0 although the files are still missing.
int TLCPSessionManager::init() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mUninitialized == 0) return TLCP_OK;
    }
    return reset();
}

// The flag is raised together with emptying the table, so createSession() refuses new attempts
// until the files have been found complete. mIdCounter is not reset, so numbering continues after
// the old ids.
int TLCPSessionManager::reset() {
    std::list<std::unique_ptr<TLCPSession>> ended;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ended.swap(mSessions);
        mUninitialized = 0;
        mCertsMissing = 1;
    }
    closeAll(ended);
    if (!TLCPDependInterface::checkSessionFiles()) {
        QLOG(TLCP, "TLCP Session certificate and key not imported");
        return TLCP_CERTS_MISSING;
    }
    setCertsMissing(0);
    return TLCP_OK;
}

int TLCPSessionManager::followKey() {
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        first = mUninitialized != 0;
        // Set before the files are looked at, so no new connection starts on the old answer while
        // the check runs.
        mCertsMissing = 1;
    }
    if (first) return reset();
    // Without an open application the left side is true and the files are not looked at.
    if (deviceHandles.hApp.load() == nullptr || !TLCPDependInterface::checkSessionFiles()) {
        QLOG(TLCP, "TLCP Session certificate and key not imported");
        return TLCP_CERTS_MISSING;
    }
    setCertsMissing(0);
    return TLCP_OK;
}

bool TLCPSessionManager::isInitialized() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mUninitialized == 0;
}

void TLCPSessionManager::setCertsMissing(int value) {
    std::lock_guard<std::mutex> lock(mMutex);
    mCertsMissing = value;
}

size_t TLCPSessionManager::sessionCount() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSessions.size();
}

// Works in three steps: reserve a place under the lock, connect without it, then take the lock
// again to turn the place into a table entry or give it back. info is filled only on success and
// may be null.
int TLCPSessionManager::createSession(const std::string &host, int port, int cipherFlag,
                                      TLCPSessionInfo *info) {
    uint32_t id = 0;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mUninitialized != 0) {
            QLOG(TLCP, "TLCP Manager is not Initialized");
            return TLCP_UNINITIALIZED;
        }
        if (mCertsMissing != 0) {
            QLOG(TLCP, "TLCP Manager not import certificate and key");
            return TLCP_CERTS_MISSING;
        }
        // Attempts under way count as well: with 3 open and 2 connecting, 3 + 2 >= 5 refuses a
        // sixth caller's attempt even though the table holds only 3.
        if (mSessions.size() + static_cast<size_t>(mConnecting) >= TLCP_MAX_SESSIONS) {
            QLOG(TLCP, "Reached the Maximum TLCP connection limit");
            return TLCP_LIMIT_REACHED;
        }
        // Incremented before use, so the first id is 1. A failed attempt uses up its id.
        id = ++mIdCounter;
        ++mConnecting;
    }
    std::unique_ptr<TLCPSession> session;
    int rv = TLCP_FAILED;
    // An exception becomes TLCP_FAILED, so the reserved place is still given back below.
    try {
        session = std::make_unique<TLCPSession>(host, port, cipherFlag, id);
        rv = session->connect();
    } catch (const std::exception &) {
        rv = TLCP_FAILED;
    }
    if (rv != TLCP_OK) {
        QLOG(TLCP, "Failed to create TLCP session");
        // Destroyed before the lock is taken, so its teardown does not hold up other callers.
        session.reset();
        std::lock_guard<std::mutex> lock(mMutex);
        --mConnecting;
        return rv;
    }
    // Read before the session is moved into the table, after which this pointer is null and
    // another thread could close the session.
    if (info != nullptr) {
        info->id = id;
        info->receivePipeName = session->receivePipeName();
        info->sendPipeName = session->sendPipeName();
    }
    std::lock_guard<std::mutex> lock(mMutex);
    --mConnecting;
    mSessions.push_back(std::move(session));
    return TLCP_OK;
}

// The session leaves the table under the lock and is closed outside it. A second call with the
// same id therefore gets TLCP_NOT_FOUND, and the place is free even while the first call is still
// joining threads.
int TLCPSessionManager::closeSession(int id) {
    std::unique_ptr<TLCPSession> session;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mUninitialized != 0) {
            QLOG(TLCP, "TLCP Manager is not Initialized");
            return TLCP_UNINITIALIZED;
        }
        for (auto it = mSessions.begin(); it != mSessions.end(); ++it) {
            if (static_cast<int>((*it)->id()) == id) {
                session = std::move(*it);
                mSessions.erase(it);
                break;
            }
        }
        if (!session) {
            QLOG(TLCP, "Failed to find TLCP session");
            return TLCP_NOT_FOUND;
        }
    }
    session->close();
    return TLCP_OK;
}

// The lock is held during the session's own call, so closeSession() cannot take the session out
// and destroy it meanwhile.
int TLCPSessionManager::getLastActiveTime(int id, int64_t *time) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mUninitialized != 0) {
        QLOG(TLCP, "TLCP Manager is not Initialized");
        return TLCP_UNINITIALIZED;
    }
    for (auto &session : mSessions) {
        if (static_cast<int>(session->id()) != id) continue;
        const int rv = session->getLastActiveTime(time);
        if (rv != TLCP_OK) QLOG(TLCP, "Failed to get TLCP session last active time");
        return rv;
    }
    QLOG(TLCP, "Failed to find TLCP session");
    return TLCP_NOT_FOUND;
}
