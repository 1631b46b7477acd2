// The daemon's client sessions: at most a few open at once, each with an idle
// limit, a random salt handed out at opening and, after login, a token, a role
// and a session key held in the USB key.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Session/RoleType.h"
#include "skf/skf.h"

// What the session code needs of the TLCP connection table. The daemon hands
// in its table; tests hand in a fake.
class TlcpConnections {
  public:
    virtual ~TlcpConnections() = default;
    virtual int closeSession(int id) = 0;
    // 0 and the steady-clock time (ns) at which the connection was made, or non-zero.
    virtual int getLastActiveTime(int id, int64_t *time) = 0;
};

class Session {
  public:
    Session(std::string token, uint32_t role, uint32_t timeout, std::vector<uint32_t> tlcpIds,
            HANDLE sessionKey);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    uint32_t id = 0;
    // token, role and sessionKey change at login and key renewal while other
    // handlers of the same session read them: touch them under fieldMutex.
    std::string token;
    uint32_t role;
    // timeout and tlcpSessionIds are read by the sweep: change them only under
    // SessionManager::mutex.
    uint32_t timeout;
    std::vector<uint32_t> tlcpSessionIds;
    HANDLE sessionKey;
    std::atomic<int64_t> lastActiveTime{0};
    std::vector<uint8_t> salt;
    mutable std::mutex fieldMutex;
    // The session key keeps its part-wise cipher state in the key object, so
    // two calls of one session that wrap or unwrap at once would corrupt each
    // other: hold keyUseMutex around each use of a key (one wrap or one
    // unwrap), while the key is replaced, and for the whole of a login. Taken
    // before fieldMutex, never after it.
    std::mutex keyUseMutex;

    void updateLastActiveTime();
    // A fresh hyphenated UUID text (36 characters), stored as token.
    std::string generateToken();
    // Token and role, read together.
    void credentials(std::string *tokenOut, uint32_t *roleOut) const;
    // Replaces the session key. The previous one is closed at once, or, while
    // calls still hold it, when the last of them lets it go.
    void replaceSessionKey(HANDLE key);
    // The session's current key, for one call to read and write all its
    // wrapped fields with: a key that is replaced meanwhile stays open until
    // the call releases it. Null when the session has no key.
    HANDLE holdSessionKey();
    void releaseSessionKey(HANDLE key);
    // The time check of a login token (its bytes 16..25): 0 or ERR_TIME_PARAM.
    uint32_t verifyTimeVaryingParameter(const std::vector<uint8_t> &time) const;

  private:
    // Keys held by calls (under fieldMutex): how many calls hold each, and
    // the replaced ones that are closed when their last call lets go.
    std::map<HANDLE, int> keyHolds_;
    std::vector<HANDLE> replacedKeys_;
};

class SessionManager {
  public:
    // The single instance, or null when the values are out of range (timeout 0,
    // salt length outside 1..32, no sessions allowed). Every call stores them again.
    static SessionManager *getInstance(int timeout, int saltLen, int maxSessions);

    // 0 with the new session's salt and id, ERR_SESSION_LIMIT or ERR_SALT_RANDOM.
    int openSession(std::vector<uint8_t> *salt, uint32_t *id);
    void removeSession(const Session *session);
    void removeAllSessions();
    // Shared so that a handler keeps its session alive while the sweep or a
    // close ends it meanwhile.
    std::shared_ptr<Session> getSession(uint32_t id);
    // The open, logged-in session whose token equals token; null when none.
    std::shared_ptr<Session> findLoggedInSession(const std::string &token);
    size_t sessionCount();

    // One sweep step at the given steady-clock time; returns the ids ended.
    std::vector<uint32_t> sweep(int64_t now);

    void setTlcpConnections(TlcpConnections *tlcp);
    TlcpConnections *tlcpConnections() const;

    std::atomic<uint32_t> maxSessions{1};
    std::atomic<uint32_t> defaultTimeout{300};
    std::mutex mutex;
    std::atomic<uint32_t> saltLength{16};

  private:
    SessionManager() = default;
    std::map<uint32_t, std::shared_ptr<Session>> sessions_;
};

int64_t steadyNowNs();

// Where session salts come from: 0 and length random bytes, or non-zero. The
// daemon draws them from its USB key; tests put in a source of their own.
using SaltSource = int (*)(uint32_t length, uint8_t *out);
void setSaltSource(SaltSource source);  // null restores the USB key

// The background sweep: ends idle sessions and TLCP connections older than
// TLCP_IDLE_LIMIT, once a second, until stopSessionTimeoutThread is called.
void sessionTimeoutThreadFunc(SessionManager *sessionManager, TlcpConnections *tlcp);
void stopSessionTimeoutThread();
