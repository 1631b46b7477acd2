// The client against the independent test server on loopback: both suites,
// with and without client authentication, blocking and non-blocking sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <random>
#include <thread>
#include <tuple>

#include "ClientHarness.h"
#include "TestServer.h"
#include "tlcp/Protocol.h"

namespace {

using namespace tlcptest;

// One PKI for the whole program: key generation is the slow part.
const Pki &pki() {
    static const Pki instance = makePki();
    return instance;
}

std::string randomText(size_t n) {
    std::string s(n, '\0');
    std::mt19937 gen(1234);
    for (char &c : s) c = static_cast<char>(gen());
    return s;
}

ServerConfig serverFor(uint16_t suite, bool clientAuth) {
    ServerConfig cfg;
    cfg.suite = suite;
    cfg.sign = &pki().serverSign;
    cfg.enc = &pki().serverEnc;
    cfg.chainCa = pki().ca.cert.get();
    cfg.clientCa = clientAuth ? pki().ca.cert.get() : nullptr;
    return cfg;
}

ClientOptions clientFor(uint16_t suite, bool withIdentity) {
    return clientOf(pki(), suite, withIdentity);
}

using Combo = std::tuple<uint16_t, bool, bool>;  // suite, client auth, non-blocking

class Loopback : public ::testing::TestWithParam<Combo> {};

TEST_P(Loopback, HandshakeThen16MiBRoundTripThenClose) {
    const auto [suite, clientAuth, nonBlocking] = GetParam();
    TestServer server(serverFor(suite, clientAuth));
    Socket sock(server.port());
    if (nonBlocking) sock.setNonBlocking();
    tlcp::Connection conn(makeContext(clientFor(suite, clientAuth)));
    ASSERT_TRUE(conn.setFd(sock.fd()));

    int rc = nonBlocking ? retry(conn, sock.fd(), [&] { return conn.connect(); }) : conn.connect();
    ASSERT_EQ(rc, 1) << tlcp::reasonText(conn.reason()) << " / server: " << server.wait().error;
    EXPECT_TRUE(conn.isInitFinished());
    EXPECT_EQ(conn.verifyResult(), 0);
    EXPECT_EQ(conn.cipherSuite(), suite);

    const std::string data = randomText(16 * 1024 * 1024);
    const std::string echoed = echoConcurrently(conn, sock.fd(), data, nonBlocking);
    ASSERT_EQ(echoed.size(), data.size()) << tlcp::reasonText(conn.reason());
    EXPECT_TRUE(echoed == data);

    // close_notify both ways: our shutdown, then the server's answer ends the stream.
    rc = nonBlocking ? retry(conn, sock.fd(), [&] { return conn.shutdown(); }) : conn.shutdown();
    EXPECT_EQ(rc, 0);
    char byte;
    rc = nonBlocking ? retry(conn, sock.fd(), [&] { return conn.read(&byte, 1); })
                     : conn.read(&byte, 1);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(conn.getError(rc), tlcp::kErrorZeroReturn);
    EXPECT_EQ(conn.shutdown(), 1);

    const ServerResult result = server.wait();
    EXPECT_EQ(result.error, "");
    EXPECT_TRUE(result.handshakeDone);
    EXPECT_EQ(result.clientCertificateVerified, clientAuth);
    EXPECT_TRUE(result.closeNotifyReceived);
    EXPECT_EQ(result.bytesEchoed, data.size());
}

INSTANTIATE_TEST_SUITE_P(
    Suites, Loopback,
    ::testing::Values(Combo{tlcp::kEccSm2Sm4CbcSm3, false, false},
                      Combo{tlcp::kEccSm2Sm4CbcSm3, true, true},
                      Combo{tlcp::kEccSm2Sm4GcmSm3, false, true},
                      Combo{tlcp::kEccSm2Sm4GcmSm3, true, false}),
    [](const auto &p) {
        return std::string(std::get<0>(p.param) == tlcp::kEccSm2Sm4CbcSm3 ? "Cbc" : "Gcm") +
               (std::get<1>(p.param) ? "ClientAuth" : "NoAuth") +
               (std::get<2>(p.param) ? "NonBlocking" : "Blocking");
    });

// Records arriving in awkward shapes: empty data records ahead of each data
// record, and records cut across TCP segments (the header too).
struct ShapeCase {
    const char *name;
    uint16_t suite;
    bool emptyRecords;
    bool split;
};

void PrintTo(const ShapeCase &c, std::ostream *os) { *os << c.name; }

class RecordShapes : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(RecordShapes, EchoArrivesWhole) {
    const ShapeCase &c = GetParam();
    ServerConfig cfg = serverFor(c.suite, false);
    cfg.emptyRecordBeforeData = c.emptyRecords;
    cfg.splitRecords = c.split;
    TestServer server(cfg);
    Socket sock(server.port());
    tlcp::Connection conn(makeContext(clientFor(c.suite, false)));
    ASSERT_TRUE(conn.setFd(sock.fd()));
    ASSERT_EQ(conn.connect(), 1) << tlcp::reasonText(conn.reason());
    sock.setNonBlocking();
    for (const std::string &msg : std::vector<std::string>{"a", "hello tlcp\n", std::string(20000, 'z')}) {
        ASSERT_EQ(retry(conn, sock.fd(), [&] {
                      return conn.write(msg.data(), static_cast<int>(msg.size()));
                  }),
                  static_cast<int>(msg.size()));
        std::string got;
        char buf[4096];
        while (got.size() < msg.size()) {
            int rc = retry(conn, sock.fd(), [&] { return conn.read(buf, sizeof buf); });
            ASSERT_GT(rc, 0) << tlcp::reasonText(conn.reason()) << " kind " << conn.getError(rc);
            got.append(buf, static_cast<size_t>(rc));
        }
        EXPECT_EQ(got, msg);
    }
    // Nothing more is on its way: a read answers "want read", not end of stream.
    char buf[16];
    int rc = conn.read(buf, sizeof buf);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(conn.getError(rc), tlcp::kErrorWantRead);
    ASSERT_EQ(retry(conn, sock.fd(), [&] { return conn.shutdown(); }), 0);
    EXPECT_EQ(server.wait().error, "");
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, RecordShapes,
    ::testing::Values(ShapeCase{"CbcEmptyRecords", tlcp::kEccSm2Sm4CbcSm3, true, false},
                      ShapeCase{"GcmEmptyRecords", tlcp::kEccSm2Sm4GcmSm3, true, false},
                      ShapeCase{"CbcSplit", tlcp::kEccSm2Sm4CbcSm3, false, true},
                      ShapeCase{"GcmSplitWithEmptyRecords", tlcp::kEccSm2Sm4GcmSm3, true, true}),
    [](const auto &p) { return std::string(p.param.name); });

// Data the server sends in the same segment as its Finished is kept for the
// first read, not lost inside the handshake.
TEST(LoopbackHandshake, DataRightBehindServerFinishedReachesTheCaller) {
    for (uint16_t suite : {tlcp::kEccSm2Sm4CbcSm3, tlcp::kEccSm2Sm4GcmSm3}) {
        ServerConfig cfg = serverFor(suite, false);
        cfg.greeting = "welcome";
        TestServer server(cfg);
        Socket sock(server.port());
        tlcp::Connection conn(makeContext(clientFor(suite, false)));
        ASSERT_TRUE(conn.setFd(sock.fd()));
        ASSERT_EQ(conn.connect(), 1);
        sock.setNonBlocking();
        char buf[64];
        int rc = retry(conn, sock.fd(), [&] { return conn.read(buf, sizeof buf); });
        ASSERT_EQ(rc, 7);
        EXPECT_EQ(std::string(buf, 7), "welcome");
        retry(conn, sock.fd(), [&] { return conn.shutdown(); });
    }
}

// Servers in the field list many CAs they accept client certificates from:
// the request outgrows a record and comes in pieces.
TEST(LoopbackHandshake, CertificateRequestListingManyCaNames) {
    struct Case {
        uint16_t suite;
        int moreCaNames;
        size_t atLeast;  // bytes of the request, to be sure of what is tested
    };
    for (const Case &c : {Case{tlcp::kEccSm2Sm4CbcSm3, 80, 16 * 1024 + 1},
                          Case{tlcp::kEccSm2Sm4GcmSm3, 250, 50 * 1000}}) {
        ServerConfig cfg = serverFor(c.suite, true);
        cfg.moreCaNames = c.moreCaNames;
        TestServer server(cfg);
        Socket sock(server.port());
        tlcp::Connection conn(makeContext(clientFor(c.suite, true)));
        ASSERT_TRUE(conn.setFd(sock.fd()));
        EXPECT_EQ(conn.connect(), 1) << c.moreCaNames << " names: "
                                     << tlcp::reasonText(conn.reason());
        EXPECT_EQ(conn.alertSent(), -1);
        EXPECT_EQ(echoConcurrently(conn, sock.fd(), "after the big request", false),
                  "after the big request");
        conn.shutdown();
        const ServerResult seen = server.wait();
        EXPECT_GE(seen.certificateRequestLen, c.atLeast) << seen.error;
        EXPECT_TRUE(seen.clientCertificateVerified) << seen.error;
    }
}

// Certificates a server sent before are not parsed again, but every handshake
// checks them against its own context's CA. A twin of the server's certificates
// (same subject, serial and issuer name, another key, signed by a CA of the same
// name) is a different certificate and fails on its signature.
TEST(LoopbackHandshake, ServerCertificatesSeenBeforeAreVerifiedEveryTime) {
    const Identity otherCa = makeRootCa("Other TLCP CA");
    const Identity twinCa = twinRootOf(pki().ca);
    const Identity twinSign = twinOf(pki().serverSign, twinCa);
    const Identity twinEnc = twinOf(pki().serverEnc, twinCa);
    struct Attempt {
        X509 *trustedCa;
        const Identity *sign;  // null: the server's own pair
        const Identity *enc;
        long verifyResult;
        int alert;
    };
    for (const Attempt &a :
         {Attempt{pki().ca.cert.get(), nullptr, nullptr, X509_V_OK, -1},
          Attempt{pki().ca.cert.get(), nullptr, nullptr, X509_V_OK, -1},
          Attempt{otherCa.cert.get(), nullptr, nullptr, X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN,
                  tlcp::kAlertUnknownCa},
          Attempt{pki().ca.cert.get(), &twinSign, &twinEnc, X509_V_ERR_CERT_SIGNATURE_FAILURE,
                  tlcp::kAlertBadCertificate},
          Attempt{pki().ca.cert.get(), nullptr, nullptr, X509_V_OK, -1}}) {
        ServerConfig cfg = serverFor(tlcp::kEccSm2Sm4GcmSm3, false);
        if (a.sign != nullptr) {
            cfg.sign = a.sign;
            cfg.enc = a.enc;
        }
        TestServer server(cfg);
        Socket sock(server.port());
        ClientOptions options = clientFor(tlcp::kEccSm2Sm4GcmSm3, false);
        options.trustedCa = a.trustedCa;
        tlcp::Connection conn(makeContext(options));
        ASSERT_TRUE(conn.setFd(sock.fd()));
        EXPECT_EQ(conn.connect(), a.verifyResult == X509_V_OK ? 1 : -1);
        EXPECT_EQ(conn.verifyResult(), a.verifyResult);
        EXPECT_EQ(conn.alertSent(), a.alert);
        if (a.verifyResult != X509_V_OK) {
            EXPECT_EQ(conn.reason(), tlcp::Reason::kCertificateVerifyFailed);
        }
        conn.shutdown();
        server.wait();
    }
}

// A server issued by an intermediate CA that the client trusts beside the
// root: the chain is built from the trusted certificates alone.
TEST(LoopbackHandshake, IntermediateCaAmongTheTrustedCertificates) {
    const Identity root = makeRootCa("Root TLCP CA");
    const Identity intermediate = issue(root, "Intermediate TLCP CA", usageOf(KeyUse::kCa));
    const Identity sign = issue(intermediate, "server sign", KeyUse::kSign);
    const Identity enc = issue(intermediate, "server enc", KeyUse::kEncrypt);
    ServerConfig cfg;
    cfg.suite = tlcp::kEccSm2Sm4CbcSm3;
    cfg.sign = &sign;
    cfg.enc = &enc;
    TestServer server(cfg);
    Socket sock(server.port());
    ClientOptions options = clientFor(cfg.suite, false);
    options.trustedCa = root.cert.get();
    std::shared_ptr<tlcp::Context> ctx = makeContext(options);
    ASSERT_TRUE(ctx->addTrustedCa(intermediate.cert.get()));
    tlcp::Connection conn(ctx);
    ASSERT_TRUE(conn.setFd(sock.fd()));
    EXPECT_EQ(conn.connect(), 1) << tlcp::reasonText(conn.reason());
    EXPECT_EQ(conn.verifyResult(), X509_V_OK);
    conn.shutdown();
    EXPECT_TRUE(server.wait().handshakeDone);
}

// Handshakes in several threads at once, each with its own context, share the
// parsed certificates of the one server identity.
TEST(LoopbackHandshake, ConcurrentHandshakesWithTheSameServerCertificates) {
    constexpr int kThreads = 4;
    for (int round = 0; round < 2; ++round) {
        std::vector<int> results(kThreads, 0);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&results, i] {
                const uint16_t suite = i % 2 ? tlcp::kEccSm2Sm4GcmSm3 : tlcp::kEccSm2Sm4CbcSm3;
                TestServer server(serverFor(suite, i >= 2));
                Socket sock(server.port());
                tlcp::Connection conn(makeContext(clientFor(suite, i >= 2)));
                results[i] = conn.setFd(sock.fd()) ? conn.connect() : -2;
                conn.shutdown();
                server.wait();
            });
        }
        for (std::thread &t : threads) t.join();
        EXPECT_EQ(results, std::vector<int>(kThreads, 1)) << "round " << round;
    }
}

TEST(LoopbackHandshake, ContextRefusesUnusablePairsAndMissingConfiguration) {
    tlcp::Context ctx;
    EXPECT_FALSE(ctx.setCipherSuite("ECC-SM2-SM4-CBC-SHA256"));
    using Result = tlcp::Context::PairResult;
    const Identity p256 =
        issueForKey(pki().ca, "p-256", usageOf(KeyUse::kSign),
                    tlcp::PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")));
    const auto signKey = tlcp::makeEvpKeyOps(pki().clientSign.key.get());
    struct Case {
        const char *what;
        X509 *cert;
        std::shared_ptr<tlcp::KeyOps> key;
        Result result;
    };
    for (const Case &c : {
             Case{"no certificate", nullptr, signKey, Result::kUnusableCertificate},
             Case{"certificate of a P-256 key", p256.cert.get(), signKey,
                  Result::kUnusableCertificate},
             Case{"no key", pki().clientSign.cert.get(), nullptr, Result::kUnusableKey},
             Case{"the other pair's key", pki().clientSign.cert.get(),
                  tlcp::makeEvpKeyOps(pki().clientEnc.key.get()), Result::kKeyMismatch},
             Case{"its own key", pki().clientSign.cert.get(), signKey, Result::kInstalled},
         }) {
        EXPECT_EQ(ctx.setSignCertKey(c.cert, c.key), c.result) << c.what;
        EXPECT_EQ(ctx.setEncCertKey(c.cert, c.key), c.result) << c.what;
    }

    // No trusted CA: the handshake does not start.
    auto bare = std::make_shared<tlcp::Context>();
    ASSERT_TRUE(bare->setCipherSuite("ECC-SM2-SM4-GCM-SM3"));
    tlcp::Connection conn(bare);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ASSERT_TRUE(conn.setFd(fds[0]));
    EXPECT_EQ(conn.connect(), -1);
    EXPECT_EQ(conn.getError(-1), tlcp::kErrorSsl);
    EXPECT_EQ(conn.reason(), tlcp::Reason::kNotConfigured);
    close(fds[0]);
    close(fds[1]);
}

}  // namespace

namespace {

// A key held elsewhere (here: a wrapper that counts its uses) plugs in
// through the key interface.
class CountingKeyOps : public tlcp::KeyOps {
public:
    explicit CountingKeyOps(EVP_PKEY *key) : inner_(tlcp::makeEvpKeyOps(key)) {}
    bool sign(const uint8_t *msg, size_t len, tlcp::Bytes &sig) override {
        ++signs;
        return inner_->sign(msg, len, sig);
    }
    bool decrypt(const uint8_t *der, size_t len, tlcp::SecretBytes &plain) override {
        return inner_->decrypt(der, len, plain);
    }
    int signs = 0;

private:
    std::shared_ptr<tlcp::KeyOps> inner_;
};

TEST(LoopbackHandshake, ExternalSigningKeyAndVerifyCallback) {
    auto ctx = makeContext(clientFor(tlcp::kEccSm2Sm4GcmSm3, false));
    auto signKey = std::make_shared<CountingKeyOps>(pki().clientSign.key.get());
    ASSERT_EQ(ctx->setSignCertKey(pki().clientSign.cert.get(), signKey),
              tlcp::Context::PairResult::kInstalled);
    ASSERT_EQ(ctx->setEncCertKey(pki().clientEnc.cert.get(),
                                 tlcp::makeEvpKeyOps(pki().clientEnc.key.get())),
              tlcp::Context::PairResult::kInstalled);
    const int signsAtSetUp = signKey->signs;
    std::vector<std::pair<int, int>> seen;  // depth, ok
    ctx->setVerifyCallback([&seen](int ok, X509 *, int depth, int) {
        seen.emplace_back(depth, ok);
        return ok;
    });

    TestServer server(serverFor(tlcp::kEccSm2Sm4GcmSm3, true));
    Socket sock(server.port());
    tlcp::Connection conn(ctx);
    ASSERT_TRUE(conn.setFd(sock.fd()));
    ASSERT_EQ(conn.connect(), 1) << tlcp::reasonText(conn.reason());
    EXPECT_EQ(signKey->signs, signsAtSetUp + 1);  // the CertificateVerify
    // Both server certificates are checked, each with its issuing CA.
    const std::vector<std::pair<int, int>> expected = {{1, 1}, {0, 1}, {1, 1}, {0, 1}};
    EXPECT_EQ(seen, expected);
    conn.shutdown();
    sock.setNonBlocking();
    EXPECT_TRUE(server.wait().clientCertificateVerified);
}

TEST(TcpConnect, RefusedPortFailsAndLocalhostFindsTheServer) {
    std::string error;
    // A port that was free a moment ago refuses the connection.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    close(probe);
    EXPECT_EQ(tlcp::tcpConnect("127.0.0.1", std::to_string(ntohs(addr.sin_port)),
                               std::chrono::seconds(2), error),
              -1);
    EXPECT_FALSE(error.empty());

    // "localhost" may name ::1 first, where nothing listens; the next address is used.
    TestServer server(serverFor(tlcp::kEccSm2Sm4CbcSm3, false));
    int fd = tlcp::tcpConnect("localhost", std::to_string(server.port()), std::chrono::seconds(2),
                              error);
    ASSERT_GE(fd, 0) << error;
    close(fd);
}

}  // namespace

namespace {

// The system's resolver has no time limit a caller can set: a look-up that
// hangs must not hold the connect beyond its bound.
TEST(TcpConnect, HostLookupThatHangsEndsWithinTheBound) {
    // Shared with the look-up's thread, which outlives the call.
    auto lookupReturned = std::make_shared<std::promise<void>>();
    std::future<void> returned = lookupReturned->get_future();
    std::string error;
    const auto started = std::chrono::steady_clock::now();
    errno = 0;
    const int fd = tlcp::tcpConnect(
        "localhost", "1", std::chrono::milliseconds(200), error,
        [lookupReturned](const std::string &host, const std::string &port, const addrinfo &hints,
                          addrinfo **out) {
            std::this_thread::sleep_for(std::chrono::seconds(2));
            const int rc = tlcp::systemResolver(host, port, hints, out);
            lookupReturned->set_value();
            return rc;
        });
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_NE(error.find("timed out"), std::string::npos) << error;
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    // The late answer is released by the look-up's own thread.
    EXPECT_EQ(returned.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
