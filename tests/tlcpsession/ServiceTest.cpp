// The TLCP session service over real gRPC: an in-process server on a free
// port, a session set up directly, the simulated key holding the PIN archive.
#include <grpcpp/grpcpp.h>

#include <functional>

#include "KeyManager/DeviceHandles.h"
#include "RoleManager/PinArchive.h"
#include "Session/RoleType.h"
#include "ServiceFixture.h"
#include "TlcpFixture.h"
#include "manager/Manager.h"
#include "manager/ModuleState.h"
#include "qelm.grpc.pb.h"

using namespace tlcpfixture;

namespace {

const char *ADMIN_PIN = "AdminPin00000001";  // the token fixture's

// The five identity files as stored now.
std::vector<std::string> identityFiles() {
    // The vector is indexed by file type, so it needs ENC_KEY + 1 places with ENC_KEY as the
    // highest type. Comparing two such snapshots shows a change in whichever of the files was
    // written.
    std::vector<std::string> files(ENC_KEY + 1);
    for (int type = CA_CERT; type <= ENC_KEY; ++type)
        EXPECT_EQ(TLCPDependInterface::readSessionFile(type, files[type]), 0) << type;
    return files;
}

class TlcpServiceTest : public SessionTest {
protected:
    TlcpServiceTest() : SessionTest("7d0e51a2-0000-4000-8000-0000000071c9") {}

    static void SetUpTestSuite() {
        TokenKey &key = tokenKey();
        // The manager is shared by the whole process and may already have been created by another
        // suite, so it is made only when absent.
        if (managerInstance == nullptr) managerInstance = Manager::create();
        setSaltSource(&fixedSalt);
        ASSERT_EQ(recordPinCode(ROLE_ADMIN, ADMIN_PIN, key.application), 0u);
        testServerPort();
    }

    // The identity is installed before the tunnel table is reset, and the reset must answer
    // TLCP_OK. The tests then begin as ROLE_USER, the role the service accepts; the test for
    // refusals switches away from it and back.
    void SetUp() override {
        installIdentity();
        ASSERT_EQ(managerInstance->tlcpSessionManager->reset(), TLCP_OK);
        openTestSession(sid_);
        setRole(ROLE_USER);
    }

    // Removing the client sessions also closes their tunnels, so a test that ends early leaves
    // none open for the next.
    void TearDown() override { managerInstance->sessionManager->removeAllSessions(); }

    std::shared_ptr<Session> session() const {
        return managerInstance->sessionManager->getSession(sid_);
    }
    // Server threads may change the list, so it is copied under the session manager's mutex. The
    // session is looked up before the lock is taken: a std::mutex is not recursive, and a lookup
    // that locks it too would hang.
    std::vector<uint32_t> tlcpIds() const {
        std::shared_ptr<Session> s = session();
        std::lock_guard<std::mutex> lock(managerInstance->sessionManager->mutex);
        return s->tlcpSessionIds;
    }
    uint32_t importContent(bool client, const std::string &content, uint32_t certType) {
        auto r = request<ImportContentReq>();
        r.set_content(content);
        r.set_certtype(certType);
        // Both import methods take the same request and reply types, which lets one pointer choose
        // between them.
        auto method = client ? &TlcpSessionService::Stub::ImportClientCertificate
                             : &TlcpSessionService::Stub::ImportCACertificate;
        return call<Ack>(method, r).ret();
    }
    GenTlcpClientKeyReply generate(const std::string &cn, uint32_t certType, bool withSubject = true) {
        auto r = request<GenTlcpClientKeyReq>();
        // mutable_sub creates the nested message on first use. Skipping the block leaves the
        // subject absent, which is not the same as a subject with empty fields.
        if (withSubject) {
            r.mutable_sub()->set_mcommonname(cn);
            r.mutable_sub()->set_mcerttype(certType);
        }
        return call<GenTlcpClientKeyReply>(&TlcpSessionService::Stub::GenerateClientKeyPair, r);
    }
    openTlcpSessionReply open(int port, uint32_t cipher) {
        auto r = request<openTlcpSessionReq>();
        r.set_host("127.0.0.1");
        r.set_port(port);
        r.set_cipher(cipher);
        return call<openTlcpSessionReply>(&TlcpSessionService::Stub::OpenSession, r);
    }
    uint32_t closeTlcp(uint32_t id) {
        auto r = request<closeTlcpSessionReq>();
        r.set_tlcpsid(id);
        return call<Ack>(&TlcpSessionService::Stub::CloseSession, r).ret();
    }
};

TEST_F(TlcpServiceTest, OnlyAUserOfAReadyModuleIsServed) {
    // Each call would change a stored file if it were let through.
    const std::string otherCa = pemOf(foreignPki().ca.cert.get());
    // Text before the PEM header is skipped when the certificate is read, so this still fits the
    // stored key. The bytes differ from the stored file, though, so a write would show.
    const std::string sameSignCert = "re-sent\n" + pemOf(pki().clientSign.cert.get());
    const std::vector<std::string> before = identityFiles();
    // The calls are kept as closures so that the same list can run once under the wrong role and
    // once in the wrong state.
    const std::vector<std::pair<const char *, std::function<uint32_t()>>> calls = {
        {"ImportClientCertificate", [&] { return importContent(true, sameSignCert, 0); }},
        {"GenerateClientKeyPair", [&] { return generate("x", 0).ret(); }},
        {"ImportCACertificate", [&] { return importContent(false, otherCa, 2); }},
        {"OpenSession", [&] { return static_cast<uint32_t>(open(1, 0).ret()); }},
        {"CloseSession", [&] { return closeTlcp(1); }},
    };
    setRole(ROLE_ADMIN);
    // The module is ready here and only the role is wrong, which gives 11. In the next round the
    // role is right and the module is in self-test, which gives 6.
    for (const auto &[name, run] : calls) EXPECT_EQ(run(), 11u) << name;
    setRole(ROLE_USER);
    Manager::setState(STATE_SELF_TEST);
    for (const auto &[name, run] : calls) EXPECT_EQ(run(), 6u) << name;
    // The state is shared by the process and has to be put back for the calls below and for later
    // tests.
    Manager::setState(STATE_READY);
    // Nothing was written or opened by the refused calls.
    EXPECT_EQ(identityFiles(), before);
    EXPECT_EQ(managerInstance->tlcpSessionManager->sessionCount(), 0u);
    // The same calls from a user of a ready module do write.
    EXPECT_EQ(importContent(true, sameSignCert, 0), 0u);
    EXPECT_EQ(importContent(false, otherCa, 2), 0u);
    const std::vector<std::string> after = identityFiles();
    EXPECT_EQ(after[SIGN_CERT], sameSignCert);
    EXPECT_EQ(after[CA_CERT], otherCa);
}

TEST_F(TlcpServiceTest, BadParametersAreRefusedWithTheirCodes) {
    const std::string ca = pemOf(foreignPki().ca.cert.get());
    const std::vector<std::string> before = identityFiles();
    struct Case {
        const char *what;
        std::function<uint32_t()> run;
        uint32_t ret;
    };
    // The code 0x1001 answers a missing field or a certType that does not fit the method, such as
    // 0 for a CA or 2 for a client certificate. A cipher out of range and content that is no
    // certificate give 3.
    const Case cases[] = {
        {"CA with certType 0", [&] { return importContent(false, ca, 0); }, 0x1001},
        {"CA without content", [&] { return importContent(false, "", 2); }, 0x1001},
        {"client cert without content", [&] { return importContent(true, "", 0); }, 0x1001},
        {"client cert of type 2", [&] { return importContent(true, ca, 2); }, 0x1001},
        {"key pair without subject", [&] { return generate("", 0, false).ret(); }, 0x1001},
        {"cipher 2", [&] { return static_cast<uint32_t>(open(1, 2).ret()); }, 3},
        {"client certificate that is not a certificate",
         [&] { return importContent(true, "junk", 0); }, 3},
    };
    for (const Case &c : cases) EXPECT_EQ(c.run(), c.ret) << c.what;
    EXPECT_EQ(identityFiles(), before);
    EXPECT_EQ(managerInstance->tlcpSessionManager->sessionCount(), 0u);
}

TEST_F(TlcpServiceTest, IdentityThenTunnelOwnedByTheCallersSession) {
    ASSERT_EQ(importContent(false, pemOf(pki().ca.cert.get()), 2), 0u);
    std::string signKeyBefore;
    ASSERT_EQ(TLCPDependInterface::readSessionFile(SIGN_KEY, signKeyBefore), 0);

    // Any non-zero mCertType makes the encryption pair.
    GenTlcpClientKeyReply enc = generate("enc.client", 7);
    ASSERT_EQ(enc.ret(), 0u);
    // Searching backwards from position 0 can match only at the start, so 0 means that the reply
    // begins with the PEM header.
    EXPECT_EQ(enc.signcertrequest().rfind("-----BEGIN CERTIFICATE REQUEST-----", 0), 0u);
    std::string signKeyAfter;
    ASSERT_EQ(TLCPDependInterface::readSessionFile(SIGN_KEY, signKeyAfter), 0);
    // An unchanged signature key shows that type 7 went to the encryption pair.
    EXPECT_EQ(signKeyAfter, signKeyBefore);
    // The new encryption key has no matching certificate yet, so no tunnel opens until the import
    // below supplies it.
    EXPECT_EQ(open(1, 0).ret(), TLCP_CERTS_MISSING);
    ASSERT_EQ(importContent(true, issueFromRequest(enc.signcertrequest(), false), 1), 0u);

    tlcptest::TestServer server(serverFor(1, true));
    openTlcpSessionReply opened = open(server.port(), 1);
    ASSERT_EQ(opened.ret(), 0);
    const auto &info = opened.sessioninfo();
    // The two pipes of one tunnel share the first 18 characters of their paths.
    EXPECT_EQ(info.msendpipename().substr(0, 18), info.mreceivepipename().substr(0, 18));
    // The tunnel's id is noted in the caller's session; this list is what decides who may close
    // it.
    EXPECT_EQ(tlcpIds(), std::vector<uint32_t>{info.mtlcpid()});
    {
        // The inner block ends the program's use of the pipes before the tunnel is closed. The
        // text is 19 characters long and must come back unchanged.
        Program program(info.msendpipename(), info.mreceivepipename());
        ASSERT_TRUE(program.writeAll("through the service"));
        EXPECT_EQ(program.read(19), "through the service");
    }
    // An id 100 higher is not in the caller's list, so the answer is 1 and the real tunnel stays
    // open.
    EXPECT_EQ(closeTlcp(info.mtlcpid() + 100), 1u);  // not the caller's
    EXPECT_TRUE(pathExists(info.msendpipename()));
    EXPECT_EQ(closeTlcp(info.mtlcpid()), 0u);
    EXPECT_FALSE(pathExists(info.msendpipename()));
    EXPECT_FALSE(pathExists(info.mreceivepipename()));
    EXPECT_TRUE(tlcpIds().empty());
    // The first close took the id off the list, so a repeated close is answered like one for an
    // unknown tunnel.
    EXPECT_EQ(closeTlcp(info.mtlcpid()), 1u);
    EXPECT_TRUE(server.wait().clientCertificateVerified);
}

TEST_F(TlcpServiceTest, EndingTheClientSessionClosesItsTunnels) {
    tlcptest::TestServer server(serverFor(0, false));
    openTlcpSessionReply opened = open(server.port(), 0);
    ASSERT_EQ(opened.ret(), 0);
    // Seeing the pipe first makes its later absence meaningful.
    ASSERT_TRUE(pathExists(opened.sessioninfo().msendpipename()));
    // No CloseSession is sent: dropping the client session alone has to close the tunnel, and the
    // pipes must be gone by the time this returns.
    managerInstance->sessionManager->removeAllSessions();
    EXPECT_FALSE(pathExists(opened.sessioninfo().msendpipename()));
    EXPECT_FALSE(pathExists(opened.sessioninfo().mreceivepipename()));
    EXPECT_EQ(managerInstance->tlcpSessionManager->sessionCount(), 0u);
}

TEST_F(TlcpServiceTest, WithoutATlcpTableEveryMethodAnswersOne) {
    // Moving the pointer out leaves a null table in the manager while the role and the state stay
    // valid, so the 1 comes from the missing table alone.
    std::unique_ptr<TLCPSessionManager> table = std::move(managerInstance->tlcpSessionManager);
    EXPECT_EQ(importContent(false, pemOf(pki().ca.cert.get()), 2), 1u);
    EXPECT_EQ(generate("x", 0).ret(), 1u);
    EXPECT_EQ(open(1, 0).ret(), 1);
    EXPECT_EQ(closeTlcp(1), 1u);
    // SetUp uses the table without a null check, so it must be back before the next test. The
    // checks above are EXPECT and not ASSERT, so a failed one does not skip this line.
    managerInstance->tlcpSessionManager = std::move(table);
}

}  // namespace
