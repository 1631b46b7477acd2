// A malformed or hostile server: each case ends with a clear error kind and
// reason, the alert the client sent (as the server saw it), and never a crash.
// The cases with kind "none" are oddities a server may show that the client
// lives with: the handshake completes and the connection carries data whole.
#include <gtest/gtest.h>

#include <random>

#include "ClientHarness.h"
#include "TestServer.h"
#include "tlcp/Protocol.h"

namespace {

using namespace tlcptest;

// Selects which certificates the server presents; useIdentity turns each value into a signing and
// an encryption identity.
enum class ServerIdentity {
    kGood,
    kUnknownCa,
    kExpired,
    kSignForClientAuthOnly,
    kBothForEmailProtection,
    kSignAndEncSwapped,
    kBothForServerAndClientAuth,
    kSignNetscapeClientOnly,
    kBothNetscapeServer,
    // The signing certificate is fit; only the encryption certificate is not.
    kEncForClientAuthOnly,
    // The key usage allows signing only.
    kEncWithoutEncipherment,
    kEncNetscapeClientOnly,
    kSignNetscapeTypeUnreadable,
};

// One row of the table: what the server does wrong, and what the client must report for it. In the
// table a row has either a hostile behaviour or an unusual identity, not both, so a failure has
// one cause.
struct HostileCase {
    // Becomes part of the test's name, so it must be unique and made of letters, digits or
    // underscores.
    const char *name;
    uint16_t suite;
    Hostile hostile;
    ServerIdentity identity;
    bool failsAfterHandshake;  // the handshake completes; the first read fails
    // Also chooses the branch of the test. With kErrorNone the reason, alert and verifyError of
    // the row are not read, as that branch checks fixed values.
    int kind;                  // kErrorNone: the connection works throughout
    tlcp::Reason reason;
    int alert;  // -1: none sent
    // The X509_V_ code of the chain or purpose check; 0, which is X509_V_OK, where the failure has
    // nothing to do with certificates.
    long verifyError;
};

// Members are initialised in the order they are declared, so pki and otherCa must stay above the
// certificates they issue.
struct Identities {
    Pki pki = makePki();
    // The client is never told to trust this CA, so certificates below it lead to no trusted
    // issuer.
    Identity otherCa = makeRootCa("Unknown CA");
    Identity strangerSign = issue(otherCa, "stranger sign", KeyUse::kSign);
    Identity strangerEnc = issue(otherCa, "stranger enc", KeyUse::kEncrypt);
    // Issued by the trusted CA with a validity that has already ended, so its dates are the only
    // thing wrong with it.
    Identity expiredSign = issue(pki.ca, "expired sign", KeyUse::kSign, -30, -1);
    // Certificates of the right CA that were not issued to a server.
    Identity clientAuthSign =
        issue(pki.ca, "client-auth sign", Usage{"critical,digitalSignature", "clientAuth"});
    // The key usage would do for a server; only the extended key usage rules it out.
    Identity emailSign =
        issue(pki.ca, "e-mail sign", Usage{"critical,digitalSignature", "emailProtection"});
    Identity emailEnc = issue(pki.ca, "e-mail enc",
                              Usage{"critical,keyEncipherment,dataEncipherment,keyAgreement",
                                    "emailProtection"});
    // Lists clientAuth beside serverAuth, to show that an additional purpose does no harm.
    Identity dualSign = issue(pki.ca, "dual-use sign",
                              Usage{"critical,digitalSignature", "serverAuth,clientAuth"});
    Identity dualEnc = issue(pki.ca, "dual-use enc",
                             Usage{"critical,keyEncipherment", "serverAuth,clientAuth"});
    // Netscape cert type without extendedKeyUsage: "client" only, or "server".
    Identity nsClientSign = issue(pki.ca, "ns-client sign",
                                  Usage{"critical,digitalSignature", nullptr, false, "client"});
    // The null extended key usage leaves the Netscape type as the only statement of purpose.
    Identity nsClientEnc = issue(pki.ca, "ns-client enc",
                                 Usage{"critical,keyEncipherment", nullptr, false, "client"});
    // Counterpart of the client-only pair: the same extension, but naming the right role, must be
    // accepted.
    Identity nsServerSign = issue(pki.ca, "ns-server sign",
                                  Usage{"critical,digitalSignature", nullptr, false, "server"});
    Identity nsServerEnc = issue(pki.ca, "ns-server enc",
                                 Usage{"critical,keyEncipherment", nullptr, false, "server"});
    // The key may encipher, so a refusal can only come from the extended key usage.
    Identity clientAuthEnc =
        issue(pki.ca, "client-auth enc", Usage{"critical,keyEncipherment", "clientAuth"});
    // A signing certificate presented in the encryption slot.
    Identity signingOnlyEnc = issue(pki.ca, "signing-only enc", KeyUse::kSign);
    // A Netscape cert type that is no BIT STRING.
    Identity nsUnreadableSign =
        issue(pki.ca, "ns-unreadable sign",
              Usage{"critical,digitalSignature", nullptr, false, "DER:0500"});
};

// Built on the first call and shared by all cases, which saves issuing the certificates for each
// one. It lives until the process ends, so pointers into it stay valid for any server.
const Identities &ids() {
    static const Identities instance;
    return instance;
}

// Starts from the good pair and replaces only what the case is about. For kExpired the signing
// certificate changes while the encryption certificate stays fit, so the error can only come from
// the first.
void useIdentity(ServerIdentity identity, ServerConfig &cfg) {
    const Identities &i = ids();
    cfg.sign = &i.pki.serverSign;
    cfg.enc = &i.pki.serverEnc;
    // Without a default label, a compiler that checks switches over enums can point out a new
    // value that is not handled here.
    switch (identity) {
    case ServerIdentity::kGood: break;
    case ServerIdentity::kUnknownCa:
        cfg.sign = &i.strangerSign;
        cfg.enc = &i.strangerEnc;
        break;
    case ServerIdentity::kExpired: cfg.sign = &i.expiredSign; break;
    case ServerIdentity::kSignForClientAuthOnly: cfg.sign = &i.clientAuthSign; break;
    case ServerIdentity::kBothForEmailProtection:
        cfg.sign = &i.emailSign;
        cfg.enc = &i.emailEnc;
        break;
    // Both certificates are good ones, just in each other's place.
    case ServerIdentity::kSignAndEncSwapped:
        cfg.sign = &i.pki.serverEnc;
        cfg.enc = &i.pki.serverSign;
        break;
    case ServerIdentity::kBothForServerAndClientAuth:
        cfg.sign = &i.dualSign;
        cfg.enc = &i.dualEnc;
        break;
    case ServerIdentity::kSignNetscapeClientOnly: cfg.sign = &i.nsClientSign; break;
    case ServerIdentity::kBothNetscapeServer:
        cfg.sign = &i.nsServerSign;
        cfg.enc = &i.nsServerEnc;
        break;
    // From here the signing certificate stays good, so a client that judged only that one would
    // wrongly accept the server.
    case ServerIdentity::kEncForClientAuthOnly: cfg.enc = &i.clientAuthEnc; break;
    case ServerIdentity::kEncWithoutEncipherment: cfg.enc = &i.signingOnlyEnc; break;
    case ServerIdentity::kEncNetscapeClientOnly: cfg.enc = &i.nsClientEnc; break;
    case ServerIdentity::kSignNetscapeTypeUnreadable: cfg.sign = &i.nsUnreadableSign; break;
    }
}

// The fixed seed gives the same bytes on each run, so a failure can be repeated. The cast keeps
// the low 8 bits of each generated number.
std::string randomBytes(size_t n) {
    std::string s(n, '\0');
    std::mt19937 gen(4321);
    for (char &c : s) c = static_cast<char>(gen());
    return s;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// HostileCase; otherwise failures would print the struct as raw bytes.
void PrintTo(const HostileCase &c, std::ostream *os) { *os << c.name; }

class HostileServer : public ::testing::TestWithParam<HostileCase> {};

// Connects a client to a server set up from the row. Rows with kErrorNone must complete the
// handshake, echo data and close; the others must fail in connect, or in the first read when
// failsAfterHandshake is set. The failing path then compares the error state, makes sure the
// connection stays unusable and asks the server which alert arrived.
TEST_P(HostileServer, EndsWithItsErrorOrCarriesOn) {
    const HostileCase &c = GetParam();
    ServerConfig cfg;
    cfg.suite = c.suite;
    cfg.hostile = c.hostile;
    useIdentity(c.identity, cfg);
    TestServer server(cfg);
    Socket sock(server.port());

    ClientOptions opts;
    opts.suite = c.suite;
    // Always the good CA, whichever identity the server shows. No client identity is set.
    opts.trustedCa = ids().pki.ca.cert.get();
    // The silent server is meant to run into the timeout, so 300 ms keeps that case short; the
    // others get 5 seconds so that a slow machine does not fail them.
    opts.timeout = std::chrono::milliseconds(c.hostile == Hostile::kSilent ? 300 : 5000);
    tlcp::Connection conn(makeContext(opts));
    ASSERT_TRUE(conn.setFd(sock.fd()));

    int rc = conn.connect();
    if (c.kind == tlcp::kErrorNone) {
        // The streamed text is evaluated only when the assertion fails, so a passing case does not
        // wait for the server here.
        ASSERT_EQ(rc, 1) << tlcp::reasonText(conn.reason()) << " / server: " << server.wait().error;
        EXPECT_EQ(conn.verifyResult(), X509_V_OK);
        // Some data, then 1 MiB byte for byte, then the close both ways.
        EXPECT_EQ(echoConcurrently(conn, sock.fd(), "ping", false), "ping");
        // 1 MiB spans many records, so a record lost, repeated or reordered after the oddity would
        // show.
        const std::string data = randomBytes(1 << 20);
        const std::string echoed = echoConcurrently(conn, sock.fd(), data, false);
        EXPECT_EQ(echoed.size(), data.size()) << tlcp::reasonText(conn.reason());
        // Compared as a bool on purpose: EXPECT_EQ would print both strings on a mismatch, a
        // mebibyte each.
        EXPECT_TRUE(echoed == data);
        // An oddity the client lives with must not draw an alert either.
        EXPECT_EQ(conn.alertSent(), -1);
        EXPECT_EQ(conn.shutdown(), 0);
        // Only after the shutdown, because the server's result should include the client's close.
        const ServerResult seen = server.wait();
        EXPECT_EQ(seen.error, "");
        EXPECT_TRUE(seen.closeNotifyReceived) << "the client sent alert " << seen.alertReceived;
        // The 4 bytes are the earlier ping: 1048576 + 4 = 1048580.
        EXPECT_EQ(seen.bytesEchoed, data.size() + 4);
        return;
    }
    if (c.failsAfterHandshake) {
        // The handshake itself must succeed, or the row would pass on a failure at the wrong
        // stage.
        ASSERT_EQ(rc, 1) << tlcp::reasonText(conn.reason());
        // Gives the server something to answer; the failure is then expected while reading its
        // reply.
        ASSERT_EQ(conn.write("ping", 4), 4);
        char buf[16];
        rc = conn.read(buf, sizeof buf);
        // Bytes from the bad record must not reach the caller as data.
        EXPECT_FALSE(conn.isInitFinished() && rc > 0);
    }
    // From here rc is the result of connect, or of the read above for rows that fail after the
    // handshake.
    EXPECT_LE(rc, 0);
    // The error state is checked before any further call on the connection, since the calls below
    // fail as well and could change what it reports.
    EXPECT_EQ(conn.getError(rc), c.kind);
    EXPECT_EQ(conn.reason(), c.reason) << tlcp::reasonText(conn.reason());
    EXPECT_EQ(conn.alertSent(), c.alert);
    // The certificate result is compared in each failing row, so a protocol error must leave it at
    // 0.
    EXPECT_EQ(conn.verifyResult(), c.verifyError);
    // Only the row with a fatal alert from the server has this reason, and handshake_failure is
    // the alert expected there.
    if (c.reason == tlcp::Reason::kPeerAlert) {
        EXPECT_EQ(conn.alertReceived(), tlcp::kAlertHandshakeFailure);
    }

    // The connection stays dead: later calls answer the same kind of failure.
    char buf[4];
    // Both directions must refuse, including for rows whose handshake never finished.
    EXPECT_EQ(conn.read(buf, sizeof buf), -1);
    EXPECT_EQ(conn.write("x", 1), -1);

    // The alert really went out on the wire.
    if (c.alert >= 0) {
        // Rows with -1 skip this, as there is no alert for the server to see. The others may find
        // it in either of two places: in alertReceived, or in the error text when the alert cut
        // short what the server was doing.
        const ServerResult seen = server.wait();
        EXPECT_TRUE(seen.alertReceived == c.alert ||
                    seen.error == "client alert " + std::to_string(c.alert))
            << "server saw alert " << seen.alertReceived << ", error: " << seen.error;
    }
}

// Short names for the table below, where the rows alternate between the suites without running
// each fault under both.
constexpr uint16_t kCbc = tlcp::kEccSm2Sm4CbcSm3;
constexpr uint16_t kGcm = tlcp::kEccSm2Sm4GcmSm3;
using tlcp::Reason;

// Fields follow the order of HostileCase. Take UnknownCa: the server behaves normally but shows
// the stranger pair, so connect must fail with kErrorSsl and kCertificateVerifyFailed, the client
// must send unknown_ca, and the verify result must name the missing issuer. Three failing rows
// expect no alert: the stream that ends early, the server's own fatal alert and the timeout. The
// lambda at the end names each test after its row, so a single case can be selected with a test
// filter.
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
                    tlcp::kAlertRecordOverflow, 0},
        // The server's certificates chain to the trusted CA but were not issued to a server.
        HostileCase{"SigningCertificateForClientAuthOnly", kCbc, Hostile::kNone,
                    ServerIdentity::kSignForClientAuthOnly, false, tlcp::kErrorSsl,
                    Reason::kCertificateUnsuitable, tlcp::kAlertUnsupportedCertificate,
                    X509_V_ERR_INVALID_PURPOSE},
        HostileCase{"BothCertificatesForEmailProtection", kGcm, Hostile::kNone,
                    ServerIdentity::kBothForEmailProtection, false, tlcp::kErrorSsl,
                    Reason::kCertificateUnsuitable, tlcp::kAlertUnsupportedCertificate,
                    X509_V_ERR_INVALID_PURPOSE},
        // The encryption certificate is judged first: its key cannot encipher.
        HostileCase{"SigningAndEncryptionCertificatesSwapped", kCbc, Hostile::kNone,
                    ServerIdentity::kSignAndEncSwapped, false, tlcp::kErrorSsl,
                    Reason::kCertificateUnsuitable, tlcp::kAlertUnsupportedCertificate,
                    X509_V_ERR_INVALID_PURPOSE},
        HostileCase{"CertificatesForServerAndClientAuthAreAccepted", kGcm, Hostile::kNone,
                    ServerIdentity::kBothForServerAndClientAuth, false, tlcp::kErrorNone,
                    Reason::kNone, -1, 0},
        HostileCase{"SigningCertificateNetscapeTypeClientOnly", kCbc, Hostile::kNone,
                    ServerIdentity::kSignNetscapeClientOnly, false, tlcp::kErrorSsl,
                    Reason::kCertificateUnsuitable, tlcp::kAlertUnsupportedCertificate,
                    X509_V_ERR_INVALID_PURPOSE},
        HostileCase{"CertificatesNetscapeTypeServerAreAccepted", kCbc, Hostile::kNone,
                    ServerIdentity::kBothNetscapeServer, false, tlcp::kErrorNone, Reason::kNone,
                    -1, 0},
        HostileCase{"EncryptionCertificateForClientAuthOnly", kGcm, Hostile::kNone,
                    ServerIdentity::kEncForClientAuthOnly, false, tlcp::kErrorSsl,
                    Reason::kCertificateUnsuitable, tlcp::kAlertUnsupportedCertificate,
                    X509_V_ERR_INVALID_PURPOSE},
        HostileCase{"EncryptionCertificateWithoutEncipherment", kCbc, Hostile::kNone,
                    ServerIdentity::kEncWithoutEncipherment, false, tlcp::kErrorSsl,
                    Reason::kCertificateUnsuitable, tlcp::kAlertUnsupportedCertificate,
                    X509_V_ERR_INVALID_PURPOSE},
        HostileCase{"EncryptionCertificateNetscapeTypeClientOnly", kGcm, Hostile::kNone,
                    ServerIdentity::kEncNetscapeClientOnly, false, tlcp::kErrorSsl,
                    Reason::kCertificateUnsuitable, tlcp::kAlertUnsupportedCertificate,
                    X509_V_ERR_INVALID_PURPOSE},
        // The library finds no issuer for a certificate with an extension it
        // cannot read, before its purpose is judged: refused all the same.
        HostileCase{"SigningCertificateNetscapeTypeUnreadable", kCbc, Hostile::kNone,
                    ServerIdentity::kSignNetscapeTypeUnreadable, false, tlcp::kErrorSsl,
                    Reason::kCertificateVerifyFailed, tlcp::kAlertUnknownCa,
                    X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        HostileCase{"UnsolicitedServerHelloExtension", kCbc, Hostile::kUnsolicitedExtension,
                    ServerIdentity::kGood, false, tlcp::kErrorSsl, Reason::kUnsupportedExtension,
                    tlcp::kAlertUnsupportedExtension, 0},
        HostileCase{"HelloRequestDuringHandshakeIsIgnored", kGcm,
                    Hostile::kHelloRequestDuringHandshake, ServerIdentity::kGood, false,
                    tlcp::kErrorNone, Reason::kNone, -1, 0},
        HostileCase{"CbcHelloRequestAfterDataIsIgnored", kCbc, Hostile::kHelloRequestAfterData,
                    ServerIdentity::kGood, false, tlcp::kErrorNone, Reason::kNone, -1, 0},
        HostileCase{"GcmHelloRequestAfterDataIsIgnored", kGcm, Hostile::kHelloRequestAfterData,
                    ServerIdentity::kGood, false, tlcp::kErrorNone, Reason::kNone, -1, 0}),
    [](const auto &p) { return std::string(p.param.name); });

}  // namespace
