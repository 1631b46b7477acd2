// A malformed or hostile server: each case ends with a clear error kind and
// reason, the alert the client sent (as the server saw it), and never a crash.
#include <gtest/gtest.h>

#include "ClientHarness.h"
#include "TestServer.h"
#include "tlcp/Protocol.h"

namespace {

using namespace tlcptest;

enum class ServerIdentity { kGood, kUnknownCa, kExpired };

struct HostileCase {
    const char *name;
    uint16_t suite;
    Hostile hostile;
    ServerIdentity identity;
    bool failsAfterHandshake;  // the handshake completes; the first read fails
    int kind;
    tlcp::Reason reason;
    int alert;  // -1: none sent
    long verifyError;
};

struct Identities {
    Pki pki = makePki();
    Identity otherCa = makeRootCa("Unknown CA");
    Identity strangerSign = issue(otherCa, "stranger sign", KeyUse::kSign);
    Identity strangerEnc = issue(otherCa, "stranger enc", KeyUse::kEncrypt);
    Identity expiredSign = issue(pki.ca, "expired sign", KeyUse::kSign, -30, -1);
};

const Identities &ids() {
    static const Identities instance;
    return instance;
}

void PrintTo(const HostileCase &c, std::ostream *os) { *os << c.name; }

class HostileServer : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileServer, EndsWithItsError) {
    const HostileCase &c = GetParam();
    ServerConfig cfg;
    cfg.suite = c.suite;
    cfg.hostile = c.hostile;
    cfg.sign = &ids().pki.serverSign;
    cfg.enc = &ids().pki.serverEnc;
    if (c.identity == ServerIdentity::kUnknownCa) {
        cfg.sign = &ids().strangerSign;
        cfg.enc = &ids().strangerEnc;
    } else if (c.identity == ServerIdentity::kExpired) {
        cfg.sign = &ids().expiredSign;
    }
    TestServer server(cfg);
    Socket sock(server.port());

    ClientOptions opts;
    opts.suite = c.suite;
    opts.trustedCa = ids().pki.ca.cert.get();
    opts.timeout = std::chrono::milliseconds(c.hostile == Hostile::kSilent ? 300 : 5000);
    tlcp::Connection conn(makeContext(opts));
    ASSERT_TRUE(conn.setFd(sock.fd()));

    int rc = conn.connect();
    if (c.failsAfterHandshake) {
        ASSERT_EQ(rc, 1) << tlcp::reasonText(conn.reason());
        ASSERT_EQ(conn.write("ping", 4), 4);
        char buf[16];
        rc = conn.read(buf, sizeof buf);
        EXPECT_FALSE(conn.isInitFinished() && rc > 0);
    }
    EXPECT_LE(rc, 0);
    EXPECT_EQ(conn.getError(rc), c.kind);
    EXPECT_EQ(conn.reason(), c.reason) << tlcp::reasonText(conn.reason());
    EXPECT_EQ(conn.alertSent(), c.alert);
    EXPECT_EQ(conn.verifyResult(), c.verifyError);
    if (c.reason == tlcp::Reason::kPeerAlert) {
        EXPECT_EQ(conn.alertReceived(), tlcp::kAlertHandshakeFailure);
    }

    // The connection stays dead: later calls answer the same kind of failure.
    char buf[4];
    EXPECT_EQ(conn.read(buf, sizeof buf), -1);
    EXPECT_EQ(conn.write("x", 1), -1);

    // The alert really went out on the wire.
    if (c.alert >= 0) {
        const ServerResult seen = server.wait();
        EXPECT_TRUE(seen.alertReceived == c.alert ||
                    seen.error == "client alert " + std::to_string(c.alert))
            << "server saw alert " << seen.alertReceived << ", error: " << seen.error;
    }
}

constexpr uint16_t kCbc = tlcp::kEccSm2Sm4CbcSm3;
constexpr uint16_t kGcm = tlcp::kEccSm2Sm4GcmSm3;
using tlcp::Reason;

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileServer,
    ::testing::Values(
        HostileCase{"BadKeyExchangeSignature", kCbc, Hostile::kBadKeyExchangeSignature,
                    ServerIdentity::kGood, false, tlcp::kErrorSsl, Reason::kBadServerKeyExchange,
                    tlcp::kAlertDecryptError, 0},
        HostileCase{"UnknownCa", kGcm, Hostile::kNone, ServerIdentity::kUnknownCa, false,
                    tlcp::kErrorSsl, Reason::kCertificateVerifyFailed, tlcp::kAlertUnknownCa,
                    X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        HostileCase{"ExpiredSigningCertificate", kCbc, Hostile::kNone, ServerIdentity::kExpired,
                    false, tlcp::kErrorSsl, Reason::kCertificateVerifyFailed,
                    tlcp::kAlertCertificateExpired, X509_V_ERR_CERT_HAS_EXPIRED},
        HostileCase{"WrongRecordVersion", kGcm, Hostile::kWrongRecordVersion,
                    ServerIdentity::kGood, false, tlcp::kErrorSsl, Reason::kWrongVersion,
                    tlcp::kAlertProtocolVersion, 0},
        HostileCase{"WrongHelloVersion", kCbc, Hostile::kWrongHelloVersion, ServerIdentity::kGood,
                    false, tlcp::kErrorSsl, Reason::kWrongVersion, tlcp::kAlertProtocolVersion, 0},
        HostileCase{"SuiteNotOffered", kCbc, Hostile::kWrongSuite, ServerIdentity::kGood, false,
                    tlcp::kErrorSsl, Reason::kUnsupportedSuite, tlcp::kAlertIllegalParameter, 0},
        HostileCase{"BadServerFinished", kGcm, Hostile::kBadFinished, ServerIdentity::kGood,
                    false, tlcp::kErrorSsl, Reason::kBadFinished, tlcp::kAlertDecryptError, 0},
        HostileCase{"TruncatedFlight", kCbc, Hostile::kTruncatedRecord, ServerIdentity::kGood,
                    false, tlcp::kErrorSyscall, Reason::kPeerClosed, -1, 0},
        HostileCase{"OversizeRecordLength", kGcm, Hostile::kOversizeRecord, ServerIdentity::kGood,
                    false, tlcp::kErrorSsl, Reason::kRecordOverflow, tlcp::kAlertRecordOverflow, 0},
        HostileCase{"OversizeHandshakeLength", kCbc, Hostile::kOversizeHandshake,
                    ServerIdentity::kGood, false, tlcp::kErrorSsl, Reason::kMessageTooLong,
                    tlcp::kAlertIllegalParameter, 0},
        HostileCase{"ApplicationDataBeforeHandshake", kGcm, Hostile::kEarlyApplicationData,
                    ServerIdentity::kGood, false, tlcp::kErrorSsl, Reason::kUnexpectedMessage,
                    tlcp::kAlertUnexpectedMessage, 0},
        HostileCase{"KeyExchangeMissing", kCbc, Hostile::kSkipKeyExchange, ServerIdentity::kGood,
                    false, tlcp::kErrorSsl, Reason::kUnexpectedMessage,
                    tlcp::kAlertUnexpectedMessage, 0},
        HostileCase{"FatalAlertFromServer", kGcm, Hostile::kFatalAlert, ServerIdentity::kGood,
                    false, tlcp::kErrorSsl, Reason::kPeerAlert, -1, 0},
        HostileCase{"SilentServerTimesOut", kCbc, Hostile::kSilent, ServerIdentity::kGood, false,
                    tlcp::kErrorSsl, Reason::kHandshakeTimeout, -1, 0},
        HostileCase{"CbcTamperedRecordAfterHandshake", kCbc, Hostile::kBadRecordMacAfterHandshake,
                    ServerIdentity::kGood, true, tlcp::kErrorSsl, Reason::kBadRecordMac,
                    tlcp::kAlertBadRecordMac, 0},
        HostileCase{"GcmTamperedRecordAfterHandshake", kGcm, Hostile::kBadRecordMacAfterHandshake,
                    ServerIdentity::kGood, true, tlcp::kErrorSsl, Reason::kBadRecordMac,
                    tlcp::kAlertBadRecordMac, 0},
        HostileCase{"OversizeProtectedRecord", kGcm, Hostile::kOversizeEncryptedRecord,
                    ServerIdentity::kGood, true, tlcp::kErrorSsl, Reason::kRecordOverflow,
                    tlcp::kAlertRecordOverflow, 0}),
    [](const auto &p) { return std::string(p.param.name); });

}  // namespace
