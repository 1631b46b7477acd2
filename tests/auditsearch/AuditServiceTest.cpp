// The audit-log call over real gRPC: the window and process texts of a request
// as an administrator's console sends them, read back from a log that holds
// records of "the daemon" (this program) around 2024-05-06 (TZ=CST-8).
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "AuditTestSupport.h"
#include "LocalServer.h"
#include "Logger/AuditSearch.h"
#include "Session/SessionManager.h"
#include "manager/Manager.h"
#include "qelm.grpc.pb.h"
#include "server/AuditLogServiceImpl.h"
#include "util/Constants.h"

namespace {

// Marks the hand-made records among those this process writes itself.
const std::string MARK = "window:";
constexpr long OTHER_PID = 5151;
constexpr long DAEMON_PID = 4242;

// The name serves as the message and is what a test compares, so each one must be different.
struct Stamped {
    time_t seconds;
    unsigned millis;
    long pid;  // 0: this process
    const char *name;
};

// Expected results follow this order. The record of this process sits at 10:30:00.999, which lets
// an end of 10:30:00 prove that its whole second is included.
const std::vector<Stamped> &stamped() {
    static const std::vector<Stamped> list = {
        {cst(2024, 5, 5, 23, 59, 59), 999, DAEMON_PID, "before the day"},
        {cst(2024, 5, 6, 0, 0, 0), 0, DAEMON_PID, "day start"},
        {cst(2024, 5, 6, 10, 30, 0), 0, OTHER_PID, "other process"},
        {cst(2024, 5, 6, 10, 30, 0), 999, 0, "own"},
        {cst(2024, 5, 6, 10, 30, 1), 0, DAEMON_PID, "second after"},
        {cst(2024, 5, 6, 23, 59, 59), 999, DAEMON_PID, "day end"},
        {cst(2024, 5, 7, 0, 0, 0), 0, DAEMON_PID, "next day"},
    };
    return list;
}

// Fills the buffer with 0, 1, 2 and so on, starting over after 255, so each run gets the same
// bytes. The return value 0 reports success.
int fixedSalt(uint32_t length, uint8_t *out) {
    for (uint32_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(i);
    return 0;
}

class AuditServiceTest : public ::testing::Test {
  protected:
    // The log, the manager and both hooks are in place before the server starts, so that no call
    // can reach a service that is only half set up.
    static void SetUpTestSuite() {
        // Appending keeps the records that are already in the log, which this process shares with
        // its own logger.
        std::ofstream log(AUDIT_LOG_PATH, std::ios::app);
        uint64_t serial = 900000;
        for (const Stamped &s : stamped()) {
            // The record must name DAEMON_PATH as its program, or the installed search would not
            // count it as the daemon's. Each record has its own serial, from 900001 on, and so
            // forms an event by itself.
            log << userRecord(s.seconds, s.millis, ++serial, s.pid != 0 ? s.pid : getpid(),
                              DAEMON_PATH, "[CRYPTO]: crypto:55: " + MARK + s.name);
        }
        // Closing writes out the buffered lines, so the service can read them while this function
        // is still running.
        log.close();
        if (managerInstance == nullptr) managerInstance = Manager::create();
        setSaltSource(&fixedSalt);
        setAuditLogSearch(&searchDaemonAuditLog);
        local().reset(LocalServer::start().release());
        ASSERT_NE(local()->server, nullptr);
    }
    // The server goes first, so that no call is still running when the hooks are taken away and
    // the manager is released.
    static void TearDownTestSuite() {
        local().reset();
        setAuditLogSearch(nullptr);
        setSaltSource(nullptr);
        Manager::release();
        // SetUpTestSuite creates a manager only when this pointer is null, so it must not keep
        // pointing at the released one.
        managerInstance = nullptr;
    }
    void SetUp() override {
        Manager::setState(STATE_READY);
        // Sessions left by an earlier test are dropped, and the one opened below belongs to this
        // test alone.
        managerInstance->sessionManager->removeAllSessions();
        grpc::ClientContext context;
        OpenSessionReply opened;
        ASSERT_TRUE(SessionService::NewStub(local()->channel)->OpenSession(&context, Empty(), &opened).ok());
        ASSERT_EQ(opened.ret(), 0u);
        sid_ = opened.sid();
        auto session = managerInstance->sessionManager->getSession(sid_);
        // Token and role are set directly on the session object, which the test can reach because
        // the server runs in the same process. No login takes place.
        token_ = session->generateToken();
        // The server's threads may use the same session, so the role is changed under its lock.
        std::lock_guard<std::mutex> lock(session->fieldMutex);
        session->role = ROLE_ADMIN;
    }

    // The names of the hand-made records a call returns, and its ret.
    std::vector<std::string> search(const std::string &pid, const std::string &start,
                                    const std::string &end, int32_t *ret) {
        AuditLogReq request;
        request.set_sid(sid_);
        request.set_token(token_);
        request.set_pid(pid);
        request.set_start(start);
        request.set_end(end);
        AuditLogReply reply;
        grpc::ClientContext context;
        // A transport failure is reported here, apart from ret, which holds the service's own
        // result.
        EXPECT_TRUE(AuditLogService::NewStub(local()->channel)->AuditLog(&context, request, &reply).ok());
        *ret = reply.ret();
        std::vector<std::string> names;
        for (const std::string &line : reply.logs()) {
            const size_t at = line.find(" | crypto:55 | " + MARK);
            // The separator, "crypto:55" and the second separator make 15 characters. Lines
            // without the mark are records this process logged itself and are passed over.
            if (at != std::string::npos) names.push_back(line.substr(at + 15 + MARK.size()));
        }
        return names;
    }

    // The server lives in a function-local static, so the tests of the suite share it until
    // TearDownTestSuite resets it.
    static std::unique_ptr<LocalServer> &local() {
        static std::unique_ptr<LocalServer> server;
        return server;
    }

    uint32_t sid_ = 0;
    std::string token_;
};

using Names = std::vector<std::string>;

TEST_F(AuditServiceTest, WindowAndProcessTextsAreReadAsTheConsoleSendsThem) {
    const Names wholeDay = {"day start", "other process", "own", "second after", "day end"};
    const Names fromHalfPastTen = {"other process", "own", "second after", "day end", "next day"};
    // Pid and times go out as plain text and are interpreted on the server. "5151abc" filters by
    // 5151, while "abc" reads as 0 and filters nothing.
    struct Case {
        const char *what;
        const char *pid;
        const char *start;
        const char *end;
        Names expected;
    } cases[] = {
        {"dates alone: the whole day", "0", "2024-05-06", "2024-05-06", wholeDay},
        {"date without leading zeros", "0", "2024-5-6", "2024-5-6", wholeDay},
        {"pid text that is no number: no process filter", "abc", "2024-05-06", "2024-05-06",
         wholeDay},
        {"pid -1: the daemon's own process", "-1", "2024-05-06", "2024-05-06", {"own"}},
        {"one process", "5151", "2024-05-06", "2024-05-06", {"other process"}},
        {"pid text read up to its first non-digit", "5151abc", "2024-05-06", "2024-05-06",
         {"other process"}},
        {"end includes the last millisecond of its second", "0", "", "2024-05-06 10:30:00",
         {"before the day", "day start", "other process", "own"}},
        {"start without seconds", "0", "2024-05-06 10:30", "2024-05-06 23:00",
         {"other process", "own", "second after"}},
        {"start equal to the end: only the start bounds", "0", "2024-05-06 10:30:00",
         "2024-05-06 10:30:00", fromHalfPastTen},
        {"start after the end: only the start bounds", "0", "2024-05-06 10:30", "2024-05-06 08:00",
         fromHalfPastTen},
        {"unreadable start: no lower bound", "0", "not a date", "2024-05-05", {"before the day"}},
        {"end before 1970: no upper bound", "0", "2024-05-07", "1969-12-31", {"next day"}},
    };
    for (const Case &c : cases) {
        // The start value differs from success, so a 0 afterwards has to come from the reply.
        int32_t ret = -1;
        EXPECT_EQ(search(c.pid, c.start, c.end, &ret), c.expected) << c.what;
        // Texts that cannot be read are not refused: the call succeeds and the filter or bound
        // concerned does not apply.
        EXPECT_EQ(ret, 0) << c.what;
    }
}

}  // namespace
