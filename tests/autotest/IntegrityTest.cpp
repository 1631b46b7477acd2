// The software integrity item over a copy of the signed daemon that this test
// alone reads (QELM_DAEMON_PATH points at it), so it may damage it.
#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "AutoTest/IntegrityCheck.h"
#include "AutoTestFixture.h"
#include "util/Constants.h"

namespace {

// unique_ptr does not call its deleter on a null pointer, so a failed fopen does not reach fclose.
struct FileClose {
    void operator()(std::FILE *f) const { std::fclose(f); }
};

// Returns null both when the key file cannot be opened and when its PEM text does not parse, so
// callers test the result before signing.
Pkey deviceSigningKey() {
    std::string path = std::string(AUTOTEST_PKI_KEYS) + "/device-signature.key";
    std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "r"));
    if (!file) return nullptr;
    return Pkey(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
}

// A DER signature over SM3(executable) whose last byte is 0x0A, as a text
// reader that trims line ends would damage.
Bytes signatureEndingInLineFeed(const Bytes &executable) {
    Pkey key = deviceSigningKey();
    if (!key) return {};
    Bytes digest = sm3(executable);
    // SM2 signing draws a fresh random number, so the last byte differs from round to round and is
    // 0x0A about once in 256 tries. With 20000 tries, running out is practically impossible.
    for (int i = 0; i < 20000; ++i) {
        EVP_MD_CTX *md = EVP_MD_CTX_new();
        EVP_PKEY_CTX *pctx = nullptr;
        // 80 bytes are enough: a DER signature of two 32-byte integers takes at most 72, being 2
        // for the sequence header and 35 for either integer with its header and sign byte.
        Bytes sig(80);
        size_t length = sig.size();
        // The message handed over is the 32-byte digest, not the executable, and EVP_DigestSign
        // hashes it once more together with the value derived from the signer id. The id has to be
        // set between the init and the signing to enter that hash.
        bool ok = EVP_DigestSignInit(md, &pctx, EVP_sm3(), nullptr, key.get()) == 1 &&
                  EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16) == 1 &&
                  EVP_DigestSign(md, sig.data(), &length, digest.data(), digest.size()) == 1;
        // pctx belongs to md and goes with it, so it is not freed separately.
        EVP_MD_CTX_free(md);
        if (!ok) return {};
        // EVP_DigestSign has set length to the real size. Without the cut, back() would read the
        // unused zero bytes at the end of the buffer.
        sig.resize(length);
        if (sig.back() == 0x0A) return sig;
    }
    return {};
}

Bytes otherCertificate() {
    // The top root is not issued by the vendor root.
    return certFolderFile("trusted-certificates/ROOTCA.pem");
}

}  // namespace

// A row sets up the executable and at most one changed key file, then expects a result code and a
// log text that names the cause. The log text matters because several rows share the same code.
TEST(Integrity, DamagedExecutableSignatureOrChainFails) {
    provisionedKey();
    const Bytes signedDaemon = fileBytes(AUTOTEST_SIGNED_DAEMON);
    const Bytes storedSignature = certFolderFile("integrity/checksum/corvane-key-module.sig");
    const Bytes deviceCert = certFolderFile("integrity/certs/Corvane-DEV-SIGNATURE.pem");
    std::filesystem::create_directories(std::filesystem::path(DAEMON_PATH).parent_path());

    Bytes flipped = signedDaemon;
    flipped[flipped.size() / 2] ^= 0x01;
    Bytes badSignature = storedSignature;
    // The third byte from the end lies inside the second integer of the DER signature, so the
    // lengths stay valid and the failure comes from the verification, not from parsing.
    badSignature[badSignature.size() - 3] ^= 0x01;
    Bytes lineFeedSignature = signatureEndingInLineFeed(signedDaemon);
    // Stops here when the signing key could not be read, since the line-feed row would otherwise
    // install an empty signature.
    ASSERT_FALSE(lineFeedSignature.empty());

    struct Case {
        const char *name;
        Bytes executable;  // empty: no executable at all
        const char *keyFile;
        Bytes keyFileContent;
        ResultCode code;
        const char *log;
    } cases[] = {
        {"good copy", signedDaemon, nullptr, {}, 0, "Software Integrity, PASS!"},
        {"one byte flipped", flipped, nullptr, {}, ERR_SELFTEST_INTEGRITY,
         "sm2_verify_finish failed, rv="},
        {"executable missing", {}, nullptr, {}, 1, "No such file: "},
        {"damaged signature", signedDaemon, SIGNATURE_DATA_FILE, badSignature,
         ERR_SELFTEST_INTEGRITY, "sm2_verify_finish failed, rv="},
        {"signature ending in 0x0A is used byte for byte", signedDaemon, SIGNATURE_DATA_FILE,
         lineFeedSignature, 0, "Software Integrity, PASS!"},
        {"device certificate not issued by the vendor root", signedDaemon, DEVICE_CERT_FILE,
         otherCertificate(), ERR_SELFTEST_INTEGRITY,
         "corvane-root.pem -> corvane-device.pem Verification failure."},
        {"device certificate unreadable", signedDaemon, DEVICE_CERT_FILE, Bytes(40, 'x'),
         ERR_SELFTEST_INTEGRITY, "Failed to read corvane-device.pem."},
    };
    for (const Case &c : cases) {
        // Removes the copy left by the previous row, which is what makes the executable missing in
        // the row whose bytes are empty.
        std::filesystem::remove(DAEMON_PATH);
        if (!c.executable.empty()) writeFileBytes(DAEMON_PATH, c.executable);
        if (c.keyFile != nullptr) replaceKeyFile(c.keyFile, c.keyFileContent);
        {
            // The inner block limits the capture to integrityVerify, so messages from replacing
            // and restoring key files cannot satisfy the check.
            LogCapture log;
            EXPECT_EQ(integrityVerify(), c.code) << c.name;
            EXPECT_TRUE(log.has("TEST", c.log)) << c.name << "\n" << log.text();
        }
        // Both files are restored whichever one the row changed, so a row starts from a good key
        // and later tests find it intact.
        replaceKeyFile(SIGNATURE_DATA_FILE, storedSignature);
        replaceKeyFile(DEVICE_CERT_FILE, deviceCert);
    }
    std::filesystem::remove(DAEMON_PATH);
}

// The loader writes into a buffer of fixed size, so it has to answer 1 for empty input and for a
// certificate that would not fit, and 0 with the length set for the normal one.
TEST(Integrity, PemLoadingBoundsTheDerSize) {
    uint8_t der[CERT_DER_BUFFER];
    size_t length = 0;
    const Bytes pem = certFolderFile("integrity/certs/Corvane-DEV-SIGNATURE.pem");
    ASSERT_EQ(loadPemCert(pem, der, length), 0);
    EXPECT_GT(length, 100u);
    EXPECT_EQ(loadPemCert(Bytes{}, der, length), 1);

    // A certificate whose DER form exceeds the buffer: the device certificate
    // with a long extra subject field.
    X509 *cert = nullptr;
    {
        BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
    }
    ASSERT_NE(cert, nullptr);
    const std::string unit(60, 'u');
    X509_NAME *name = X509_NAME_dup(X509_get_subject_name(cert));
    // Forty fields of 60 characters add 2400 bytes of text, plus their DER headers. One long field
    // would not do, because OpenSSL limits an OU value to 64 characters.
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_ASC,
                                             reinterpret_cast<const unsigned char *>(unit.c_str()),
                                             -1, -1, 0),
                  1);
    }
    // OpenSSL stores a copy of the name, so the local one is still ours to free.
    X509_set_subject_name(cert, name);
    X509_NAME_free(name);
    i2d_re_X509_tbs(cert, nullptr);  // drops the cached encoding of the parsed form
    BIO *out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, cert);
    char *data = nullptr;
    long size = BIO_get_mem_data(out, &data);
    // data points into memory owned by the BIO, so the bytes are copied before BIO_free.
    Bytes bigPem(data, data + size);
    BIO_free(out);
    X509_free(cert);
    LogCapture log;
    EXPECT_EQ(loadPemCert(bigPem, der, length), 1);
    EXPECT_TRUE(log.has("TEST", "x509_cert_from_pem failed."));
}
