/*
 * Keeps the table of open sessions, the keys and connections they hold, and the loop that ends
 * idle ones. A session opens with a salt but no role, and receives its token, role and key later.
 * It is shared by pointer, so taking it out of the table ends it only when its last user lets go.
 * Removals move sessions out under SessionManager::mutex and drop them after unlocking, because
 * the destructor closes connections and keys. Locks nest in the order table mutex, keyUseMutex,
 * fieldMutex.
 */
#include "Session/SessionManager.h"

#include <algorithm>

#include <openssl/crypto.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <utility>

#include "KeyManager/KeyPrimitives.h"
#include "Logger/Logger.h"
#include "Payload/PayloadLimits.h"
#include "util/ResultCode.h"
#include "util/WipeGuard.h"

namespace {

// TLCP connections older than this (ns) are closed by the sweep.
constexpr int64_t TLCP_IDLE_LIMIT_NS = 28800LL * 1000000000LL;
constexpr uint32_t MAX_SALT_LENGTH = 32;

// The key's random draw, which waits while device authentication holds the
// device-random lock.
int drawSaltFromKey(uint32_t length, uint8_t *out) {
    return genValidRandom(length, out) == 0 ? 0 : ERR_SALT_RANDOM;
}

// The TLCP table the sessions' connections live in; read when a session ends,
// so a session outliving a table swap never reaches a destroyed one.
std::atomic<TlcpConnections *> tlcpTable{nullptr};
std::atomic<SaltSource> saltSource{&drawSaltFromKey};
uint32_t sessionIdCounter = 0;  // guarded by SessionManager::mutex

std::mutex sweepMutex;
std::condition_variable sweepWake;
bool sweepStop = false;

// A session that has not logged in can only log in while its login window
// lasts (the steady-time check of the login token): once the window has
// passed it just holds a slot, so it ends then rather than at its idle limit.
// A session whose login is running (it holds keyUseMutex) is left to it.
bool loginWindowPassed(Session &session, int64_t idleNs) {
    if (idleNs <= payload::TOKEN_MAX_STEADY_NS) return false;
    // Only tried, never waited for: the sweep holds the session table here, and waiting for a
    // login would block every lookup meanwhile.
    std::unique_lock<std::mutex> login(session.keyUseMutex, std::try_to_lock);
    if (!login.owns_lock()) return false;
    uint32_t role = ROLE_NONE;
    std::string token;
    session.credentials(&token, &role);
    // Either a role or a token counts as logged in, so a session is ended here only when it has
    // neither.
    const bool loggedIn = role != ROLE_NONE || !token.empty();
    secureWipe(token);
    return !loggedIn;
}

void wipe(std::vector<uint8_t> &bytes) {
    // OPENSSL_cleanse is used because a plain fill just before the memory is released could be
    // optimised away.
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes.clear();
}

}  // namespace

void setSaltSource(SaltSource source) { saltSource = source ? source : &drawSaltFromKey; }

int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

Session::Session(std::string tokenIn, uint32_t roleIn, uint32_t timeoutIn,
                 std::vector<uint32_t> tlcpIds, HANDLE key)
    : token(std::move(tokenIn)),
      role(roleIn),
      timeout(timeoutIn),
      tlcpSessionIds(std::move(tlcpIds)),
      sessionKey(key) {}

Session::~Session() {
    wipe(salt);
    if (TlcpConnections *tlcp = tlcpTable.load()) {
        for (uint32_t tlcpId : tlcpSessionIds) tlcp->closeSession(static_cast<int>(tlcpId));
    }
    tlcpSessionIds.clear();
    // No call holds a key any more: the session ends with its last user.
    for (HANDLE replaced : replacedKeys_) SKF_CloseHandle(replaced);
    replacedKeys_.clear();
    if (sessionKey != nullptr) {
        SKF_CloseHandle(sessionKey);
        sessionKey = nullptr;
    }
    if (!token.empty()) OPENSSL_cleanse(&token[0], token.size());
}

void Session::updateLastActiveTime() { lastActiveTime = steadyNowNs(); }

std::string Session::generateToken() {
    uuid_t raw;
    // A UUID text has 32 hex digits and 4 hyphens, so 36 characters plus the terminating zero.
    char text[37] = {};
    uuid_generate(raw);
    uuid_unparse(raw, text);
    std::lock_guard<std::mutex> lock(fieldMutex);
    token.assign(text, 36);
    return token;
}

void Session::credentials(std::string *tokenOut, uint32_t *roleOut) const {
    // One lock covers both copies, so no change made under fieldMutex can fall between them.
    // Either pointer may be null.
    std::lock_guard<std::mutex> lock(fieldMutex);
    if (tokenOut != nullptr) *tokenOut = token;
    if (roleOut != nullptr) *roleOut = role;
}

// Example: two calls hold K1 when K2 replaces it. K1 goes to replacedKeys_; the first release
// lowers its count from 2 to 1, the second removes the entry and closes K1. Setting the same
// handle again changes nothing.
void Session::replaceSessionKey(HANDLE key) {
    HANDLE old;
    {
        std::lock_guard<std::mutex> lock(fieldMutex);
        old = sessionKey;
        sessionKey = key;
        if (old == nullptr || old == key) return;
        if (keyHolds_.count(old) != 0) {
            replacedKeys_.push_back(old);
            return;
        }
    }
    // Closed after fieldMutex is released, so that readers of the fields do not wait for the
    // device.
    SKF_CloseHandle(old);
}

// Holds are counted per handle, since the current key may change between hold and release. Each
// non-null result needs one releaseSessionKey with that same handle, not with whatever sessionKey
// is by then.
HANDLE Session::holdSessionKey() {
    std::lock_guard<std::mutex> lock(fieldMutex);
    if (sessionKey != nullptr) ++keyHolds_[sessionKey];
    return sessionKey;
}

void Session::releaseSessionKey(HANDLE key) {
    if (key == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(fieldMutex);
        auto hold = keyHolds_.find(key);
        if (hold == keyHolds_.end() || --hold->second > 0) return;
        keyHolds_.erase(hold);
        auto replaced = std::find(replacedKeys_.begin(), replacedKeys_.end(), key);
        // A key that was not replaced is still the session's current one and stays open although
        // no call holds it.
        if (replaced == replacedKeys_.end()) return;
        replacedKeys_.erase(replaced);
    }
    SKF_CloseHandle(key);
}

SessionManager *SessionManager::getInstance(int timeout, int saltLen, int maxSessions) {
    // Checked before anything is stored, so a refused call leaves the earlier settings in force.
    // New values apply to sessions opened later; open ones keep their timeout and salt.
    if (timeout <= 0 || saltLen < 1 || saltLen > static_cast<int>(MAX_SALT_LENGTH) ||
        maxSessions <= 0) {
        return nullptr;
    }
    static SessionManager instance;
    instance.defaultTimeout = static_cast<uint32_t>(timeout);
    instance.saltLength = static_cast<uint32_t>(saltLen);
    instance.maxSessions = static_cast<uint32_t>(maxSessions);
    return &instance;
}

int SessionManager::openSession(std::vector<uint8_t> *saltOut, uint32_t *idOut) {
    std::shared_ptr<Session> session;
    {
        // Held from the count to the insertion, so two callers cannot both take the last free
        // slot.
        std::lock_guard<std::mutex> lock(mutex);
        if (sessions_.size() >= maxSessions) {
            QLOG(SESSION, "open session fail, session max number limit(%d)",
                 static_cast<int>(maxSessions.load()));
            return ERR_SESSION_LIMIT;
        }
        // The 300 given here is overwritten by defaultTimeout before the session enters the table.
        session = std::make_shared<Session>(std::string(), ROLE_NONE, 300, std::vector<uint32_t>(),
                                            nullptr);
        session->id = ++sessionIdCounter;
        session->timeout = defaultTimeout;
        // lastActiveTime starts at 0; left so, the sweep would measure idleness from the start of
        // the steady clock and could end the new session at once.
        session->updateLastActiveTime();
        session->salt.assign(saltLength, 0);
        if (saltSource.load()(static_cast<uint32_t>(session->salt.size()), session->salt.data()) !=
            0) {
            return ERR_SALT_RANDOM;  // the id stays used
        }
        sessions_.emplace(session->id, session);
        if (saltOut != nullptr) *saltOut = session->salt;
        if (idOut != nullptr) *idOut = session->id;
    }
    QLOG(SESSION, "open session success, session id:%d", static_cast<int>(session->id));
    return 0;
}

void SessionManager::removeSession(const Session *session) {
    if (session == nullptr) return;
    std::shared_ptr<Session> ended;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = sessions_.find(session->id);
        // The pointer is compared as well as the id, so only this very object is removed, and
        // removing it twice does nothing. The caller must keep session alive, as its id is read
        // here.
        if (it == sessions_.end() || it->second.get() != session) return;
        ended = std::move(it->second);
        sessions_.erase(it);
    }
    // ended is released here, outside the lock: the session's TLCP
    // connections are closed without holding the session table.
}

void SessionManager::removeAllSessions() {
    std::map<uint32_t, std::shared_ptr<Session>> ended;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The swap empties the table under the lock; the sessions are released when ended goes out
        // of scope, after unlocking.
        ended.swap(sessions_);
    }
}

std::shared_ptr<Session> SessionManager::getSession(uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : it->second;
}

std::shared_ptr<Session> SessionManager::findLoggedInSession(const std::string &token) {
    // Sessions that have not logged in carry an empty token, so an empty one must not serve as a
    // search key.
    if (token.empty()) return nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto &entry : sessions_) {
        std::string sessionToken;
        uint32_t role = ROLE_NONE;
        entry.second->credentials(&sessionToken, &role);
        if (role != ROLE_NONE && sessionToken == token) return entry.second;
    }
    return nullptr;
}

size_t SessionManager::sessionCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return sessions_.size();
}

void SessionManager::setTlcpConnections(TlcpConnections *tlcp) { tlcpTable = tlcp; }

TlcpConnections *SessionManager::tlcpConnections() const { return tlcpTable.load(); }

std::vector<uint32_t> SessionManager::sweep(int64_t now) {
    std::vector<std::shared_ptr<Session>> ended;
    std::vector<uint32_t> endedIds;
    TlcpConnections *tlcp = tlcpTable.load();
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            Session &session = *it->second;
            // A handler may update lastActiveTime after now was taken; the difference is then
            // negative and counts as not idle.
            const int64_t idleNs = now - session.lastActiveTime.load();
            // Rounded down to whole seconds: with a timeout of 300, a session idle for 299.9 s
            // gives 299 and stays, while at 300.0 s it ends.
            int64_t idle = idleNs / 1000000000LL;
            if (loginWindowPassed(session, idleNs)) {
                QLOG(SESSION, "session %u did not log in within its login window.", session.id);
                endedIds.push_back(session.id);
                ended.push_back(std::move(it->second));
                it = sessions_.erase(it);
                continue;
            }
            if (idle < static_cast<int64_t>(session.timeout)) {
                if (tlcp != nullptr) {
                    auto &ids = session.tlcpSessionIds;
                    for (auto tit = ids.begin(); tit != ids.end();) {
                        int64_t made = 0;
                        // Age counts from when the connection was made, so after 28800 s (8 hours)
                        // it is closed even if its session is active. One whose time cannot be
                        // read is kept.
                        if (tlcp->getLastActiveTime(static_cast<int>(*tit), &made) == 0 &&
                            now - made >= TLCP_IDLE_LIMIT_NS) {
                            tlcp->closeSession(static_cast<int>(*tit));
                            // Dropping the id keeps the session's destructor from closing the
                            // connection a second time.
                            tit = ids.erase(tit);
                        } else {
                            ++tit;
                        }
                    }
                }
                ++it;
                continue;
            }
            QLOG(SESSION, "elapsedTime: %d.", static_cast<int>(idle));
            QLOG(SESSION, "session %u has timed out.", session.id);
            endedIds.push_back(session.id);
            ended.push_back(std::move(it->second));
            it = sessions_.erase(it);
        }
    }
    ended.clear();  // destroyed outside the lock
    return endedIds;
}

void sessionTimeoutThreadFunc(SessionManager *sessionManager, TlcpConnections *tlcp) {
    if (sessionManager == nullptr) return;
    // A null tlcp leaves the table set earlier in place.
    if (tlcp != nullptr) sessionManager->setTlcpConnections(tlcp);
    std::unique_lock<std::mutex> lock(sweepMutex);
    while (!sweepStop) {
        // Unlocked during the sweep, so that a stop request need not wait for it. A stop that
        // arrives meanwhile is seen by the wait's condition, which is tested before sleeping.
        lock.unlock();
        sessionManager->sweep(steadyNowNs());
        lock.lock();
        // A wait that wakes early for no reason just sweeps again a bit sooner.
        sweepWake.wait_for(lock, std::chrono::seconds(1), [] { return sweepStop; });
    }
}

void stopSessionTimeoutThread() {
    {
        // Setting the flag under the lock keeps it from falling between the loop's test and its
        // sleep, where the wake-up would be lost. This only asks for the stop: a sweep already
        // running finishes first, and the thread is not joined here.
        std::lock_guard<std::mutex> lock(sweepMutex);
        sweepStop = true;
    }
    sweepWake.notify_all();
}
