// The generated certificate folder: the forms the daemon reads and a chain
// that verifies under the SM2 signer ID at every link.
#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "PkiTestSupport.h"
#include "util/FileBytes.h"

using namespace pkitest;
namespace fs = std::filesystem;

namespace {

// Paths are relative to QELM_CERT_DIR and serve as both file names and case labels.
const char kTopRoot[] = "trusted-certificates/ROOTCA.pem";
const char kModuleRoot[] = "trusted-certificates/Corvane-ROOT.pem";
const char kDevice[] = "integrity/certs/Corvane-DEV-SIGNATURE.pem";
const char kTrustedTop[] = "trusted-rootca/ROOTCA.cer";
const char kDeviceRoot[] = "trusted-rootca/DeviceROOT.cer";
const char kCivilRoot[] = "trusted-rootca/CivilServantROOT.cer";

class PkiFolder : public ::testing::Test {
protected:
    // Files over 65536 bytes count as failures. A failed read is recorded and the possibly empty
    // bytes are still returned, so callers check what they decode from them.
    static Bytes read(const std::string &rel) {
        Bytes out;
        auto rc = qelm::util::readFileBytes(env("QELM_CERT_DIR") + "/" + rel, out, 65536);
        EXPECT_EQ(rc, qelm::util::FileReadResult::Ok) << rel;
        return out;
    }
    // Can return null after recording the failure; the tests assert the pointer before they use
    // it.
    static X509Ptr cert(const std::string &rel) {
        X509Ptr c = pemCert(read(rel));
        EXPECT_TRUE(c) << rel << " is not a PEM certificate";
        return c;
    }
    // A fatal failure in SetUp skips the test body, so no test reads paths built from an empty
    // folder name.
    void SetUp() override { ASSERT_FALSE(env("QELM_CERT_DIR").empty()); }
};

// X509_verify_cert over leaf <- module root <- top root, self-signature included.
int verifyChain(X509 *leaf, X509 *intermediate, X509 *anchor) {
    StorePtr store(X509_STORE_new());
    X509_STORE_add_cert(store.get(), anchor);
    // OpenSSL does not check the signature of a self-signed trust anchor by default;
    // CHECK_SS_SIGNATURE turns that check on. Strict mode adds checks on the form of the
    // certificates.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_X509_STRICT | X509_V_FLAG_CHECK_SS_SIGNATURE);
    // The stack holds borrowed pointers. It has to live until X509_verify_cert is done, and it is
    // released with sk_X509_free, which leaves the certificates to their owners; sk_X509_pop_free
    // would free them a second time.
    STACK_OF(X509) *untrusted = sk_X509_new_null();
    if (intermediate != nullptr) sk_X509_push(untrusted, intermediate);
    StoreCtxPtr ctx(X509_STORE_CTX_new());
    X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted);
    int ok = X509_verify_cert(ctx.get());
    int err = X509_STORE_CTX_get_error(ctx.get());
    sk_X509_free(untrusted);
    // A failed verification that carries no error code becomes -1, so that a failure cannot be
    // mistaken for X509_V_OK.
    return ok == 1 ? X509_V_OK : (err == X509_V_OK ? -1 : err);
}

TEST_F(PkiFolder, DeviceChainVerifiesWithSignerId) {
    auto top = cert(kTopRoot), module = cert(kModuleRoot), device = cert(kDevice);
    ASSERT_TRUE(top && module && device);
    EXPECT_EQ(verifyChain(device.get(), module.get(), top.get()), X509_V_OK);
    EXPECT_EQ(verifyChain(module.get(), nullptr, top.get()), X509_V_OK);
}

TEST_F(PkiFolder, ChainFailsWithoutSignerIdOrUnderAnotherRoot) {
    auto top = cert(kTopRoot), module = cert(kModuleRoot);
    // Decoded directly instead of through pemCert, so the certificate has no signer ID. The BIO
    // reads from devicePem without copying it, so the vector must outlive the BIO.
    Bytes devicePem = read(kDevice);
    BioPtr devBio(BIO_new_mem_buf(devicePem.data(), static_cast<int>(devicePem.size())));
    X509Ptr deviceNoId(PEM_read_bio_X509(devBio.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(top && module && deviceNoId);
    // Signed with the ID: checking with the empty default ID must fail.
    EXPECT_EQ(verifyChain(deviceNoId.get(), module.get(), top.get()),
              X509_V_ERR_CERT_SIGNATURE_FAILURE);

    auto device = cert(kDevice), deviceRoot = cert(kDeviceRoot);
    // Two separate breaks: an anchor that did not issue the module root, then the right anchor
    // with the link between it and the device missing. The exact error code is left open.
    EXPECT_NE(verifyChain(device.get(), module.get(), deviceRoot.get()), X509_V_OK);
    EXPECT_NE(verifyChain(device.get(), nullptr, top.get()), X509_V_OK);
}

// One expected row per installed file. The issuer is named by its path, so the test can load it
// and check the link itself.
struct CertCase {
    const char *file;
    const char *issuer;  // nullptr: self-signed
    bool ca;
    size_t maxDer;  // the daemon's decode buffers: 1024 for a CA, 2048 for the device
};

const CertCase kCerts[] = {
    {kTopRoot, nullptr, true, 1024},
    {kModuleRoot, kTopRoot, true, 1024},
    {kDevice, kModuleRoot, false, 2048},
    {kTrustedTop, nullptr, true, 1024},
    {kDeviceRoot, nullptr, true, 1024},
    {kCivilRoot, nullptr, true, 1024},
};

void PrintTo(const CertCase &c, std::ostream *os) { *os << c.file; }

class EachCertificate : public PkiFolder, public ::testing::WithParamInterface<CertCase> {};

TEST_P(EachCertificate, HasTheFormAndExtensionsTheChecksNeed) {
    const CertCase &c = GetParam();
    Bytes pem = read(c.file);
    const std::string head = "-----BEGIN CERTIFICATE-----";
    ASSERT_GE(pem.size(), head.size());
    EXPECT_EQ(std::string(pem.begin(), pem.begin() + head.size()), head);
    X509Ptr x = pemCert(pem);
    ASSERT_TRUE(x);

    // The limit applies to the decoded DER form, not to the longer PEM text in the file.
    EXPECT_LE(derOf(x.get()).size(), c.maxDer);
    EXPECT_EQ(X509_get_signature_nid(x.get()), NID_SM2_with_SM3);
    PkeyPtr key(X509_get_pubkey(x.get()));
    char group[32] = {};
    ASSERT_EQ(EVP_PKEY_get_group_name(key.get(), group, sizeof group, nullptr), 1);
    EXPECT_STREQ(group, "SM2");

    // The daemon refuses serial numbers shorter than 4 bytes.
    const ASN1_INTEGER *serial = X509_get0_serialNumber(x.get());
    EXPECT_GE(ASN1_STRING_length(serial), 4);
    EXPECT_NE(ASN1_STRING_type(serial), V_ASN1_NEG_INTEGER);

    // The certificate must already be valid and stay so for more than 9 x 365 = 3285 days from
    // now. X509_cmp_time gives a positive result when the certificate's time is the later one.
    time_t now = time(nullptr), inNineYears = now + 9L * 365 * 24 * 3600;
    EXPECT_LE(X509_cmp_time(X509_get0_notBefore(x.get()), &now), 0);
    EXPECT_GT(X509_cmp_time(X509_get0_notAfter(x.get()), &inNineYears), 0);

    int critical = 0;
    // The decoded structure is owned by the caller and freed below. critical becomes 1 for a
    // critical extension, 0 for one that is not, and negative when it is missing or repeated.
    BASIC_CONSTRAINTS *bc = static_cast<BASIC_CONSTRAINTS *>(
        X509_get_ext_d2i(x.get(), NID_basic_constraints, &critical, nullptr));
    ASSERT_NE(bc, nullptr);
    EXPECT_EQ(bc->ca != 0, c.ca);
    EXPECT_EQ(critical, 1);
    BASIC_CONSTRAINTS_free(bc);
    uint32_t usage = X509_get_key_usage(x.get());
    if (c.ca) {
        // Comparing with the whole mask demands both bits; a plain truth test would accept either
        // of them.
        EXPECT_EQ(usage & (KU_KEY_CERT_SIGN | KU_CRL_SIGN), uint32_t(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
        // X509_check_ca has other non-zero results for certificates that merely may act as a CA,
        // so the comparison with 1 is stricter than a truth test.
        EXPECT_EQ(X509_check_ca(x.get()), 1);
    } else {
        EXPECT_TRUE(usage & KU_DIGITAL_SIGNATURE);
        EXPECT_FALSE(usage & KU_KEY_CERT_SIGN);
        EXPECT_EQ(X509_check_ca(x.get()), 0);
    }
    EXPECT_NE(X509_get0_subject_key_id(x.get()), nullptr);
    EXPECT_NE(X509_get0_authority_key_id(x.get()), nullptr);

    // A self-signed certificate is decoded a second time from the same bytes, so the checks below
    // handle both kinds of row alike.
    X509Ptr issuer = c.issuer ? cert(c.issuer) : pemCert(pem);
    ASSERT_TRUE(issuer);
    PkeyPtr issuerKey(X509_get_pubkey(issuer.get()));
    // X509_verify checks the signature alone and ignores names, so the issuer and subject names
    // are compared separately below.
    EXPECT_EQ(X509_verify(x.get(), issuerKey.get()), 1);
    bool selfIssued = X509_NAME_cmp(X509_get_issuer_name(x.get()), X509_get_subject_name(x.get())) == 0;
    EXPECT_EQ(selfIssued, c.issuer == nullptr);
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(x.get()), X509_get_subject_name(issuer.get())), 0);
}

// Test names may hold letters, digits and underscores, so other characters are replaced. Keeping
// the extension keeps names apart: ROOTCA.pem becomes ROOTCA_pem and ROOTCA.cer becomes
// ROOTCA_cer.
INSTANTIATE_TEST_SUITE_P(Installed, EachCertificate, ::testing::ValuesIn(kCerts),
                         [](const auto &param) {
                             std::string n = fs::path(param.param.file).filename().string();
                             for (char &ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

TEST_F(PkiFolder, TrustedSlotsAreDistinctRootsAndTheTopRootCopyIsExact) {
    EXPECT_EQ(read(kTrustedTop), read(kTopRoot));
    std::map<std::string, std::string> subjects;
    // kTrustedTop is left out because it equals kTopRoot byte for byte and would repeat its
    // subject. emplace reports false when the subject is already in the map.
    for (const char *f : {kTopRoot, kDeviceRoot, kCivilRoot, kModuleRoot}) {
        X509Ptr x = cert(f);
        ASSERT_TRUE(x);
        char buf[256];
        X509_NAME_oneline(X509_get_subject_name(x.get()), buf, sizeof buf);
        EXPECT_TRUE(subjects.emplace(buf, f).second) << f << " repeats the subject " << buf;
    }
}

// A reader that drops one final line feed must still hand over a usable PEM.
TEST_F(PkiFolder, PemWithoutItsFinalLineFeedStillDecodes) {
    Bytes pem = read(kDevice);
    // Makes sure the byte removed next really is the final line feed and not part of the PEM
    // footer.
    ASSERT_EQ(pem.back(), '\n');
    pem.pop_back();
    X509Ptr x = pemCert(pem);
    ASSERT_TRUE(x);
    EXPECT_EQ(derOf(x.get()), derOf(cert(kDevice).get()));
}

TEST_F(PkiFolder, HoldsNoPrivateKey) {
    for (const auto &entry : fs::recursive_directory_iterator(env("QELM_CERT_DIR"))) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        // The extra parentheses around the first iterator keep the line from being parsed as a
        // function declaration.
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The search text is the common part of the PEM headers, so plain, EC and encrypted keys
        // are all found.
        EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos) << entry.path();
    }
}

}  // namespace
