// TLCP connections of the manager against the independent test server on
// loopback: the handshake, the socket pair and its forwarding, the refusals
// before and after the handshake, and the end of a connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <thread>
#include <tuple>

#include "TlcpFixture.h"

using namespace tlcpfixture;

namespace {

// Stores the client identity and starts an empty connection table for each test. manager_ is a
// member, so it outlives the servers a test holds as locals; tests that leave connections open
// call reset to end them before those servers are destroyed.
class TunnelTest : public ::testing::Test {
protected:
    void SetUp() override {
        tokenKey();
        installIdentity();
        ASSERT_EQ(manager_.init(), TLCP_OK);
    }
    // The name source belongs to the process and not to one manager, so a fixed name would
    // otherwise carry over into the next test.
    void TearDown() override { useRandomPipeNames(); }

    // Opens a connection to server; fails the test when it does not open.
    TLCPSessionInfo open(const tlcptest::TestServer &server, int cipherFlag) {
        // EXPECT is used because ASSERT cannot return from a function with a result. After a
        // failure the caller still gets info, so a test that depends on it should check it.
        TLCPSessionInfo info;
        EXPECT_EQ(manager_.createSession("127.0.0.1", server.port(), cipherFlag, &info), TLCP_OK);
        return info;
    }

    TLCPSessionManager manager_;
};

// A TCP port that listens but is never accepted from: shows whether anyone connected.
struct QuietListener {
    int fd = -1;
    int port = 0;
    QuietListener() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        // Loopback only, with the port left at 0 so that the kernel picks a free one; getsockname
        // then tells which.
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        // The kernel completes incoming connections for a listening socket by itself, so a
        // client's connect succeeds although accept is never called.
        listen(fd, 4);
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~QuietListener() { close(fd); }
    // A connection waiting in the backlog makes the listener readable. Up to 200 ms are allowed
    // for it to arrive, so a false result costs that wait.
    bool someoneConnected() {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 200) == 1;
    }
};

// lstat makes a link at the path fail the type check. The mask 07777 also covers the set-id and
// sticky bits, so the mode has to be exactly 0600.
void expectOwnerOnlySocket(const std::string &path) {
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISSOCK(st.st_mode)) << path;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
    EXPECT_EQ(st.st_uid, geteuid()) << path;
}

using Combo = std::tuple<int, bool>;  // cipher flag, client authentication

// Runs the same body for each pairing of suite and client authentication while keeping the set-up
// of TunnelTest.
class Tunnel : public TunnelTest, public ::testing::WithParamInterface<Combo> {};

// Follows one connection through its whole life: socket names and modes, a large echo, closing by
// id, removal of the files, and finally what the server saw.
TEST_P(Tunnel, HandshakeThen16MiBRoundTripThroughTheSocketPairThenClose) {
    const auto [cipherFlag, clientAuth] = GetParam();
    tlcptest::TestServer server(serverFor(cipherFlag, clientAuth));
    TLCPSessionInfo info = open(server, cipherFlag);
    // A new manager counts from 1, so this also shows that open succeeded before its paths are
    // used.
    ASSERT_EQ(info.id, 1u);

    std::smatch send, receive;
    ASSERT_TRUE(std::regex_match(info.sendPipeName, send,
                                 std::regex("^/tmp/qelm-([a-zA-Z0-9]{8})-send\\.sock$")))
        << info.sendPipeName;
    ASSERT_TRUE(std::regex_match(info.receivePipeName, receive,
                                 std::regex("^/tmp/qelm-([a-zA-Z0-9]{8})-recive\\.sock$")))
        << info.receivePipeName;
    // Both sockets of a pair carry the same eight characters and differ only in the suffix.
    EXPECT_EQ(send[1], receive[1]);
    expectOwnerOnlySocket(info.sendPipeName);
    expectOwnerOnlySocket(info.receivePipeName);

    {
        Program program(info.sendPipeName, info.receivePipeName);
        // 16 MiB is 16777216 bytes, far more than the socket buffers hold, so forwarding has to
        // run in both directions at once.
        const std::string data = patternData(16u << 20);
        const std::string echoed = program.roundTrip(data);
        ASSERT_EQ(echoed.size(), data.size());
        // Compared inside EXPECT_TRUE so that a mismatch does not print 16 MiB of binary data.
        EXPECT_TRUE(echoed == data);

        // Closed while the program is still attached, so the end it sees next comes from the
        // manager and not from its own disconnect.
        ASSERT_EQ(manager_.closeSession(static_cast<int>(info.id)), TLCP_OK);
        EXPECT_TRUE(program.seesEnd());
    }
    EXPECT_FALSE(pathExists(info.sendPipeName));
    EXPECT_FALSE(pathExists(info.receivePipeName));
    // Waited for only after the close, because the server runs until its connection ends.
    tlcptest::ServerResult result = server.wait();
    EXPECT_TRUE(result.handshakeDone) << result.error;
    // Equality in both directions: a server that did not ask for a certificate must not report one
    // as verified.
    EXPECT_EQ(result.clientCertificateVerified, clientAuth);
    EXPECT_EQ(result.bytesEchoed, 16u << 20);
    EXPECT_TRUE(result.closeNotifyReceived);
}

INSTANTIATE_TEST_SUITE_P(SuitesAndClientAuth, Tunnel,
                         ::testing::Combine(::testing::Values(0, 1), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<Combo> &p) {
                             // Names the four runs CbcServerAuthOnly, CbcClientAuth,
                             // GcmServerAuthOnly and GcmClientAuth, so that a failing pairing can
                             // be picked out with a filter.
                             return std::string(std::get<0>(p.param) ? "Gcm" : "Cbc") +
                                    (std::get<1>(p.param) ? "ClientAuth" : "ServerAuthOnly");
                         });

// Application data that arrives together with the last handshake message may already be in the TLS
// library's buffer when forwarding starts. The network socket then has nothing new to report, so
// forwarding that only waited on it would hold the greeting back.
TEST_F(TunnelTest, DataTheServerSendsWithItsFinishedReachesTheProgram) {
    tlcptest::ServerConfig cfg = serverFor(0, false);
    cfg.greeting = "220 ready, sent with the handshake's last flight";
    tlcptest::TestServer server(cfg);
    TLCPSessionInfo info = open(server, 0);
    Program program(info.sendPipeName, info.receivePipeName);
    // Nothing else arrives from the server until the program speaks.
    EXPECT_EQ(program.read(cfg.greeting.size(), 5000), cfg.greeting);
    ASSERT_TRUE(program.writeAll("ping"));
    EXPECT_EQ(program.read(4), "ping");
    manager_.reset();  // the server ends when the connection does
}

// One record per connection that ends, whether it is closed by its id or
// with the whole table.
TEST_F(TunnelTest, EachEndedConnectionIsLoggedClosedOnce) {
    // The first round closes by id and leaves the table empty, so reset in the second round has
    // just the one new connection to end.
    for (bool byTable : {false, true}) {
        tlcptest::TestServer server(serverFor(0, false));
        TLCPSessionInfo info = open(server, 0);
        const std::string closed = "TLCP connection " + std::to_string(info.id) + " closed.";
        // Capturing starts after the connection is open, so only the records of its ending are
        // searched.
        LogCapture log;
        if (byTable) {
            ASSERT_EQ(manager_.reset(), TLCP_OK);
        } else {
            ASSERT_EQ(manager_.closeSession(static_cast<int>(info.id)), TLCP_OK);
        }
        const std::string &text = log.text();
        size_t count = 0;
        // Continues one character past each match until none is left, so a repeated record raises
        // the count to 2 and fails the test.
        for (size_t at = text.find(closed); at != std::string::npos; at = text.find(closed, at + 1)) {
            ++count;
        }
        EXPECT_EQ(count, 1u) << (byTable ? "table reset" : "closed by id") << ":\n" << text;
    }
}

// Covers two kinds of unusable certificate in both slots: one that is valid but belongs to another
// key, and one whose key is of the wrong type. Each must be refused while the identity is loaded,
// before the server is contacted.
TEST_F(TunnelTest, CertificateThatCannotServeItsKeyIsRefusedBeforeAnyConnection) {
    const tlcptest::Identity other = tlcptest::issue(pki().ca, "other", tlcptest::KeyUse::kSign);
    // A certificate of the right CA whose key is not an SM2 key.
    const tlcptest::Identity p256 = tlcptest::issueForKey(
        pki().ca, "p-256", tlcptest::usageOf(tlcptest::KeyUse::kSign),
        tlcp::PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")));
    struct Case {
        int certType;
        const tlcptest::Identity *cert;
        const char *logText;
        const char *diagnostic;  // on standard error
    };
    for (const Case &c :
         {Case{SIGN_CERT, &other, "Error setting signing cert and key",
               "Private key does not match the certificate public key\n"},
          Case{ENC_CERT, &other, "Error setting encryption cert and key",
               "Private key does not match the certificate public key\n"},
          Case{SIGN_CERT, &p256, "Error setting signing cert and key",
               "error setting sign certificate\n"},
          Case{ENC_CERT, &p256, "Error setting encryption cert and key",
               "error setting enc certificate\n"}}) {
        // Restores all five files first, so only the certificate written next is wrong and the
        // previous round's replacement is gone.
        installIdentity();
        ASSERT_EQ(TLCPDependInterface::writeSessionFile(c.certType, pemOf(c.cert->cert.get())), 0);
        // Something does listen on the port, so the failure cannot come from a refused connection.
        QuietListener listener;
        LogCapture log;
        testing::internal::CaptureStderr();
        EXPECT_EQ(manager_.createSession("127.0.0.1", listener.port, 0, nullptr), TLCP_FAILED);
        // Ends the capture before the checks, so that it is not still active when the next round
        // starts another.
        const std::string diagnostics = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(log.has("TLCP", c.logText)) << log.text();
        EXPECT_NE(diagnostics.find(c.diagnostic), std::string::npos) << diagnostics;
        // A waiting connection here would mean that the server was contacted before the
        // certificate and key had been checked.
        EXPECT_FALSE(listener.someoneConnected()) << c.logText;
    }
    EXPECT_EQ(manager_.sessionCount(), 0u);
}

// The first case lets the server send the alert and the other two make the client send one, so the
// log text is checked for both directions. No round may leave sockets or a table entry behind.
TEST_F(TunnelTest, RefusedHandshakeIsLoggedWithItsAlertsAndVerifyResult) {
    // Pairs the CA issued for client use, offered as a server's: a signing
    // certificate for client authentication, an encryption certificate whose
    // Netscape cert type names only an SSL client.
    const tlcptest::Identity clientAuthSign = tlcptest::issue(
        pki().ca, "client-auth sign", tlcptest::Usage{"critical,digitalSignature", "clientAuth"});
    const tlcptest::Identity nsClientEnc =
        tlcptest::issue(pki().ca, "ns-client enc",
                        tlcptest::Usage{"critical,keyEncipherment", nullptr, false, "client"});
    // A null sign or enc keeps the proper certificate from serverFor, so each round changes one
    // thing only. A null refusedSubject skips the check of standard error.
    struct Case {
        tlcptest::Hostile hostile;
        const tlcptest::Identity *sign;
        const tlcptest::Identity *enc;
        const char *logText;
        const char *refusedSubject;  // its verify line on standard error, when refused for it
    };
    // Verify result 26 is OpenSSL's X509_V_ERR_INVALID_PURPOSE. Both unsuitable certificates must
    // give the same text, whichever of the pair is at fault.
    const char *unsuitable =
        "TLCP handshake failed: server certificate was not issued for its use, alert 43 "
        "unsupported_certificate sent (error 1, verify result 26)";
    // Starts at 10 to stay clear of the indexes 1 to 5 that other tests of this program use; the
    // three rounds take 10 to 12.
    int index = 10;
    for (const Case &c :
         {Case{tlcptest::Hostile::kFatalAlert, nullptr, nullptr,
               "TLCP handshake failed: server sent a fatal alert, alert 40 handshake_failure "
               "received (error 1, verify result 0)",
               nullptr},
          Case{tlcptest::Hostile::kNone, &clientAuthSign, nullptr, unsuitable,
               "/C=CN/CN=client-auth sign"},
          Case{tlcptest::Hostile::kNone, nullptr, &nsClientEnc, unsuitable,
               "/C=CN/CN=ns-client enc"}}) {
        const std::string name = uniquePipeName(index++);
        // A failed createSession returns no paths, so the name is fixed beforehand to know where
        // sockets would have been.
        useFixedPipeName(name);
        tlcptest::ServerConfig cfg = serverFor(0, false);
        cfg.hostile = c.hostile;
        if (c.sign != nullptr) cfg.sign = c.sign;
        if (c.enc != nullptr) cfg.enc = c.enc;
        tlcptest::TestServer server(cfg);
        LogCapture log;
        testing::internal::CaptureStderr();
        EXPECT_EQ(manager_.createSession("127.0.0.1", server.port(), 0, nullptr), TLCP_FAILED);
        const std::string diagnostics = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(log.has("TLCP", c.logText)) << log.text();
        if (c.refusedSubject != nullptr) {
            // Depth 0 is the server's own certificate and not its CA. Including the subject shows
            // which of the two certificates was refused.
            const std::string depth = std::string("depth=0 ") + c.refusedSubject + "\n";
            // The error's text is the library's own.
            EXPECT_NE(diagnostics.find(depth + "verify error:num=26:" +
                                       X509_verify_cert_error_string(X509_V_ERR_INVALID_PURPOSE) +
                                       "\n"),
                      std::string::npos)
                << diagnostics;
            // In OpenSSL's verify output this line reports a certificate as accepted. Its absence
            // shows that the error was not overridden after being printed.
            EXPECT_EQ(diagnostics.find(depth + "verify return:1"), std::string::npos)
                << diagnostics;
        }
        EXPECT_FALSE(server.wait().handshakeDone);
        EXPECT_FALSE(pathExists(sendPath(name)));
        EXPECT_FALSE(pathExists(receivePath(name)));
    }
    EXPECT_EQ(manager_.sessionCount(), 0u);
}

// The foreign pair has the proper form and uses and differs in its issuer, so the refusal rests on
// the CA alone.
TEST_F(TunnelTest, ServerOutsideTheImportedCaIsRefusedAndLeavesNoSockets) {
    const std::string name = uniquePipeName(1);
    useFixedPipeName(name);
    tlcptest::TestServer server(serverFor(0, false, foreignPki()));
    EXPECT_EQ(manager_.createSession("127.0.0.1", server.port(), 0, nullptr), TLCP_FAILED);
    EXPECT_FALSE(server.wait().handshakeDone);
    EXPECT_FALSE(pathExists(sendPath(name)));
    EXPECT_FALSE(pathExists(receivePath(name)));
    EXPECT_EQ(manager_.sessionCount(), 0u);
}

// Puts something at one of the two socket paths before connecting and checks that createSession
// fails without touching it. The inode is compared as well as the presence, since a file that was
// removed and made again would still exist.
TEST_F(TunnelTest, WhatLiesAtASocketPathIsNeverFollowedOrTakenOver) {
    char dirPattern[] = "/tmp/tlcpsession-XXXXXX";
    ASSERT_NE(mkdtemp(dirPattern), nullptr);
    const std::string dir = dirPattern;
    // Never created by the test. The link placed below therefore dangles, and a bind that went
    // through it would show up as a new file here.
    const std::string target = dir + "/target";

    enum class Leftover { kSymlink, kRegularFile, kStaleOwnSocket };
    struct Case {
        Leftover leftover;
        bool atReceivePath;
        const char *logText;
    };
    // Whatever lies there, even a socket this user left behind, makes the bind
    // fail: a clash of random names is an error, not a takeover.
    int index = 2;
    for (const Case &c : {Case{Leftover::kSymlink, false, "Failed to bind or listen mSendListenFD"},
                          Case{Leftover::kRegularFile, false, "Failed to bind or listen mSendListenFD"},
                          Case{Leftover::kStaleOwnSocket, false,
                               "Failed to bind or listen mSendListenFD"},
                          Case{Leftover::kStaleOwnSocket, true,
                               "Failed to bind or listen mRecvListenFD"}}) {
        // The four rounds use the indexes 2 to 5, so each has a fresh pair of paths.
        const std::string name = uniquePipeName(index++);
        const std::string path = c.atReceivePath ? receivePath(name) : sendPath(name);
        useFixedPipeName(name);
        switch (c.leftover) {
        case Leftover::kSymlink:
            ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
            break;
        case Leftover::kRegularFile:
            std::ofstream(path) << "someone's file";
            break;
        case Leftover::kStaleOwnSocket: leaveDeadSocket(path); break;
        }
        // Taken with lstat, so for the link case it is the link's own inode that is remembered.
        struct stat before {};
        ASSERT_EQ(lstat(path.c_str(), &before), 0);
        tlcptest::TestServer server(serverFor(0, false));
        LogCapture log;
        EXPECT_EQ(manager_.createSession("127.0.0.1", server.port(), 0, nullptr), TLCP_FAILED);
        EXPECT_TRUE(log.has("TLCP", c.logText)) << log.text();
        EXPECT_TRUE(log.has("TLCP", "Failed to create TLCP forward pipe file")) << log.text();
        EXPECT_FALSE(pathExists(target)) << "followed the link";
        struct stat after {};
        EXPECT_EQ(lstat(path.c_str(), &after), 0) << "removed what was there";
        // An unchanged inode number shows that the entry is still the one placed here.
        EXPECT_EQ(after.st_ino, before.st_ino) << "replaced what was there";
        // When the receive path is the blocked one, the send socket may already have been bound;
        // it must be taken away again when the set-up fails.
        EXPECT_FALSE(pathExists(c.atReceivePath ? sendPath(name) : receivePath(name)));
        // The handshake was made; the server sees the connection end.
        EXPECT_TRUE(server.wait().handshakeDone);
        // The manager leaves a foreign entry alone, so the test has to remove what it placed.
        unlink(path.c_str());
    }
    EXPECT_EQ(manager_.sessionCount(), 0u);
    rmdir(dir.c_str());
}

// A HelloRequest asks the client to negotiate again, which the protocol lets it ignore. Data after
// it must still pass in both directions, and the connection must end with an ordinary close.
TEST_F(TunnelTest, HelloRequestFromTheServerLeavesTheTunnelCarryingData) {
    for (int cipherFlag : {0, 1}) {
        tlcptest::ServerConfig cfg = serverFor(cipherFlag, false);
        cfg.hostile = tlcptest::Hostile::kHelloRequestAfterData;
        tlcptest::TestServer server(cfg);
        TLCPSessionInfo info = open(server, cipherFlag);
        {
            Program program(info.sendPipeName, info.receivePipeName);
            ASSERT_TRUE(program.writeAll("ping"));
            EXPECT_EQ(program.read(4), "ping");  // the HelloRequest follows it
            const std::string data = patternData(1 << 20);
            const std::string echoed = program.roundTrip(data);
            EXPECT_EQ(echoed.size(), data.size());
            EXPECT_TRUE(echoed == data);
        }
        ASSERT_EQ(manager_.closeSession(static_cast<int>(info.id)), TLCP_OK);
        const tlcptest::ServerResult result = server.wait();
        EXPECT_EQ(result.error, "");
        // The count is the 4 bytes of ping plus 1048576, so 1048580 bytes: nothing was lost or
        // repeated around the HelloRequest.
        EXPECT_EQ(result.bytesEchoed, (1u << 20) + 4);
        // Any other alert from the client would mean that it ended the connection because of the
        // request; its number is printed to tell which.
        EXPECT_TRUE(result.closeNotifyReceived) << "the client sent alert " << result.alertReceived;
    }
}

// Follows the id counter through success, refusal and failure. The five connections take 1 to 5,
// the refused sixth takes none, the attempt on the closed port takes 6, and the next one gets 7.
TEST_F(TunnelTest, FiveConnectionsAtMostAndIdsAreNeverReused) {
    std::vector<std::unique_ptr<tlcptest::TestServer>> servers;
    std::vector<TLCPSessionInfo> infos;
    for (int i = 0; i < 5; ++i) {
        // The servers are held by pointer so that they stay at one address while the vector grows.
        // The two suites alternate.
        servers.push_back(std::make_unique<tlcptest::TestServer>(serverFor(i % 2, false)));
        infos.push_back(open(*servers.back(), i % 2));
        EXPECT_EQ(infos.back().id, static_cast<uint32_t>(i + 1));
    }
    // The limit has to be reported before any network traffic, which the listener's empty backlog
    // shows.
    QuietListener sixth;
    EXPECT_EQ(manager_.createSession("127.0.0.1", sixth.port, 0, nullptr), TLCP_LIMIT_REACHED);
    EXPECT_FALSE(sixth.someoneConnected());

    EXPECT_EQ(manager_.closeSession(3), TLCP_OK);
    // A second close of the same id is reported as not found, as is an id that was never given
    // out.
    EXPECT_EQ(manager_.closeSession(3), TLCP_NOT_FOUND);
    EXPECT_EQ(manager_.closeSession(42), TLCP_NOT_FOUND);
    // Ids start at 1 and the vector at 0, so id 3 is infos[2].
    EXPECT_FALSE(pathExists(infos[2].sendPipeName));

    // A failed attempt uses up its id too: nothing listens on the closed port.
    const int deadPort = [] {
        // The listener is closed when the lambda returns, while the port number has already been
        // copied out. Connecting to that port is then refused.
        QuietListener gone;
        return gone.port;
    }();
    EXPECT_EQ(manager_.createSession("127.0.0.1", deadPort, 0, nullptr), TLCP_FAILED);
    tlcptest::TestServer next(serverFor(0, false));
    EXPECT_EQ(open(next, 0).id, 7u);
    // Five opened, one closed, one failed and one opened again leave five; the failed attempt
    // holds no place.
    EXPECT_EQ(manager_.sessionCount(), 5u);
    // Every name is different.
    for (size_t i = 0; i < infos.size(); ++i)
        for (size_t j = i + 1; j < infos.size(); ++j)
            EXPECT_NE(infos[i].sendPipeName, infos[j].sendPipeName);
    manager_.reset();
}

TEST_F(TunnelTest, AgeIsTheEstablishmentTimeAndTrafficDoesNotRefreshIt) {
    tlcptest::TestServer server(serverFor(0, false));
    // Read before opening, so the stored time cannot be smaller if both use the same steady clock.
    const int64_t before = steadyNowNs();
    TLCPSessionInfo info = open(server, 0);
    int64_t made = 0;
    ASSERT_EQ(manager_.getLastActiveTime(static_cast<int>(info.id), &made), TLCP_OK);
    EXPECT_GE(made, before);
    {
        Program program(info.sendPipeName, info.receivePipeName);
        ASSERT_TRUE(program.writeAll("traffic"));
        EXPECT_EQ(program.read(7), "traffic");
    }
    int64_t later = 0;
    ASSERT_EQ(manager_.getLastActiveTime(static_cast<int>(info.id), &later), TLCP_OK);
    // Exact equality is right here: the value is set once, and even a tiny refresh by the traffic
    // above would show.
    EXPECT_EQ(later, made);
    EXPECT_EQ(manager_.getLastActiveTime(99, &later), TLCP_NOT_FOUND);
    manager_.reset();
}

// Passes made-up times to sweep, so the age limit is tested on both sides without waiting for it.
TEST_F(TunnelTest, SweepClosesConnectionsOfAgeAndTheirSockets) {
    tlcptest::TestServer server(serverFor(1, true));
    TLCPSessionInfo info = open(server, 1);
    int64_t made = 0;
    ASSERT_EQ(manager_.getLastActiveTime(static_cast<int>(info.id), &made), TLCP_OK);

    SessionManager *sessions = SessionManager::getInstance(300, 16, 1);
    ASSERT_NE(sessions, nullptr);
    // The session manager is shared through getInstance and keeps using this manager until it is
    // detached at the end of the test.
    sessions->setTlcpConnections(&manager_);
    uint32_t sid = 0;
    ASSERT_EQ(sessions->openSession(nullptr, &sid), 0);
    {
        std::shared_ptr<Session> session = sessions->getSession(sid);
        {
            // Only a logged-in client makes connections.
            std::lock_guard<std::mutex> fields(session->fieldMutex);
            session->role = ROLE_USER;
            session->token = "token";
        }
        std::lock_guard<std::mutex> lock(sessions->mutex);
        session->timeout = 100000;  // the client session itself outlives the test's clock
        // Ties the connection to the client session, so the sweep also has an owner's list from
        // which to drop the id.
        session->tlcpSessionIds.push_back(info.id);
    }
    // 28800 seconds are eight hours, written in nanoseconds because getLastActiveTime and sweep
    // count in them.
    const int64_t limit = 28800LL * 1000000000LL;
    // One second short of the limit: the connection and its sockets must stay.
    sessions->sweep(made + limit - 1000000000LL);
    EXPECT_TRUE(pathExists(info.sendPipeName));
    EXPECT_EQ(manager_.sessionCount(), 1u);

    // Exactly at the limit counts as old enough, so the comparison includes the boundary.
    sessions->sweep(made + limit);
    EXPECT_EQ(manager_.sessionCount(), 0u);
    EXPECT_FALSE(pathExists(info.sendPipeName));
    EXPECT_FALSE(pathExists(info.receivePipeName));
    // The id must leave the client session's list together with the connection. The session itself
    // has to survive the sweep, or this lookup would have nothing to read.
    EXPECT_TRUE(sessions->getSession(sid)->tlcpSessionIds.empty());
    sessions->removeAllSessions();
    // Detached before manager_ is destroyed, so the shared session manager does not keep a pointer
    // to it.
    sessions->setTlcpConnections(nullptr);
}

// Uses a manager of its own instead of manager_, so that it can be destroyed in the middle of the
// test while the servers and a program are still there.
TEST_F(TunnelTest, EndingTheClientSessionOrTheManagerClosesItsConnections) {
    std::vector<std::unique_ptr<tlcptest::TestServer>> servers;
    std::vector<TLCPSessionInfo> infos;
    auto manager = std::make_unique<TLCPSessionManager>();
    ASSERT_EQ(manager->init(), TLCP_OK);
    for (int i = 0; i < 4; ++i) {
        servers.push_back(std::make_unique<tlcptest::TestServer>(serverFor(0, false)));
        TLCPSessionInfo info;
        ASSERT_EQ(manager->createSession("127.0.0.1", servers.back()->port(), 0, &info), 0);
        infos.push_back(info);
    }
    // One belongs to a client session: ending that session closes it.
    SessionManager *sessions = SessionManager::getInstance(300, 16, 1);
    sessions->setTlcpConnections(manager.get());
    uint32_t sid = 0;
    ASSERT_EQ(sessions->openSession(nullptr, &sid), 0);
    {
        std::shared_ptr<Session> session = sessions->getSession(sid);
        // Held only for this block: removeAllSessions is called after the lock and the session
        // reference have been given up.
        std::lock_guard<std::mutex> lock(sessions->mutex);
        session->tlcpSessionIds.push_back(infos[0].id);
    }
    sessions->removeAllSessions();
    sessions->setTlcpConnections(nullptr);
    EXPECT_FALSE(pathExists(infos[0].sendPipeName));
    // Only the connection listed in the client session goes; the three without an owner stay open.
    EXPECT_EQ(manager->sessionCount(), 3u);

    // A program is attached to one of the others while the manager goes away.
    Program program(infos[1].sendPipeName, infos[1].receivePipeName);
    ASSERT_TRUE(program.writeAll("attached"));
    ASSERT_EQ(program.read(8), "attached");
    // This is the unique_ptr's reset, so it destroys the manager; in the other tests
    // manager_.reset() only empties the table.
    manager.reset();
    EXPECT_TRUE(program.seesEnd());
    // Includes infos[0], whose sockets went with the client session and must not have come back.
    for (const TLCPSessionInfo &info : infos) {
        EXPECT_FALSE(pathExists(info.sendPipeName));
        EXPECT_FALSE(pathExists(info.receivePipeName));
    }
}

// Each behaviour leaves forwarding at a different point: waiting for a first connection, waiting
// for the second, blocked on a full buffer, or writing to a closed socket. closeSession has to
// interrupt it in all four.
TEST_F(TunnelTest, CloseReturnsPromptlyWhateverTheProgramDoes) {
    enum class Behaviour { kNeverConnects, kConnectsOnlyToSend, kNeverReads, kClosesReceive };
    for (Behaviour b : {Behaviour::kNeverConnects, Behaviour::kConnectsOnlyToSend,
                        Behaviour::kNeverReads, Behaviour::kClosesReceive}) {
        tlcptest::TestServer server(serverFor(0, false));
        TLCPSessionInfo info = open(server, 0);
        std::unique_ptr<Program> program;
        int sendOnly = -1;
        std::thread writer;
        switch (b) {
        case Behaviour::kNeverConnects:
            break;
        case Behaviour::kConnectsOnlyToSend: {
            // Connected by hand, because a Program always opens both sides.
            sendOnly = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, info.sendPipeName.c_str(), sizeof address.sun_path - 1);
            ASSERT_EQ(connect(sendOnly, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
            break;
        }
        case Behaviour::kNeverReads:
            // The echo fills every buffer on the way back and the forwarding blocks.
            program = std::make_unique<Program>(info.sendPipeName, info.receivePipeName);
            // The descriptor is captured by value, since closeSend changes the program's own copy
            // to -1 while this thread may still be running.
            writer = std::thread([&, fd = program->sendFd()] {
                const std::string chunk = patternData(1 << 20);
                for (int i = 0; i < 16; ++i)
                    if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
            });
            // Leaves time for the buffers to fill, so that the close meets forwarding that is
            // already stuck.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            break;
        case Behaviour::kClosesReceive:
            program = std::make_unique<Program>(info.sendPipeName, info.receivePipeName);
            program->closeReceive();
            ASSERT_TRUE(program->writeAll("echo into a closed socket"));
            // Gives the echo time to come back and meet the closed receive side before the
            // connection is closed.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            break;
        }
        // A steady clock is not moved by changes to the system time, so the measured span can be
        // trusted.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(manager_.closeSession(static_cast<int>(info.id)), TLCP_OK);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3))
            << static_cast<int>(b);
        EXPECT_FALSE(pathExists(info.sendPipeName));
        EXPECT_FALSE(pathExists(info.receivePipeName));
        if (program) program->closeSend();  // ends the writer if it is still blocked
        if (writer.joinable()) writer.join();
        if (sendOnly >= 0) close(sendOnly);
        // The server's result is not looked at; waiting only makes sure it has finished before the
        // next round.
        server.wait();
    }
}

// The fault comes after the handshake, so opening succeeds and the failure has to reach the
// program as the end of its receive stream.
TEST_F(TunnelTest, ABrokenServerRecordEndsForwardingAndTheProgramSeesTheEnd) {
    tlcptest::ServerConfig cfg = serverFor(1, false);
    cfg.hostile = tlcptest::Hostile::kBadRecordMacAfterHandshake;
    tlcptest::TestServer server(cfg);
    TLCPSessionInfo info = open(server, 1);
    Program program(info.sendPipeName, info.receivePipeName);
    ASSERT_TRUE(program.writeAll("hello"));
    EXPECT_TRUE(program.seesEnd());
    // Forwarding has ended, but the connection keeps its place in the table until it is closed, so
    // this returns TLCP_OK and not TLCP_NOT_FOUND.
    EXPECT_EQ(manager_.closeSession(static_cast<int>(info.id)), TLCP_OK);
}

}  // namespace
