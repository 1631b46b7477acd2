/*
 * Calls the session and audit log services over a loopback channel to a server in the same
 * process, so that tests can also change sessions and module state directly. The fixture's tests
 * share one manager, one server and two stubs; before each test the sessions are cleared, the
 * state is set to ready and the recording search is installed. A test usually opens a session by
 * RPC, gives it a token and role through logIn, then calls auditLog and looks at both the gRPC
 * status and the reply's own ret. The last test uses no fixture and runs the blocking server
 * function on another thread.
 */
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "LocalServer.h"
#include "Session/SessionManager.h"
#include "manager/Manager.h"
#include "qelm.grpc.pb.h"
#include "server/AuditLogServiceImpl.h"
#include "server/RpcServer.h"
#include "server/SessionCheck.h"
#include "util/ResultCode.h"

namespace {

// Yields 1, 2, 3 and so on, so a 16-byte salt starts with 1 and ends with 16, and a test can check
// that both ends arrive in order.
int fixedSalt(uint32_t length, uint8_t *out) {
    for (uint32_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(i + 1);
    return 0;
}

// What the audit search was asked, so that the handler's parsing shows.
long lastPid = 0;
// Returns exactly one line, so a reply with one log entry shows that the call reached the search.
uint32_t recordingSearch(long pid, const std::string &, const std::string &,
                         std::vector<std::string> *lines) {
    lastPid = pid;
    lines->push_back("line one");
    return 0;
}
uint32_t throwingSearch(long, const std::string &, const std::string &,
                        std::vector<std::string> *) {
    throw std::runtime_error("search blew up");
}

// A real server on a free local port, a module state holder, and stubs.
class RpcServerTest : public ::testing::Test {
  protected:
    // The manager must be in place before any test runs, because SetUp reaches the sessions
    // through managerInstance. The pointers are released from their owners here and deleted in
    // TearDownTestSuite, which fixes the order in which they go.
    static void SetUpTestSuite() {
        managerInstance = Manager::create();
        setSaltSource(&fixedSalt);
        local_ = LocalServer::start().release();
        ASSERT_NE(local_->server, nullptr);
        sessionStub_ = SessionService::NewStub(local_->channel).release();
        auditStub_ = AuditLogService::NewStub(local_->channel).release();
    }
    static void TearDownTestSuite() {
        delete sessionStub_;
        delete auditStub_;
        // The server goes before the manager, since its handlers look sessions up there.
        delete local_;
        Manager::release();
        managerInstance = nullptr;
        setSaltSource(nullptr);
    }
    void SetUp() override {
        // With a limit of one session, one left over from an earlier test would make the next
        // openSession fail.
        sessions()->removeAllSessions();
        Manager::setState(STATE_READY);
        setAuditLogSearch(&recordingSearch);
    }

    static SessionManager *sessions() { return managerInstance->sessionManager; }

    OpenSessionReply openSession() {
        // Each call needs a ClientContext of its own; gRPC does not allow one to be reused for a
        // second call.
        grpc::ClientContext context;
        OpenSessionReply reply;
        EXPECT_TRUE(sessionStub_->OpenSession(&context, Empty(), &reply).ok());
        return reply;
    }
    uint32_t closeSession(uint32_t sid, const std::string &token) {
        grpc::ClientContext context;
        GeneralRequest request;
        request.set_sid(sid);
        request.set_token(token);
        Ack reply;
        EXPECT_TRUE(sessionStub_->CloseSession(&context, request, &reply).ok());
        return reply.ret();
    }
    // Stands in for a login: gives the session a token and a role.
    std::string logIn(uint32_t sid, uint32_t role) {
        // The sid must belong to an open session. The role is set under fieldMutex because
        // handlers read sessions on the server's threads.
        auto session = sessions()->getSession(sid);
        std::string token = session->generateToken();
        std::lock_guard<std::mutex> lock(session->fieldMutex);
        session->role = role;
        return token;
    }
    // Returns the gRPC status only; the daemon's result code is in reply->ret(), so a refused call
    // can still have an OK status. The pid stays text to exercise the handler's own parsing.
    grpc::Status auditLog(uint32_t sid, const std::string &token, const std::string &pid,
                          AuditLogReply *reply) {
        grpc::ClientContext context;
        AuditLogReq request;
        request.set_sid(sid);
        request.set_token(token);
        request.set_pid(pid);
        return auditStub_->AuditLog(&context, request, reply);
    }

    static inline LocalServer *local_ = nullptr;
    static inline SessionService::Stub *sessionStub_ = nullptr;
    static inline AuditLogService::Stub *auditStub_ = nullptr;
};

TEST_F(RpcServerTest, OpenAndCloseSessionsWithinTheLimitOfOne) {
    Manager::setState(STATE_FAULT);  // sessions can be opened in any state
    OpenSessionReply first = openSession();
    ASSERT_EQ(first.ret(), 0u);
    ASSERT_EQ(first.salt_size(), 16);
    EXPECT_EQ(first.salt(0), 1u);
    EXPECT_EQ(first.salt(15), 16u);

    // The refused second open must leave the first session in place.
    EXPECT_EQ(openSession().ret(), ERR_SESSION_LIMIT);
    EXPECT_NE(sessions()->getSession(first.sid()), nullptr);

    const std::string token = logIn(first.sid(), ROLE_USER);
    EXPECT_EQ(closeSession(first.sid(), "not-the-token"), ERR_BAD_TOKEN);
    EXPECT_NE(sessions()->getSession(first.sid()), nullptr);
    EXPECT_EQ(closeSession(first.sid() + 1000, ""), 0u);  // unknown id: nothing to do
    EXPECT_EQ(closeSession(first.sid(), token), 0u);
    EXPECT_EQ(sessions()->getSession(first.sid()), nullptr);

    OpenSessionReply next = openSession();
    ASSERT_EQ(next.ret(), 0u);
    // A closed session's id is not handed out again to the next one.
    EXPECT_GT(next.sid(), first.sid());
    EXPECT_EQ(closeSession(next.sid(), ""), 0u);  // never logged in: closed with an empty token
}

// Each failing row passes the steps before the one it names, which pins their order: state,
// session id, token, role. The wrong role is the one failure that still moves the activity time,
// because the token had already matched.
TEST_F(RpcServerTest, CommonCheckAnswersTheFirstFailingStep) {
    const uint32_t sid = openSession().sid();
    struct Case {
        const char *label;
        int state;
        uint32_t role;  // ROLE_NONE: not logged in
        int sidOffset;  // added to the real session id
        bool rightToken;
        uint32_t expected;
        bool refreshed;  // the activity time moved
    } cases[] = {
        {"module not ready", STATE_UNINITIALIZED, ROLE_ADMIN, 0, true, ERR_NOT_READY, false},
        {"self-test running", STATE_SELF_TEST, ROLE_ADMIN, 0, true, ERR_NOT_READY, false},
        {"unknown session id", STATE_READY, ROLE_ADMIN, 1, true, ERR_SESSION_NOT_FOUND, false},
        {"not logged in, empty token", STATE_READY, ROLE_NONE, 0, true, ERR_BAD_TOKEN, false},
        {"wrong token", STATE_READY, ROLE_ADMIN, 0, false, ERR_BAD_TOKEN, false},
        {"user calls an administrator's call", STATE_READY, ROLE_USER, 0, true, ERR_WRONG_ROLE,
         true},
        {"administrator passes", STATE_READY, ROLE_ADMIN, 0, true, 0, true},
    };
    for (const auto &c : cases) {
        auto session = sessions()->getSession(sid);
        std::string token;
        {
            // All rows share one session, so it is put back to its state before login. In the row
            // without a login the empty token sent equals the stored one and must still be
            // refused, although closeSession accepts it.
            std::lock_guard<std::mutex> lock(session->fieldMutex);
            session->token.clear();
            session->role = ROLE_NONE;
        }
        if (c.role != ROLE_NONE) token = logIn(sid, c.role);
        if (!c.rightToken) token = "00000000-0000-0000-0000-000000000000";
        Manager::setState(c.state);
        // Zero serves as a marker: any refresh during the call leaves another value behind.
        session->lastActiveTime = 0;

        AuditLogReply reply;
        ASSERT_TRUE(auditLog(sid + c.sidOffset, token, "-1", &reply).ok()) << c.label;
        EXPECT_EQ(static_cast<uint32_t>(reply.ret()), c.expected) << c.label;
        EXPECT_EQ(reply.logs_size(), c.expected == 0 ? 1 : 0) << c.label;
        EXPECT_EQ(session->lastActiveTime.load() != 0, c.refreshed) << c.label;
    }
}

TEST_F(RpcServerTest, AuditLogProcessFilterText) {
    const uint32_t sid = openSession().sid();
    const std::string token = logIn(sid, ROLE_ADMIN);
    // The text is read as strtol reads it: no number is no process filter.
    struct Case {
        const char *text;
        int32_t ret;
        long pid;
    } cases[] = {{"-1", 0, -1}, {"4242", 0, 4242}, {"", 0, 0}, {"abc", 0, 0}, {"12xyz", 0, 12}};
    for (const auto &c : cases) {
        AuditLogReply reply;
        // No row expects 99999, so a search that was never called would show up as a wrong pid.
        lastPid = 99999;
        ASSERT_TRUE(auditLog(sid, token, c.text, &reply).ok());
        EXPECT_EQ(reply.ret(), c.ret) << c.text;
        EXPECT_EQ(lastPid, c.pid) << c.text;
    }
}

TEST_F(RpcServerTest, HandlerFailureBecomesStatusAndServingGoesOn) {
    const uint32_t sid = openSession().sid();
    const std::string token = logIn(sid, ROLE_ADMIN);
    setAuditLogSearch(&throwingSearch);
    AuditLogReply reply;
    grpc::Status status = auditLog(sid, token, "-1", &reply);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(status.error_message(), "Unexpected error in RPC handling");

    // The same session and token are used again, which shows that the exception cost neither the
    // server nor the login.
    setAuditLogSearch(&recordingSearch);
    ASSERT_TRUE(auditLog(sid, token, "-1", &reply).ok());
    EXPECT_EQ(reply.ret(), 0);
}

TEST_F(RpcServerTest, IdleSessionEndsAfterItsTimeout) {
    SessionManager::getInstance(1, 16, 1);  // new sessions get a 1 s idle limit
    const uint32_t sid = openSession().sid();
    // Sessions opened later get 300 s again, while the one just opened keeps its 1 s.
    SessionManager::getInstance(300, 16, 1);
    const std::string token = logIn(sid, ROLE_ADMIN);
    // Nothing between here and the join may leave the test early, since destroying a thread that
    // is still joinable ends the process.
    std::thread sweeper(sessionTimeoutThreadFunc, sessions(), nullptr);

    // The loop ends as soon as the session is gone; the ten seconds only bound a failing run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sessions()->getSession(sid) != nullptr && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    stopSessionTimeoutThread();
    sweeper.join();
    AuditLogReply reply;
    ASSERT_TRUE(auditLog(sid, token, "-1", &reply).ok());
    EXPECT_EQ(static_cast<uint32_t>(reply.ret()), ERR_SESSION_NOT_FOUND);
}

TEST(RunRpcServer, TakenPortReturnsAndStopEndsServing) {
    auto holder = RpcServer::start("127.0.0.1:0");
    ASSERT_NE(holder, nullptr);
    const uint16_t taken = static_cast<uint16_t>(holder->port());
    // runRpcServer blocks for as long as it serves, so a result within ten seconds means that it
    // gave up on the port.
    auto second = std::async(std::launch::async, runRpcServer, std::string("127.0.0.1"), taken);
    if (second.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Without this stop the test would hang on its way out, as the destructor of a future from
        // std::async waits for its function to return.
        stopRpcServer();  // it shares the port instead of refusing it
        FAIL() << "a second server started on a port in use";
    }
    EXPECT_EQ(second.get(), RPC_SERVER_START_FAILED);
    holder.reset();  // the port is free again

    auto serving = std::async(std::launch::async, runRpcServer, std::string("127.0.0.1"), taken);
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(taken),
                                       grpc::InsecureChannelCredentials());
    // Waiting for the connection makes sure that the stop below meets a server that is already
    // serving.
    EXPECT_TRUE(
        channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(5)));
    stopRpcServer();
    ASSERT_EQ(serving.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Zero marks a requested stop, as against RPC_SERVER_START_FAILED above.
    EXPECT_EQ(serving.get(), 0);
}

}  // namespace
