// The client identity in the key: file names and rights, the raw key file,
// the generated key pair and its certificate request, certificate import with
// the key match, and how the manager's admission follows the files.
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <functional>

#include "FileManager/ModuleFile.h"
#include "KeyManager/DeviceHandles.h"
#include "TlcpFixture.h"
#include "tlcp/Protocol.h"

using namespace tlcpfixture;

namespace {

struct ReqFree { void operator()(X509_REQ *r) const { X509_REQ_free(r); } };
using Req = std::unique_ptr<X509_REQ, ReqFree>;

// The BIO reads straight from the string's memory without a copy, so pem must stay alive until
// parsing is done. Text that does not parse gives a null Req, which callers have to check before
// use.
Req parseRequest(const std::string &pem) {
    BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    Req req(PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return req;
}

// The subject as "SN=value" entries in their order.
std::vector<std::string> subjectEntries(X509_REQ *req) {
    std::vector<std::string> out;
    X509_NAME *name = X509_REQ_get_subject_name(req);
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        X509_NAME_ENTRY *e = X509_NAME_get_entry(name, i);
        const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(e));
        const ASN1_STRING *value = X509_NAME_ENTRY_get_data(e);
        // The value is taken with its explicit length, because an ASN.1 string need not end in a
        // zero byte and may hold one inside.
        out.push_back(std::string(OBJ_nid2sn(nid)) + "=" +
                      std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(value)),
                                  static_cast<size_t>(ASN1_STRING_length(value))));
    }
    return out;
}

// Checks the request's signature with the public key the request itself carries. A null id leaves
// the request as parsed. Otherwise the id is attached and stays there, so the request is changed
// by the check. Only a result of 1 counts; an error, which is negative, also gives false.
bool verifiesWithId(X509_REQ *req, const char *id) {
    if (id != nullptr) {
        ASN1_OCTET_STRING *value = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char *>(id),
                              static_cast<int>(std::strlen(id)));
        // set0 hands the string over to the request, which frees it later; freeing it here as well
        // would be a double free.
        X509_REQ_set0_distinguishing_id(req, value);
    }
    return X509_REQ_verify(req, X509_REQ_get0_pubkey(req)) == 1;
}

// A failed read marks the test as failed but does not stop it, so callers go on with whatever
// content holds.
std::string storedFile(int type) {
    std::string content;
    EXPECT_EQ(TLCPDependInterface::readSessionFile(type, content), 0);
    return content;
}

class IdentityTest : public ::testing::Test {
protected:
    // Repeated before each test, because tests here delete identity files and replace keys that
    // the next one relies on.
    void SetUp() override {
        tokenKey();
        installIdentity();
    }
};

TEST(IdentityFiles, NamesAndDisplayNamesOfTheFiveTypesAndNoOther) {
    struct Case {
        int type;
        int result;
        const char *file;
        const char *display;
    };
    const Case cases[] = {
        {CA_CERT, 0, "qelm_tlcp_ca_cert", "CA Certificate"},
        {SIGN_CERT, 0, "qelm_tlcp_sign_cert", "Signature Certificate"},
        {SIGN_KEY, 0, "qelm_tlcp_sign_key", "Signature Key"},
        {ENC_CERT, 0, "qelm_tlcp_enc_cert", "Encrypt Certificate"},
        {ENC_KEY, 0, "qelm_tlcp_enc_key", "Encrypt Key"},
        {7, 3, "", "UNKNOWN"},
        {-1, 3, "", "UNKNOWN"},
    };
    // The name starts empty for each case, so the two refused types, one on each side of the valid
    // range, also show that no file name is handed out with result 3.
    for (const Case &c : cases) {
        std::string name;
        EXPECT_EQ(TLCPDependInterface::getSessionFileName(c.type, name), c.result) << c.type;
        EXPECT_EQ(name, c.file);
        EXPECT_EQ(TLCPDependInterface::getSessionFileTypeName(c.type), c.display);
    }
}

TEST_F(IdentityTest, KeysAreReadableOnlyByTheAdministratorCertificatesByAnyone) {
    // Walking from CA_CERT to ENC_KEY relies on the five types having consecutive values.
    for (int type = CA_CERT; type <= ENC_KEY; ++type) {
        std::string name;
        ASSERT_EQ(TLCPDependInterface::getSessionFileName(type, name), 0);
        FILEATTRIBUTE info{};
        ASSERT_EQ(SKF_GetFileInfo(deviceHandles.hApp.load(),
                                  reinterpret_cast<LPSTR>(const_cast<char *>(name.c_str())), &info),
                  SAR_OK);
        // Only the read right depends on the type: 0x01 for the two keys, 0xFF for the three
        // certificates. The write right is 0x01 for all five, so a certificate that anyone may
        // read is still not writable by anyone.
        const bool isKey = type == SIGN_KEY || type == ENC_KEY;
        EXPECT_EQ(info.ReadRights, isKey ? 0x01u : 0xFFu) << name;
        EXPECT_EQ(info.WriteRights, 0x01u) << name;
    }
    EXPECT_TRUE(TLCPDependInterface::checkSessionFiles());
}

TEST(KeyFile, IsDThenXThenYAndAnythingElseGivesNoKey) {
    tlcp::PkeyPtr original = tlcp::generateSm2Key();
    const std::string file = keyFileOf(original.get());
    // Three numbers of 32 bytes each: d at 0 to 31, X at 32 to 63, Y at 64 to 95.
    ASSERT_EQ(file.size(), 96u);
    const ECCPUBLICKEYBLOB pub = publicBlobOf(original.get());
    // The blob's coordinate fields are 64 bytes wide and hold a 256-bit number in their last 32
    // bytes, hence the offset of 32 on the blob side too.
    EXPECT_EQ(0, std::memcmp(file.data() + 32, pub.XCoordinate + 32, 32));
    EXPECT_EQ(0, std::memcmp(file.data() + 64, pub.YCoordinate + 32, 32));

    tlcp::PkeyPtr loaded(TLCPDependInterface::createSM2PKey(file));
    ASSERT_TRUE(loaded);
    // This compares the public halves only and would not notice a wrong d, which is why a
    // signature is made next.
    EXPECT_EQ(EVP_PKEY_eq(loaded.get(), original.get()), 1);
    // The private half works too: what it signs, the original's public key accepts.
    tlcp::Bytes sig;
    ASSERT_TRUE(tlcp::sm2Sign(loaded.get(), reinterpret_cast<const uint8_t *>("m"), 1, sig));
    EXPECT_TRUE(tlcp::sm2Verify(original.get(), reinterpret_cast<const uint8_t *>("m"), 1,
                                sig.data(), sig.size()));

    std::string offCurve = file;
    // Byte 95 is the last one of Y. Flipping its lowest bit keeps the length at 96, so the file
    // passes as well-formed and fails only because the point no longer lies on the curve.
    offCurve[95] = static_cast<char>(offCurve[95] ^ 1);
    // The lengths tried are 95, 97 and 0, so one byte too few or too many is refused just like an
    // empty file.
    for (const std::string &bad : {file.substr(0, 95), file + '\0', std::string()})
        EXPECT_EQ(TLCPDependInterface::createSM2PKey(bad), nullptr) << bad.size();
    LogCapture log;
    EXPECT_EQ(TLCPDependInterface::createSM2PKey(offCurve), nullptr);
    EXPECT_TRUE(log.has("TLCP", "Failed to set public key coordinates")) << log.text();
}

TEST(KeyMatchTest, EachStepThatFailsNamesItself) {
    const tlcptest::Identity &pair = pki().clientSign;
    // Taken from the certificate of the same pair, this key matches pair.key but lacks the private
    // half. It therefore serves both as a key that cannot sign and as the right one to verify
    // with.
    tlcp::PkeyPtr publicOnly(TLCPDependInterface::getCertPublicKey(pemOf(pair.cert.get())));
    ASSERT_TRUE(publicOnly);
    const auto *data = reinterpret_cast<const uint8_t *>("probe");
    std::vector<uint8_t> good;
    // One valid signature is shared by the verify cases, so they differ in nothing but the key.
    ASSERT_EQ(TLCPDependInterface::signTestMessage(pair.key.get(), data, 5, good), 1);

    struct Case {
        const char *what;
        std::function<int()> run;
        int result;
        const char *logText;
    };
    const Case cases[] = {
        {"sign without a key",
         [&] {
             std::vector<uint8_t> sig;
             return TLCPDependInterface::signTestMessage(nullptr, data, 5, sig);
         },
         0, "Error initializing signature"},
        {"sign with a public key only",
         [&] {
             std::vector<uint8_t> sig;
             // A key without its private half gets through the initialisation and fails only when
             // the signature is made, so the expected text differs from that of the null key.
             return TLCPDependInterface::signTestMessage(publicOnly.get(), data, 5, sig);
         },
         0, "Error finalizing signature"},
        {"verify without a key",
         [&] { return TLCPDependInterface::verifyTestMessage(nullptr, data, 5, good); }, 0,
         "Error initializing verification"},
        {"verify with another key",
         [&] {
             // This is a usable key from another pair: verification starts normally and ends in a
             // mismatch, not in an initialisation error.
             return TLCPDependInterface::verifyTestMessage(pki().clientEnc.key.get(), data, 5, good);
         },
         0, "Signature verification failed: Keys do not match."},
        {"verify with the signer's public key",
         [&] { return TLCPDependInterface::verifyTestMessage(publicOnly.get(), data, 5, good); },
         1, "Signature verification successful: Keys match."},
    };
    for (const Case &c : cases) {
        // A new capture for each case keeps the text of an earlier case from satisfying a later
        // check.
        LogCapture log;
        EXPECT_EQ(c.run(), c.result) << c.what;
        EXPECT_TRUE(log.has("TLCP", c.logText)) << c.what << ": " << log.text();
    }
}

TEST_F(IdentityTest, GeneratedPairIsStoredAndItsRequestCarriesSubjectExtensionsAndSm2Signature) {
    TLCPSessionManager manager;
    TLCPCertSubject full{"CN", "Beijing", "Haidian", "Example Org", "Tunnels", "client.example"};
    std::string csr;
    ASSERT_EQ(manager.generateClientKeyPair(full, SIGN_KEY, csr), 0);
    Req req = parseRequest(csr);
    ASSERT_TRUE(req) << csr;
    // Comparing whole vectors checks the order as well as the values. The request puts the common
    // name first and the province last, which is not the order of the fields in TLCPCertSubject.
    EXPECT_EQ(subjectEntries(req.get()),
              (std::vector<std::string>{"CN=client.example", "C=CN", "L=Haidian", "O=Example Org",
                                        "OU=Tunnels", "ST=Beijing"}));

    // The stack is a fresh copy owned by the caller, so it and its elements are freed below; basic
    // and usage point into it and are not valid after that.
    STACK_OF(X509_EXTENSION) *exts = X509_REQ_get_extensions(req.get());
    ASSERT_NE(exts, nullptr);
    ASSERT_EQ(sk_X509_EXTENSION_num(exts), 2);
    X509_EXTENSION *basic = sk_X509_EXTENSION_value(exts, 0);
    X509_EXTENSION *usage = sk_X509_EXTENSION_value(exts, 1);
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(basic)), NID_basic_constraints);
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(usage)), NID_key_usage);
    EXPECT_FALSE(X509_EXTENSION_get_critical(basic));
    EXPECT_FALSE(X509_EXTENSION_get_critical(usage));
    // Decoding yields a new object, separate from the extension, which needs its own free.
    auto *bits = static_cast<ASN1_BIT_STRING *>(X509V3_EXT_d2i(usage));
    ASSERT_NE(bits, nullptr);
    EXPECT_TRUE(ASN1_BIT_STRING_get_bit(bits, 0));   // digitalSignature
    EXPECT_TRUE(ASN1_BIT_STRING_get_bit(bits, 1));   // nonRepudiation
    EXPECT_TRUE(ASN1_BIT_STRING_get_bit(bits, 2));   // keyEncipherment
    EXPECT_FALSE(ASN1_BIT_STRING_get_bit(bits, 5));  // keyCertSign
    ASN1_BIT_STRING_free(bits);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);

    const ASN1_BIT_STRING *sigBits = nullptr;
    const X509_ALGOR *sigAlg = nullptr;
    // The get0 calls lend pointers into the request, so sigBits and sigAlg are not freed and live
    // only as long as req.
    X509_REQ_get0_signature(req.get(), &sigBits, &sigAlg);
    const ASN1_OBJECT *algorithm = nullptr;
    X509_ALGOR_get0(&algorithm, nullptr, nullptr, sigAlg);
    EXPECT_EQ(OBJ_obj2nid(algorithm), NID_SM2_with_SM3);
    // An SM2 signature covers a digest that includes the signer's id, so it verifies only with the
    // id used for signing. The second check, with a different id, proves that the id really
    // matters.
    EXPECT_TRUE(verifiesWithId(req.get(), tlcp::kSm2Id));
    // Parsed anew because the check above left its id attached to req.
    Req again = parseRequest(csr);
    EXPECT_FALSE(verifiesWithId(again.get(), "not the signer id"));

    // The request is for the key now stored in the key file.
    const std::string keyFile = storedFile(SIGN_KEY);
    ASSERT_EQ(keyFile.size(), 96u);
    tlcp::PkeyPtr stored(TLCPDependInterface::createSM2PKey(keyFile));
    ASSERT_TRUE(stored);
    EXPECT_EQ(EVP_PKEY_eq(stored.get(), X509_REQ_get0_pubkey(req.get())), 1);

    // With just the common name set, the five empty fields must be left out of the subject, not
    // written as empty entries.
    TLCPCertSubject cnOnly;
    cnOnly.mCommonName = "only.example";
    ASSERT_EQ(manager.generateClientKeyPair(cnOnly, ENC_KEY, csr), 0);
    // The temporary request lives until the end of this full expression, so the raw pointer stays
    // valid while the entries are copied out.
    EXPECT_EQ(subjectEntries(parseRequest(csr).get()),
              std::vector<std::string>{"CN=only.example"});
    // Generating the encryption pair must leave the signature key file byte for byte as it was.
    EXPECT_EQ(storedFile(SIGN_KEY), keyFile) << "the other key type was touched";
}

TEST_F(IdentityTest, CertificateIsImportedOnlyForTheStoredKey) {
    TLCPSessionManager manager;
    TLCPCertSubject subject;
    subject.mCommonName = "signer";
    std::string csr;
    ASSERT_EQ(manager.generateClientKeyPair(subject, SIGN_KEY, csr), 0);
    // Issued from the request just made, the certificate carries the public key that belongs to
    // the stored private key, which is what the import demands.
    const std::string issued = issueFromRequest(csr, true);
    ASSERT_EQ(manager.importClientCertificate(issued, SIGN_KEY, SIGN_CERT), 0);
    EXPECT_EQ(storedFile(SIGN_CERT), issued);

    // A well-formed certificate, but for another key: it gets past parsing and is turned down by
    // the key match.
    const std::string foreign = pemOf(pki().clientEnc.cert.get());
    LogCapture log;
    EXPECT_EQ(manager.importClientCertificate(foreign, SIGN_KEY, SIGN_CERT), TLCP_FAILED);
    EXPECT_TRUE(log.has("TLCP", "Failed to verify key and certificate match")) << log.text();
    // After either refusal the earlier certificate is still in place, so a failed import must not
    // have written anything first.
    EXPECT_EQ(storedFile(SIGN_CERT), issued);
    EXPECT_EQ(manager.importClientCertificate("not a certificate", SIGN_KEY, SIGN_CERT),
              TLCP_FAILED);
    EXPECT_EQ(storedFile(SIGN_CERT), issued);
}

TEST_F(IdentityTest, MissingFileIsReportedByName) {
    // The file is deleted directly in the key's application, behind the manager's back.
    ASSERT_EQ(deleteModuleFile("qelm_tlcp_ca_cert", deviceHandles.hApp.load()), 0u);
    std::string out;
    LogCapture log;
    // The log names the file by its display name, not by the name it is stored under.
    EXPECT_EQ(TLCPDependInterface::readSessionFile(CA_CERT, out), TLCP_FAILED);
    EXPECT_TRUE(log.has("TLCP", "Failed to read file[CA Certificate]")) << log.text();
    // One missing file out of five is enough for the check to fail.
    EXPECT_FALSE(TLCPDependInterface::checkSessionFiles());
}

TEST_F(IdentityTest, AdmissionFollowsInitialisationAndTheIdentityFiles) {
    TLCPSessionManager manager;
    int64_t time = 0;
    // Before init the answer is the same for all three calls, so neither port 1 nor session 1 has
    // to exist.
    EXPECT_EQ(manager.createSession("127.0.0.1", 1, 0, nullptr), TLCP_UNINITIALIZED);
    EXPECT_EQ(manager.closeSession(1), TLCP_UNINITIALIZED);
    EXPECT_EQ(manager.getLastActiveTime(1, &time), TLCP_UNINITIALIZED);

    ASSERT_EQ(deleteModuleFile("qelm_tlcp_ca_cert", deviceHandles.hApp.load()), 0u);
    // This init reports the missing certificate but still counts as initialisation: the next
    // createSession answers TLCP_CERTS_MISSING and no longer TLCP_UNINITIALIZED.
    EXPECT_EQ(manager.init(), TLCP_CERTS_MISSING);
    EXPECT_EQ(manager.createSession("127.0.0.1", 1, 0, nullptr), TLCP_CERTS_MISSING);
    // No second init follows this import, yet the next createSession succeeds, so admission has to
    // follow the files as they change.
    ASSERT_EQ(manager.importCACertificate(pemOf(pki().ca.cert.get())), 0);

    tlcptest::TestServer first(serverFor(0, true));
    TLCPSessionInfo info;
    ASSERT_EQ(manager.createSession("127.0.0.1", first.port(), 0, &info), 0);
    EXPECT_EQ(manager.init(), 0);  // a later init closes nothing
    EXPECT_EQ(manager.sessionCount(), 1u);

    // A new key leaves the old certificate unusable until its own is imported,
    // while the open connection can still be asked about and closed.
    TLCPCertSubject subject;
    subject.mCommonName = "renewed";
    std::string csr;
    ASSERT_EQ(manager.generateClientKeyPair(subject, SIGN_KEY, csr), 0);
    // The refusal concerns new connections only. It comes from the new signature key no longer
    // matching the stored certificate, while the open session remains in the table and keeps its
    // id.
    EXPECT_EQ(manager.createSession("127.0.0.1", 1, 0, nullptr), TLCP_CERTS_MISSING);
    EXPECT_EQ(manager.getLastActiveTime(static_cast<int>(info.id), &time), 0);
    EXPECT_EQ(manager.closeSession(static_cast<int>(info.id)), 0);

    // With the new certificate the server accepts the new key as the client.
    ASSERT_EQ(manager.importClientCertificate(issueFromRequest(csr, true), SIGN_KEY, SIGN_CERT), 0);
    tlcptest::TestServer second(serverFor(1, true));
    // info is reused, so from here its id is that of the second session; the first one was closed
    // above.
    ASSERT_EQ(manager.createSession("127.0.0.1", second.port(), 1, &info), 0);
    EXPECT_EQ(manager.closeSession(static_cast<int>(info.id)), 0);
    EXPECT_TRUE(second.wait().clientCertificateVerified);
}

}  // namespace
