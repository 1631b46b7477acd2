// Chain verification through the service: no session needed, the trusted CA
// slots as anchors, and every input bounded before it is parsed.
#include <string>
#include <vector>

#include "CertServiceFixture.h"
#include "cert/CertLimits.h"
#include "cert/CertStore.h"
#include "manager/Manager.h"
#include "manager/ModuleState.h"
#include "util/Constants.h"

namespace {

using certtest::pkiBytes;
using certtest::pkiText;

uint32_t verify(const std::string &cert, const std::vector<std::string> &middle) {
    VerifyCertChainReq r;
    r.set_cert(cert);
    for (const auto &m : middle) r.add_middlecerts(m);
    return call<Ack>(&CertService::Stub::VerifyCertificateChain, r).ret();
}

class ChainCallTest : public CertServiceTest {
  protected:
    void SetUp() override {
        CertServiceTest::SetUp();
        certStore.trustedCertMap["trusted_ca.pem"] = pkiText("root.pem");
        certStore.crlMap[std::string(CRL_FILE_PREFIX) + "inter.crl"] = pkiBytes("inter.crl");
        // No session at all, and the module not ready.
        managerInstance->sessionManager->removeAllSessions();
        Manager::setState(STATE_UNINITIALIZED);
    }
};

struct ChainCase {
    const char *cert;
    std::vector<std::string> middle;
    uint32_t expected;
};

TEST_F(ChainCallTest, Verdicts) {
    const std::vector<ChainCase> cases = {
        {"leaf.pem", {"inter.pem"}, 0},
        {"sub-leaf.pem", {"sub.pem", "inter.pem"}, 0},
        {"leaf-expired.pem", {"inter.pem"}, 0x4010},
        {"leaf-revoked.pem", {"inter.pem"}, 0x4011},
        {"stranger.pem", {"inter.pem"}, 0x4012},
        {"leaf.pem", {}, 0x4012},
    };
    for (const ChainCase &c : cases) {
        std::vector<std::string> middle;
        for (const auto &m : c.middle) middle.push_back(pkiText(m));
        EXPECT_EQ(verify(pkiText(c.cert), middle), c.expected) << c.cert;
    }
    EXPECT_EQ(verify("not a certificate", {}), 0x5000u);
}

TEST_F(ChainCallTest, TheListsApply) {
    certStore.whiteList = {"someone.example"};
    EXPECT_EQ(verify(pkiText("leaf.pem"), {pkiText("inter.pem")}), 0x400Eu);
    certStore.whiteList.clear();
    certStore.trustedList = {"someone else"};
    EXPECT_EQ(verify(pkiText("leaf.pem"), {pkiText("inter.pem")}), 0x400Fu);
}

TEST_F(ChainCallTest, NoTrustedCaNoChain) {
    certStore.trustedCertMap.clear();
    certStore.rootCaMap["root"] = pkiText("root.pem");  // the vendor root is no anchor here
    EXPECT_EQ(verify(pkiText("leaf.pem"), {pkiText("inter.pem")}), 0x4012u);
}

// A list the store could not read from the key refuses every certificate with
// the read's code while anchors are cached; with none cached (a key that holds
// no application) nothing could pass, and the answer is the one for that.
TEST_F(ChainCallTest, UnreadListRefusesAndNoAnchorStillAnswersNoChain) {
    constexpr ResultCode NO_APPLICATION = 0x100B;
    struct Case {
        const char *what;
        bool anchorCached;
        ResultCode whiteListLoad;
        ResultCode trustedListLoad;
        uint32_t expected;
    } cases[] = {
        {"white list unread, anchor cached", true, NO_APPLICATION, RESULT_OK, NO_APPLICATION},
        {"trusted list unread, anchor cached", true, RESULT_OK, 0x0A000023, 0x0A000023},
        {"lists unread, no anchor", false, NO_APPLICATION, NO_APPLICATION, 0x4012},
        {"lists read, no anchor", false, RESULT_OK, RESULT_OK, 0x4012},
    };
    for (const Case &c : cases) {
        if (!c.anchorCached) certStore.trustedCertMap.clear();
        certStore.whiteListLoad = c.whiteListLoad;
        certStore.trustedListLoad = c.trustedListLoad;
        EXPECT_EQ(verify(pkiText("leaf.pem"), {pkiText("inter.pem")}), c.expected) << c.what;
        // A certificate that fails its own checks still answers that first.
        EXPECT_EQ(verify(pkiText("leaf-expired.pem"), {pkiText("inter.pem")}), 0x4010u) << c.what;
        certStore.trustedCertMap["trusted_ca.pem"] = pkiText("root.pem");
    }
    certStore.whiteListLoad = RESULT_OK;
    certStore.trustedListLoad = RESULT_OK;
}

TEST_F(ChainCallTest, OversizeInputsRefusedBeforeParsing) {
    const std::string leaf = pkiText("leaf.pem");
    const std::string inter = pkiText("inter.pem");
    // A valid chain padded past the bound must not be looked at.
    const std::string padded = leaf + std::string(MAX_CERT_PEM_TEXT + 1 - leaf.size(), '\n');
    EXPECT_EQ(verify(padded, {inter}), 0x1001u);
    EXPECT_EQ(verify(leaf, {inter + std::string(MAX_CERT_PEM_TEXT, '\n')}), 0x1001u);
    EXPECT_EQ(verify(leaf, std::vector<std::string>(MAX_INTERMEDIATE_CERTS + 1, inter)), 0x1001u);
    // Just within the bounds still verifies.
    EXPECT_EQ(verify(leaf, std::vector<std::string>(MAX_INTERMEDIATE_CERTS, inter)), 0u);
    // Many empty entries: the count alone is refused.
    EXPECT_EQ(verify(leaf, std::vector<std::string>(100000, "")), 0x1001u);
}

}  // namespace
