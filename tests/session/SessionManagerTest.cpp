#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "Payload/PayloadLimits.h"
#include "Session/SessionManager.h"
#include "util/ResultCode.h"

namespace {

int fixedSalt(uint32_t length, uint8_t *out) {
    for (uint32_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(0xC0 + i);
    return 0;
}
int failingSalt(uint32_t, uint8_t *) { return -1; }

// Records what the session code asks of the TLCP table.
class FakeTlcp : public TlcpConnections {
  public:
    std::map<int, int64_t> madeAt;  // id -> connection time; absent: lookup fails
    std::vector<int> closed;
    int closeSession(int id) override {
        closed.push_back(id);
        madeAt.erase(id);
        return 0;
    }
    int getLastActiveTime(int id, int64_t *time) override {
        auto it = madeAt.find(id);
        if (it == madeAt.end()) return 1;
        *time = it->second;
        return 0;
    }
};

class SessionTable : public ::testing::Test {
  protected:
    void SetUp() override {
        manager_ = SessionManager::getInstance(300, 16, 1);
        ASSERT_NE(manager_, nullptr);
        manager_->removeAllSessions();
        manager_->setTlcpConnections(&tlcp_);
        setSaltSource(&fixedSalt);
    }
    void TearDown() override {
        manager_->removeAllSessions();
        manager_->setTlcpConnections(nullptr);
        setSaltSource(nullptr);
        SessionManager::getInstance(300, 16, 1);
    }
    uint32_t open() {
        uint32_t id = 0;
        std::vector<uint8_t> salt;
        EXPECT_EQ(manager_->openSession(&salt, &id), 0);
        return id;
    }

    SessionManager *manager_ = nullptr;
    FakeTlcp tlcp_;
};

TEST(SessionManagerInstance, RefusesOutOfRangeSettings) {
    struct Case {
        int timeout, saltLen, maxSessions;
        bool ok;
    } cases[] = {
        {300, 16, 1, true}, {0, 16, 1, false}, {300, 0, 1, false},  {300, 33, 1, false},
        {300, 32, 1, true}, {300, 1, 1, true}, {300, 16, 0, false}, {-5, 16, 1, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(SessionManager::getInstance(c.timeout, c.saltLen, c.maxSessions) != nullptr, c.ok)
            << c.timeout << "/" << c.saltLen << "/" << c.maxSessions;
    }
    SessionManager *a = SessionManager::getInstance(300, 16, 1);
    EXPECT_EQ(a, SessionManager::getInstance(60, 8, 2));  // one instance; values stored again
    EXPECT_EQ(a->defaultTimeout.load(), 60u);
    EXPECT_EQ(a->saltLength.load(), 8u);
    SessionManager::getInstance(300, 16, 1);
}

TEST_F(SessionTable, LimitSaltAndIdsThatAreNeverReused) {
    std::vector<uint8_t> salt;
    uint32_t first = 0;
    ASSERT_EQ(manager_->openSession(&salt, &first), 0);
    EXPECT_EQ(salt.size(), 16u);
    EXPECT_EQ(salt[0], 0xC0);

    uint32_t second = 0;
    EXPECT_EQ(manager_->openSession(&salt, &second), static_cast<int>(ERR_SESSION_LIMIT));
    EXPECT_NE(manager_->getSession(first), nullptr);  // the first one is untouched

    manager_->removeSession(manager_->getSession(first).get());
    EXPECT_EQ(manager_->getSession(first), nullptr);
    setSaltSource(&failingSalt);
    EXPECT_EQ(manager_->openSession(&salt, &second), static_cast<int>(ERR_SALT_RANDOM));
    EXPECT_EQ(manager_->sessionCount(), 0u);
    setSaltSource(&fixedSalt);
    const uint32_t third = open();
    EXPECT_EQ(third, first + 2);  // the failed opening used an id too
}

TEST_F(SessionTable, SessionFoundByHandlerOutlivesItsRemoval) {
    const uint32_t id = open();
    std::shared_ptr<Session> held = manager_->getSession(id);
    held->tlcpSessionIds = {7};
    manager_->removeAllSessions();
    EXPECT_EQ(manager_->getSession(id), nullptr);
    EXPECT_TRUE(tlcp_.closed.empty());  // still in use by the handler
    held.reset();
    EXPECT_EQ(tlcp_.closed, std::vector<int>{7});
}

TEST_F(SessionTable, SweepEndsIdleSessionsAndOldTlcpConnections) {
    const int64_t s = 1000000000LL;
    const uint32_t id = open();
    std::shared_ptr<Session> session = manager_->getSession(id);
    const int64_t opened = session->lastActiveTime.load();
    {
        std::lock_guard<std::mutex> lock(manager_->mutex);
        session->timeout = 10;
        session->tlcpSessionIds = {1, 2, 3};
    }
    const int64_t now = opened + 9 * s;
    tlcp_.madeAt[1] = now - 28800 * s;  // exactly at the limit: closed
    tlcp_.madeAt[2] = now - 28799 * s;  // younger: kept
    session.reset();                    // id 3: lookup fails, kept

    EXPECT_TRUE(manager_->sweep(now).empty());
    EXPECT_EQ(tlcp_.closed, std::vector<int>{1});
    EXPECT_EQ(manager_->getSession(id)->tlcpSessionIds, (std::vector<uint32_t>{2, 3}));

    // Idle for the whole timeout: ended, and its remaining connections closed with it.
    EXPECT_EQ(manager_->sweep(opened + 10 * s), std::vector<uint32_t>{id});
    EXPECT_EQ(manager_->getSession(id), nullptr);
    EXPECT_EQ(tlcp_.closed, (std::vector<int>{1, 2, 3}));
}

// A session that has not logged in can no longer log in once its login
// window (31 s) has passed, so it frees the only slot then instead of at its
// idle limit; a logged-in one keeps its idle limit, and one whose login is
// running is left to the login.
TEST_F(SessionTable, SessionNeverLoggedInEndsWhenItsLoginWindowHasPassed) {
    const int64_t window = payload::TOKEN_MAX_STEADY_NS;
    struct Case {
        const char *what;
        bool loggedIn;
        bool loginRunning;
        int64_t idleNs;
        bool ended;
    } cases[] = {
        {"not logged in, window not over", false, false, window, false},
        {"not logged in, window over", false, false, window + 1, true},
        {"not logged in, long idle", false, false, 299LL * 1000000000LL, true},
        {"logged in, window over", true, false, window + 1, false},
        {"logged in, idle limit not reached", true, false, 299LL * 1000000000LL, false},
        {"login running, window over", false, true, 40LL * 1000000000LL, false},
    };
    for (const Case &c : cases) {
        const uint32_t id = open();
        std::shared_ptr<Session> session = manager_->getSession(id);
        if (c.loggedIn) {
            std::lock_guard<std::mutex> fields(session->fieldMutex);
            session->role = ROLE_USER;
            session->token = "token";
        }
        std::unique_lock<std::mutex> login(session->keyUseMutex, std::defer_lock);
        if (c.loginRunning) login.lock();
        const int64_t now = session->lastActiveTime.load() + c.idleNs;
        const std::vector<uint32_t> ended = manager_->sweep(now);
        EXPECT_EQ(ended == std::vector<uint32_t>{id}, c.ended) << c.what;
        EXPECT_EQ(manager_->getSession(id) == nullptr, c.ended) << c.what;
        if (c.loginRunning) {
            // The login failed and let go: the next sweep ends the session.
            login.unlock();
            EXPECT_EQ(manager_->sweep(now), std::vector<uint32_t>{id}) << c.what;
        }
        session.reset();
        manager_->removeAllSessions();
    }
    // With the slot free again, the next client gets a session.
    EXPECT_NE(open(), 0u);
}

}  // namespace
