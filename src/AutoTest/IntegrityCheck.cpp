/*
 * Checks the daemon's executable against a signature stored in the key application.
 * integrityVerify logs in as administrator, has certChainVerify load and check three certificates,
 * reads the signature, hashes the executable and verifies the signature with the device
 * certificate's key. That key is used only once the chain has passed, so the order of these steps
 * must stay. Helpers log the failing step and answer 0 for success, except issuedBy, which answers
 * a bool, and certFromDer, which answers null on failure.
 */
#include "AutoTest/IntegrityCheck.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "AutoTest/AppLogin.h"
#include "FileManager/ModuleFile.h"
#include "KeyManager/DeviceHandles.h"
#include "Logger/Logger.h"
#include "util/Constants.h"
#include "util/WipeGuard.h"

namespace {

constexpr size_t SM3_DIGEST_LENGTH = 32;

struct BioFree {
    void operator()(BIO *bio) const { BIO_free(bio); }
};
struct X509Free {
    void operator()(X509 *cert) const { X509_free(cert); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};
// unique_ptr skips its deleter for a null pointer, so fclose is not called after a failed fopen.
struct FileClose {
    void operator()(std::FILE *file) const { std::fclose(file); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// A certificate from its DER form, with the signer ID under which its own
// signature was made (OpenSSL otherwise checks SM2 signatures with an empty ID).
X509Ptr certFromDer(const uint8_t *der, size_t length, const char *id, int idLength) {
    // d2i_X509 advances the pointer it is given, so it works on a copy.
    const unsigned char *cursor = der;
    X509Ptr cert(d2i_X509(nullptr, &cursor, static_cast<long>(length)));
    if (!cert) return nullptr;
    ASN1_OCTET_STRING *signerId = ASN1_OCTET_STRING_new();
    if (signerId == nullptr ||
        ASN1_OCTET_STRING_set(signerId, reinterpret_cast<const unsigned char *>(id), idLength) != 1) {
        ASN1_OCTET_STRING_free(signerId);
        return nullptr;
    }
    // The certificate takes ownership of signerId here, so it is freed by hand only on the failure
    // path above.
    X509_set0_distinguishing_id(cert.get(), signerId);
    return cert;
}

// The certificate's issuer is the CA's subject and its signature verifies
// with the CA's key under the ID.
bool issuedBy(const uint8_t *certDer, size_t certLength, const uint8_t *caDer, size_t caLength,
              const char *id, int idLength) {
    X509Ptr cert = certFromDer(certDer, certLength, id, idLength);
    X509Ptr ca = certFromDer(caDer, caLength, id, idLength);
    if (!cert || !ca) return false;
    // The names only show that the link is claimed; the signature check below proves it.
    if (X509_NAME_cmp(X509_get_issuer_name(cert.get()), X509_get_subject_name(ca.get())) != 0) {
        return false;
    }
    EVP_PKEY *caKey = X509_get0_pubkey(ca.get());
    // X509_verify can also answer a negative value on error, so the result is compared with 1 and
    // not used as a truth value.
    return caKey != nullptr && X509_verify(cert.get(), caKey) == 1;
}

// Reads one certificate file of the key application into der / length.
ResultCode loadStoredCert(const char *name, uint8_t *der, size_t &length) {
    std::vector<uint8_t> pem;
    WipeGuard pemWipe(pem);
    ResultCode rv = readModuleFile(name, pem, deviceHandles.hApp.load());
    // A file that was read but does not parse as a certificate answers 1, while a failed read
    // keeps its own code.
    if (rv == 0 && loadPemCert(pem, der, length) != 0) rv = 1;
    if (rv != 0) QLOG(TEST, "Failed to read %s.", name);
    return rv;
}

// SM2 with SM3 over the digest (Z under the ID, then the 32 bytes) with the
// certificate's key; logs and answers the first failing step.
ResultCode verifyDigestSignature(const uint8_t *certDer, size_t certLength, const uint8_t *digest,
                                 const std::vector<uint8_t> &signature) {
    X509Ptr cert = certFromDer(certDer, certLength, INTEGRITY_SIGNER_ID,
                               static_cast<int>(std::strlen(INTEGRITY_SIGNER_ID)));
    // The key is borrowed from cert, which must therefore live until the verification ends.
    EVP_PKEY *key = cert ? X509_get0_pubkey(cert.get()) : nullptr;
    if (key == nullptr) {
        QLOG(TEST, "Failed to get public key from %s.", DEVICE_CERT_FILE);
        return ERR_SELFTEST_INTEGRITY;
    }
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
    EVP_PKEY_CTX *pctx = nullptr;
    // pctx is set by this call and belongs to md, so it is not freed separately.
    int ok = md ? EVP_DigestVerifyInit(md.get(), &pctx, EVP_sm3(), nullptr, key) : 0;
    if (ok == 1) {
        // Z is hashed ahead of the message, so the ID has to be set before the first update.
        ok = EVP_PKEY_CTX_set1_id(pctx, INTEGRITY_SIGNER_ID, std::strlen(INTEGRITY_SIGNER_ID));
    }
    if (ok != 1) {
        QLOG(TEST, "sm2_verify_init failed, rv=%d.", ok);
        return ERR_SELFTEST_INTEGRITY;
    }
    // The message is the digest itself, which is hashed once more behind Z: the signature covers
    // SM3(Z || SM3(file)), not the file's bytes directly.
    ok = EVP_DigestVerifyUpdate(md.get(), digest, SM3_DIGEST_LENGTH);
    if (ok != 1) {
        QLOG(TEST, "sm2_verify_update failed, rv=%d.", ok);
        return ERR_SELFTEST_INTEGRITY;
    }
    ok = EVP_DigestVerifyFinal(md.get(), signature.data(), signature.size());
    // 0 means the signature does not match and other values mean an error, such as malformed DER;
    // only 1 passes.
    if (ok != 1) {
        QLOG(TEST, "sm2_verify_finish failed, rv=%d.", ok);
        return ERR_SELFTEST_INTEGRITY;
    }
    return 0;
}

}  // namespace

// Converts the first certificate in the PEM text to DER. The caller must provide CERT_DER_BUFFER
// bytes at der; derLength is set only on success.
int loadPemCert(const std::vector<uint8_t> &pem, uint8_t *der, size_t &derLength) {
    // The BIO reads straight from pem without copying it.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) {
        QLOG(TEST, "fmemopen failed.");
        return 1;
    }
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    // With no output buffer i2d_X509 only measures, so the size can be checked before the second
    // call writes anything.
    int length = cert ? i2d_X509(cert.get(), nullptr) : -1;
    if (length <= 0 || static_cast<size_t>(length) > CERT_DER_BUFFER) {
        QLOG(TEST, "x509_cert_from_pem failed.");
        return 1;
    }
    // i2d_X509 moves the cursor past what it wrote; der itself must stay at the start.
    unsigned char *cursor = der;
    i2d_X509(cert.get(), &cursor);
    derLength = static_cast<size_t>(length);
    return 0;
}

// Writes 32 bytes to out, which must have room for them.
int sm3FileDigest(uint8_t *out) {
    QLOG(TEST, "Integrity of %s will be checked.", DAEMON_PATH.c_str());
    std::unique_ptr<std::FILE, FileClose> file(std::fopen(DAEMON_PATH.c_str(), "rb"));
    if (!file) {
        QLOG(TEST, "No such file: %s.", DAEMON_PATH.c_str());
        return 1;
    }
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sm3(), nullptr) != 1) return 1;
    // Streamed in chunks: the executable may be large.
    unsigned char chunk[65536];
    size_t n;
    // A file of 70000 bytes arrives as 65536 and then 4464, and n keeps stale bytes of the first
    // chunk out of the hash.
    while ((n = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) {
        if (EVP_DigestUpdate(md.get(), chunk, n) != 1) return 1;
    }
    // fread answers 0 at the end of the file and on an error alike; without this test a read that
    // broke off would pass as a digest of the whole file.
    if (std::ferror(file.get())) {
        QLOG(TEST, "No such file: %s.", DAEMON_PATH.c_str());
        return 1;
    }
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(md.get(), out, &length) != 1 || length != SM3_DIGEST_LENGTH) return 1;
    return 0;
}

// Checks two links: the root issued the vendor root, and the vendor root issued the device
// certificate. deviceCert needs CERT_DER_BUFFER bytes and is filled before the links are checked,
// so its content may be used only when the answer is 0.
ResultCode certChainVerify(const char *id, int idLength, uint8_t *deviceCert,
                           size_t &deviceCertLength) {
    uint8_t root[CERT_DER_BUFFER] = {};
    uint8_t vendorRoot[CERT_DER_BUFFER] = {};
    size_t rootLength = 0, vendorRootLength = 0;
    ResultCode rv = loadStoredCert(ROOT_CERT_FILE, root, rootLength);
    // Each load runs only if the one before succeeded, so rv keeps the first failure.
    if (rv == 0) rv = loadStoredCert(VENDOR_ROOT_CERT_FILE, vendorRoot, vendorRootLength);
    if (rv == 0) rv = loadStoredCert(DEVICE_CERT_FILE, deviceCert, deviceCertLength);
    if (rv != 0) return rv;
    if (!issuedBy(vendorRoot, vendorRootLength, root, rootLength, id, idLength)) {
        QLOG(TEST, "%s -> %s Verification failure.", ROOT_CERT_FILE, VENDOR_ROOT_CERT_FILE);
        return ERR_SELFTEST_INTEGRITY;
    }
    if (!issuedBy(deviceCert, deviceCertLength, vendorRoot, vendorRootLength, id, idLength)) {
        QLOG(TEST, "%s -> %s Verification failure.", VENDOR_ROOT_CERT_FILE, DEVICE_CERT_FILE);
        return ERR_SELFTEST_INTEGRITY;
    }
    QLOG(TEST, "Certificate chain validation PASS!");
    return 0;
}

ResultCode integrityVerify() {
    // Declared first so that it lives through every read below and ends on each return path.
    ApplicationLoginScope login;
    ResultCode rv = loginApplication(ROLE_ADMIN, login);
    if (rv != 0) return rv;

    uint8_t deviceCert[CERT_DER_BUFFER] = {};
    size_t deviceCertLength = 0;
    // Any failure in the chain, even a certificate that could not be read, is answered as
    // ERR_SELFTEST_INTEGRITY, whereas a signature that cannot be read keeps its own code.
    if (certChainVerify(INTEGRITY_SIGNER_ID, static_cast<int>(std::strlen(INTEGRITY_SIGNER_ID)),
                        deviceCert, deviceCertLength) != 0) {
        QLOG(TEST, "Certificate chain validation failed.");
        return ERR_SELFTEST_INTEGRITY;
    }
    // The signature is binary DER, used exactly as stored: no byte is trimmed.
    std::vector<uint8_t> signature;
    WipeGuard signatureWipe(signature);
    rv = readModuleFile(SIGNATURE_DATA_FILE, signature, deviceHandles.hApp.load());
    if (rv != 0) {
        QLOG(TEST, "Failed to read %s.", SIGNATURE_DATA_FILE);
        return rv;
    }
    uint8_t digest[SM3_DIGEST_LENGTH] = {};
    WipeGuard digestWipe(digest);
    if (sm3FileDigest(digest) != 0) {
        QLOG(TEST, "Failed to get summary information about %s.", DAEMON_PATH.c_str());
        return 1;
    }
    // Both inputs are now settled: the certificate has passed the chain check, and the digest was
    // computed afresh from the file in this call.
    rv = verifyDigestSignature(deviceCert, deviceCertLength, digest, signature);
    if (rv != 0) return rv;
    QLOG(TEST, "Software Integrity, PASS!");
    return 0;
}
