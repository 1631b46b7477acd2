// Many threads against one in-process server for a bounded time: session
// churn against the one-session limit, calls with good and bad ids and
// tokens, cryptographic calls on a logged-in session and calls racing the
// idle sweep. Afterwards no session and no session key may be left.
//
// Usage: rpc_load_test [--seconds=N] [--threads=N] [gtest flags]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "CryptoFixture.h"
#include "LoadWorker.h"
#include "Session/SessionManager.h"
#include "manager/Manager.h"
#include "server/RpcServer.h"
#include "util/ResultCode.h"

namespace {

int loadSeconds = 30;
int loadThreads = 8;

// The daemon logs every call on standard output; under load that is
// millions of lines nobody reads. Silenced for the run, restored after.
class QuietStdout {
  public:
    QuietStdout() {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            close(null);
        }
    }
    ~QuietStdout() {
        std::fflush(stdout);
        if (saved_ >= 0) {
            dup2(saved_, STDOUT_FILENO);
            close(saved_);
        }
    }
    QuietStdout(const QuietStdout &) = delete;
    QuietStdout &operator=(const QuietStdout &) = delete;

  private:
    int saved_ = -1;
};

// The crypto fixture's key, PIN archive and module state, without its
// per-test session: the load threads open their own.
class RpcLoadTest : public CryptoServiceTest {
  protected:
    void SetUp() override {
        Manager::setState(STATE_READY);
        managerInstance->sessionManager->removeAllSessions();
    }
};

TEST_F(RpcLoadTest, ConcurrentCallsKeepCodesDefinedAndLeaveNoSession) {
    SessionManager *sessions = managerInstance->sessionManager;
    ASSERT_EQ(sessions->maxSessions.load(), 1u);
    std::unique_ptr<RpcServer> server = RpcServer::start("127.0.0.1:0");
    ASSERT_NE(server, nullptr);

    LoadShared shared;
    shared.address = "127.0.0.1:" + std::to_string(server->port());
    shared.sessions = sessions;
    shared.device = tokenKey().device;
    shared.started = std::chrono::steady_clock::now();
    shared.deadline = shared.started + std::chrono::seconds(loadSeconds);

    std::vector<std::unique_ptr<LoadWorker>> workers;
    for (int i = 0; i < loadThreads; ++i) {
        workers.push_back(std::make_unique<LoadWorker>(shared, 7919u * static_cast<unsigned>(i + 1)));
    }
    {
        QuietStdout quiet;
        std::thread sweep(sessionTimeoutThreadFunc, sessions, nullptr);
        std::vector<std::thread> threads;
        for (auto &worker : workers) threads.emplace_back([&worker] { worker->run(); });
        for (std::thread &thread : threads) thread.join();
        stopSessionTimeoutThread();
        sweep.join();
    }

    LoadTally total;
    for (const auto &worker : workers) total.merge(worker->tally);
    std::fprintf(stderr, "%d threads, %d s: %llu calls, %llu logins, %llu sessions swept\n%s",
                 loadThreads, loadSeconds, static_cast<unsigned long long>(total.calls()),
                 static_cast<unsigned long long>(shared.sessionsLoggedIn.load()),
                 static_cast<unsigned long long>(shared.sessionsSwept.load()),
                 total.summary().c_str());
    EXPECT_EQ(total.violations(), 0u);
    for (const std::string &example : total.examples()) ADD_FAILURE() << example;

    // The load must have reached every path it claims to cover.
    EXPECT_GT(shared.sessionsLoggedIn.load(), 0u);
    if (loadSeconds >= 3) {
        EXPECT_GT(shared.sessionsSwept.load(), 0u);
    }

    EXPECT_EQ(sessions->sessionCount(), 0u);
    size_t liveKeys = 0;
    for (const auto &worker : workers) {
        for (HANDLE key : worker->endedKeys) {
            if (SKF_CloseHandle(key) == SAR_OK) ++liveKeys;
        }
    }
    EXPECT_EQ(liveKeys, 0u) << "session keys left open after their session ended";

    // The slot is free again for a client arriving after the storm.
    auto channel = grpc::CreateChannel(shared.address, grpc::InsecureChannelCredentials());
    auto stub = SessionService::NewStub(channel);
    grpc::ClientContext openContext;
    OpenSessionReply opened;
    ASSERT_TRUE(stub->OpenSession(&openContext, Empty(), &opened).ok());
    EXPECT_EQ(opened.ret(), 0u);
    GeneralRequest close;
    close.set_sid(opened.sid());
    grpc::ClientContext closeContext;
    Ack closed;
    ASSERT_TRUE(stub->CloseSession(&closeContext, close, &closed).ok());
    EXPECT_EQ(closed.ret(), 0u);
    EXPECT_EQ(sessions->sessionCount(), 0u);
    server->shutdown();
}

bool takeNumber(const char *arg, const char *prefix, int *out) {
    const size_t length = std::strlen(prefix);
    if (std::strncmp(arg, prefix, length) != 0) return false;
    const int value = std::atoi(arg + length);
    if (value > 0 && value <= 3600) *out = value;
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (!takeNumber(argv[i], "--seconds=", &loadSeconds) &&
            !takeNumber(argv[i], "--threads=", &loadThreads)) {
            std::fprintf(stderr, "unknown argument: %s\n", argv[i]);
            return 2;
        }
    }
    if (loadThreads > 64) loadThreads = 64;
    return RUN_ALL_TESTS();
}
