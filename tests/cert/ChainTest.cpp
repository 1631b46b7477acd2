// Chain verification against the store's caches, case by case with the code
// each case must give. The store is filled in memory: no key is involved.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "CertTestSupport.h"
#include "cert/CertCheck.h"
#include "cert/CertLimits.h"
#include "cert/CertStore.h"
#include "util/Constants.h"

using namespace certtest;

namespace {

// One row of the table. The certificate and the setup are functions, so PKI files are read when
// the case runs and not when the table is built.
struct ChainCase {
    const char *name;
    std::function<std::string()> cert;
    std::vector<std::string> intermediates;  // PKI file names; "broken:" damages the signature
    std::function<void()> setup;             // store contents beyond the trusted root
    // Different causes can share a code: ERR_CHAIN_VERIFY stands for a missing intermediate, a
    // broken signature and an absent anchor alike, so the case name has to tell them apart.
    ResultCode expected;
};

// Keeps only the pointer, so the name must outlive the table; string literals do.
std::function<std::string()> file(const char *name) {
    return [name] { return pkiText(name); };
}

// Adds the prefix to the short name to form the map key. Using a short name twice replaces the
// earlier CRL, so a case that wants two CRLs gives them different names.
void useCrl(const char *name, const Bytes &content) { certStore.crlMap[std::string(CRL_FILE_PREFIX) + name] = content; }

// The signature comes last in a CRL's encoding, so flipping one bit of the final byte leaves the
// listed serials as they were while the signature stops matching.
Bytes crlWithBrokenSignature() {
    Bytes crl = pkiBytes("inter.crl");
    crl.back() ^= 0x01;
    return crl;
}

// A real function that does nothing, because the test calls setup for every row and calling an
// empty std::function would throw.
void noSetup() {}

// The table is a local static, built on the first call, so it is ready whenever test registration
// asks for its size or names. The position of a row is its test parameter, and the order must
// therefore stay the same for the whole run.
const std::vector<ChainCase> &chainCases() {
    static const std::vector<ChainCase> cases = {
        {"valid chain", file("leaf.pem"), {"inter.pem"}, noSetup, RESULT_OK},
        {"intermediate missing", file("leaf.pem"), {}, noSetup, ERR_CHAIN_VERIFY},
        {"expired leaf", file("leaf-expired.pem"), {"inter.pem"}, noSetup, ERR_CERT_VALIDITY},
        {"leaf not yet valid", file("leaf-future.pem"), {"inter.pem"}, noSetup, ERR_CERT_VALIDITY},
        {"issuer not trusted", file("stranger.pem"), {"inter.pem"}, noSetup, ERR_CHAIN_VERIFY},
        {"broken leaf signature", [] { return withBrokenSignature(pkiText("leaf.pem")); },
         {"inter.pem"}, noSetup, ERR_CHAIN_VERIFY},
        {"broken intermediate signature", file("leaf.pem"), {"broken:inter.pem"}, noSetup,
         ERR_CHAIN_VERIFY},
        {"revoked by CRL", file("leaf-revoked.pem"), {"inter.pem"},
         [] { useCrl("inter", pkiBytes("inter.crl")); }, ERR_CERT_REVOKED},
        {"CRL does not list the leaf", file("leaf.pem"), {"inter.pem"},
         [] { useCrl("inter", pkiBytes("inter.crl")); }, RESULT_OK},
        {"CRL with a bad signature revokes nothing", file("leaf-revoked.pem"), {"inter.pem"},
         [] { useCrl("inter", crlWithBrokenSignature()); }, RESULT_OK},
        {"CRL past its next update revokes nothing", file("leaf-revoked.pem"), {"inter.pem"},
         [] {
             // The CRL lives one second after it was made.
             if (pkiAge("inter-expired.crl") < 2) std::this_thread::sleep_for(std::chrono::seconds(2));
             // An age of 0 or 1 second, as right after a build, has led to the two-second sleep
             // above, so the CRL's one-second life is over before it is stored.
             useCrl("old", pkiBytes("inter-expired.crl"));
         },
         RESULT_OK},
        {"CRL stored as PEM revokes nothing", file("leaf-revoked.pem"), {"inter.pem"},
         [] { useCrl("pem", pkiBytes("inter.crl.pem")); }, RESULT_OK},
        {"a bad CRL beside a good one", file("leaf-revoked.pem"), {"inter.pem"},
         [] {
             // Both entries are in the map together: the expected code requires that an unusable
             // CRL does not keep the other from revoking the leaf.
             useCrl("junk", Bytes{0x30, 0x82, 0xff, 0xff, 0x01});
             useCrl("inter", pkiBytes("inter.crl"));
         },
         ERR_CERT_REVOKED},
        {"white list holds the leaf only", file("leaf.pem"), {"inter.pem"},
         [] { certStore.whiteList = {"leaf.example"}; }, ERR_CHAIN_VERIFY},
        {"white list holds leaf and intermediate", file("leaf.pem"), {"inter.pem"},
         [] { certStore.whiteList = {"Store Test Inter", "leaf.example"}; }, RESULT_OK},
        {"leaf not on the white list", file("leaf.pem"), {"inter.pem"},
         [] { certStore.whiteList = {"someone.example"}; }, ERR_NOT_IN_WHITE_LIST},
        {"white list compares whole names", file("leaf.pem"), {"inter.pem"},
         [] { certStore.whiteList = {"Store Test Inter", "leaf.exampl", "leaf.example "}; },
         ERR_NOT_IN_WHITE_LIST},
        // A subject with several common names passes a list only when the list
        // holds every one of them, whatever their order.
        {"several CNs, the first listed", file("cn-alpha-mallory.pem"), {"inter.pem"},
         [] { certStore.whiteList = {"Store Test Inter", "alpha", "beta"}; },
         ERR_NOT_IN_WHITE_LIST},
        {"several CNs, the last listed", file("cn-mallory-alpha.pem"), {"inter.pem"},
         [] { certStore.whiteList = {"Store Test Inter", "alpha", "beta"}; },
         ERR_NOT_IN_WHITE_LIST},
        {"several CNs, all listed", file("cn-alpha-beta.pem"), {"inter.pem"},
         [] { certStore.whiteList = {"Store Test Inter", "alpha", "beta"}; }, RESULT_OK},
        {"several CNs, all listed, first order", file("cn-alpha-mallory.pem"), {"inter.pem"},
         [] { certStore.whiteList = {"Store Test Inter", "mallory", "alpha"}; }, RESULT_OK},
        {"several CNs, all listed, other order", file("cn-mallory-alpha.pem"), {"inter.pem"},
         [] { certStore.whiteList = {"Store Test Inter", "mallory", "alpha"}; }, RESULT_OK},
        {"issuer with several CNs, one trusted", file("two-cn-leaf.pem"), {"two-cn-inter.pem"},
         [] { certStore.trustedList = {"Store Test Root", "Two CN Inter"}; },
         ERR_NOT_IN_TRUSTED_LIST},
        {"issuer with several CNs, all trusted", file("two-cn-leaf.pem"), {"two-cn-inter.pem"},
         [] { certStore.trustedList = {"Store Test Root", "mallory", "Two CN Inter"}; },
         RESULT_OK},
        {"intermediate with several CNs, one listed", file("two-cn-leaf.pem"),
         {"two-cn-inter.pem"},
         [] { certStore.whiteList = {"two-cn-leaf.example", "Two CN Inter"}; }, ERR_CHAIN_VERIFY},
        {"intermediate with several CNs, all listed", file("two-cn-leaf.pem"),
         {"two-cn-inter.pem"},
         [] { certStore.whiteList = {"two-cn-leaf.example", "Two CN Inter", "mallory"}; },
         RESULT_OK},
        {"trusted list holds both issuers", file("leaf.pem"), {"inter.pem"},
         [] { certStore.trustedList = {"Store Test Root", "Store Test Inter"}; }, RESULT_OK},
        {"leaf's issuer not on the trusted list", file("leaf.pem"), {"inter.pem"},
         [] { certStore.trustedList = {"Store Test Root"}; }, ERR_NOT_IN_TRUSTED_LIST},
        {"no trusted CA cached", file("leaf.pem"), {"inter.pem"},
         [] { certStore.trustedCertMap.clear(); }, ERR_CHAIN_VERIFY},
        {"self-signed root", file("root.pem"), {}, noSetup, RESULT_OK},
        {"self-signed root, no trusted CA", file("root.pem"), {},
         [] { certStore.trustedCertMap.clear(); }, ERR_CHAIN_VERIFY},
        {"two intermediates in natural order", file("sub-leaf.pem"), {"inter.pem", "sub.pem"},
         noSetup, RESULT_OK},
        {"two intermediates in reverse order", file("sub-leaf.pem"), {"sub.pem", "inter.pem"},
         noSetup, RESULT_OK},
        {"self-signed intermediate is no anchor", file("leaf.pem"), {"root.pem", "inter.pem"},
         [] { certStore.trustedCertMap = {{TRUSTED_CA_FILE, pkiText("other-root.pem")}}; },
         ERR_CHAIN_VERIFY},
        {"end-entity offered as intermediate", file("leaf.pem"), {"ee-as-ca.pem"}, noSetup,
         ERR_CHAIN_VERIFY},
        {"expired intermediate is dropped", file("leaf.pem"), {"ca-expired.pem"}, noSetup,
         ERR_CHAIN_VERIFY},
        {"3-byte serial number", file("leaf-serial3.pem"), {"inter.pem"}, noSetup, ERR_GENERIC},
        {"key that is not SM2", file("leaf-p256.pem"), {"inter.pem"}, noSetup, ERR_GENERIC},
        {"text without a certificate", [] { return std::string("hello"); }, {}, noSetup,
         ERR_CERT_UNREADABLE},
        {"empty text", [] { return std::string(); }, {}, noSetup, ERR_CERT_UNREADABLE},
        {"anchor only in another slot", file("leaf.pem"), {"inter.pem"},
         [] {
             // Replaces the whole map, including the root the test body stored under
             // TRUSTED_CA_FILE. The matching root is now only under CIVIL_ROOT_FILE, so RESULT_OK
             // needs a search beyond the first slot.
             certStore.trustedCertMap = {{TRUSTED_CA_FILE, pkiText("other-root.pem")},
                                         {CIVIL_ROOT_FILE, pkiText("root.pem")}};
         },
         RESULT_OK},
        {"unreadable anchor beside a good one", file("leaf.pem"), {"inter.pem"},
         [] { certStore.trustedCertMap[DEVICE_ROOT_FILE] = "not a certificate"; }, RESULT_OK},
    };
    return cases;
}

// The parameter is an index into chainCases(), not the row itself.
class ChainTest : public testing::TestWithParam<size_t> {};

TEST_P(ChainTest, AnswersItsCode) {
    const ChainCase &c = chainCases()[GetParam()];
    // The store is shared by all tests in a process, so lists or CRLs left by an earlier case
    // would change this answer.
    clearStore();
    certStore.trustedCertMap[TRUSTED_CA_FILE] = pkiText("root.pem");
    // Runs after the root is cached, so that a case can clear or replace it, as "no trusted CA
    // cached" does. In the other order the root would come back and those cases would find an
    // anchor.
    c.setup();
    std::vector<std::string> intermediates;
    for (const std::string &name : c.intermediates) {
        const std::string broken = "broken:";
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test. For "broken:inter.pem" the 7 characters of the prefix are cut off, and
        // inter.pem is loaded and damaged.
        intermediates.push_back(name.rfind(broken, 0) == 0
                                    ? withBrokenSignature(pkiText(name.substr(broken.size())))
                                    : pkiText(name));
    }
    // The two false flags keep the white list and the trusted list in force, and the final true
    // takes the anchors from trustedCertMap.
    EXPECT_EQ(verifyCertificateChain(c.cert(), intermediates, false, false, true), c.expected)
        << c.name;
}

// The range excludes its end, so the indexes run from 0 to size - 1 and a new row becomes a test
// without any change here.
INSTANTIATE_TEST_SUITE_P(Cases, ChainTest, testing::Range<size_t>(0, chainCases().size()),
                         [](const testing::TestParamInfo<size_t> &param) {
                             // Test names may hold only letters, digits and underscores, and must
                             // be unique. "leaf's issuer not on the trusted list" becomes
                             // "leaf_s_issuer_not_on_the_trusted_list", so two case names that
                             // differ only in punctuation would collide.
                             std::string name = chainCases()[param.param].name;
                             for (char &ch : name) {
                                 // The cast matters where char is signed: isalnum is undefined for
                                 // negative values other than EOF.
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return name;
                         });

// The last flag chooses where anchors come from. The root is stored in rootCaMap alone, so the
// same leaf and intermediate pass with false and fail with true, when the emptied trustedCertMap
// is asked.
TEST(ChainAnchors, RootCaMapServesWhenTrustedCasAreNotAsked) {
    clearStore();
    certStore.rootCaMap[VENDOR_ROOT_CERT_FILE] = pkiText("root.pem");
    const std::vector<std::string> inter = {pkiText("inter.pem")};
    EXPECT_EQ(verifyCertificateChain(pkiText("leaf.pem"), inter, false, false, false), RESULT_OK);
    EXPECT_EQ(verifyCertificateChain(pkiText("leaf.pem"), inter, false, false, true), ERR_CHAIN_VERIFY);
}

TEST(ChainAnchors, SkipFlagsIgnoreTheLists) {
    clearStore();
    certStore.trustedCertMap[TRUSTED_CA_FILE] = pkiText("root.pem");
    // Neither list names anyone in the chain, so consulting either one is enough to refuse it, and
    // a pass shows that both were skipped.
    certStore.whiteList = {"nobody"};
    certStore.trustedList = {"nobody"};
    const std::vector<std::string> inter = {pkiText("inter.pem")};
    EXPECT_EQ(verifyCertificateChain(pkiText("leaf.pem"), inter, true, true, true), RESULT_OK);
    // Only the white list is skipped now, so the refusal must come from the trusted list, which is
    // governed by the second flag.
    EXPECT_EQ(verifyCertificateChain(pkiText("leaf.pem"), inter, true, false, true),
              ERR_NOT_IN_TRUSTED_LIST);
}

// Tests the limit from both sides: a chain that needs all eight intermediates passes, and a ninth
// is refused for the count alone.
TEST(ChainLimits, TooManyIntermediatesAreRefusedBeforeAnyWork) {
    clearStore();
    certStore.trustedCertMap[TRUSTED_CA_FILE] = pkiText("root.pem");
    // Ties the literal 8 used below to the limit. Changing MAX_INTERMEDIATE_CERTS stops the build
    // here until the test chain and its PKI files are adapted.
    static_assert(MAX_INTERMEDIATE_CERTS == 8, "the test chain has eight intermediates");
    // root -> deep1 -> ... -> deep8 -> deep-leaf: every intermediate is needed.
    std::vector<std::string> inter;
    for (int level = 1; level <= 8; ++level) inter.push_back(pkiText("deep" + std::to_string(level) + ".pem"));
    const std::string leaf = pkiText("deep-leaf.pem");
    EXPECT_EQ(verifyCertificateChain(leaf, inter, false, false, true), RESULT_OK);
    // Starts with deep8 and ends with deep1, so a pass means the chain is put together by issuer
    // and not by position in the list.
    std::vector<std::string> reversed(inter.rbegin(), inter.rend());
    EXPECT_EQ(verifyCertificateChain(leaf, reversed, false, false, true), RESULT_OK);
    // Each round drops one certificate from a fresh copy, so inter still holds all eight
    // afterwards. Index 0 leaves out deep1, and the message adds 1 to match the file name.
    for (size_t missing = 0; missing < inter.size(); ++missing) {
        std::vector<std::string> fewer = inter;
        fewer.erase(fewer.begin() + static_cast<long>(missing));
        EXPECT_EQ(verifyCertificateChain(leaf, fewer, false, false, true), ERR_CHAIN_VERIFY)
            << "without deep" << missing + 1;
    }
    // A ninth is refused before anything is read, even a good one.
    inter.push_back(pkiText("inter.pem"));
    // The eight certificates that passed above are still in the list, so only the count of nine
    // can turn RESULT_OK into ERR_BAD_PARAM.
    EXPECT_EQ(verifyCertificateChain(leaf, inter, false, false, true), ERR_BAD_PARAM);
}

TEST(ChainLimits, OversizedTextIsUnreadable) {
    clearStore();
    certStore.trustedCertMap[TRUSTED_CA_FILE] = pkiText("root.pem");
    // The certificate is intact but buried behind more text than is ever read.
    std::string text(MAX_CERT_PEM_TEXT, '#');
    // With the filler and the line break in front, the certificate starts at offset
    // MAX_CERT_PEM_TEXT + 1, just past the limit. The same root passes as "self-signed root" in
    // the table, so the text's length is what makes it unreadable here.
    text += "\n" + pkiText("root.pem");
    EXPECT_EQ(verifyCertificateChain(text, {}, false, false, true), ERR_CERT_UNREADABLE);
}

}  // namespace
