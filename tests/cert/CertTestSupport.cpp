/*
 * Reads certificates and CRLs from the test PKI directory, converts or damages them in memory, and
 * moves files in and out of a simulated key's application. The certificate helpers need no key,
 * while the file helpers go through testKey(), whose first call builds the key that later calls
 * share. Writes and removals run the command-line token tool, whereas reads and listings use the
 * application handle.
 */
#include "CertTestSupport.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>

#include "cert/CertParse.h"
#include "cert/CertStore.h"
#include "util/Constants.h"

namespace certtest {

namespace {

constexpr const char *ADMIN_PIN = "Adm1nPinCertStor";
constexpr const char *USER_PIN = "Us3rPinCertStore";

struct BioFree {
    void operator()(BIO *p) const { BIO_free(p); }
};

}  // namespace

// Returns the tool's exit code, or -1 when it did not exit normally. The arguments reach a shell
// as they are, so callers quote file names themselves and can add a redirection, as putFile does.
int tokenTool(const std::string &arguments) {
    const char *tool = std::getenv("SKF_TOKEN_TOOL");
    if (tool == nullptr) throw std::runtime_error("SKF_TOKEN_TOOL is not set");
    std::string command = shellQuote(tool) + " " + arguments;
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string pkiText(const std::string &name) {
    Bytes bytes = pkiBytes(name);
    return std::string(bytes.begin(), bytes.end());
}

Bytes pkiBytes(const std::string &name) {
    std::ifstream in(std::string(CERT_PKI_DIR) + "/" + name, std::ios::binary);
    // The failure is recorded without stopping the test, and the caller then gets empty bytes.
    if (!in) ADD_FAILURE() << "missing test PKI file " << name;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

long pkiAge(const std::string &name) {
    struct stat info {};
    // A missing file counts as age 0, the same as one just written.
    if (stat((std::string(CERT_PKI_DIR) + "/" + name).c_str(), &info) != 0) return 0;
    return static_cast<long>(std::time(nullptr) - info.st_mtime);
}

Bytes pemToDer(const std::string &pem) {
    Bytes der;
    EXPECT_EQ(decodeFirstPemCert(pem, 1 << 16, der), PemDecode::Ok);
    return der;
}

std::string derToPem(const Bytes &der) {
    X509Ptr cert = parseCertDer(der);
    std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
    if (cert) PEM_write_bio_X509(out.get(), cert.get());
    char *data = nullptr;
    // The BIO keeps ownership of this memory, so the text is copied out before the BIO is freed. A
    // certificate that did not parse leaves it empty and gives an empty string.
    long length = BIO_get_mem_data(out.get(), &data);
    return std::string(data == nullptr ? "" : data, length > 0 ? static_cast<size_t>(length) : 0);
}

std::string withBrokenSignature(const std::string &pem) {
    Bytes der = pemToDer(pem);
    // The signature's last octet ends the encoding; the DER stays well formed.
    der.back() ^= 0x01;
    return derToPem(der);
}

std::string subjectCn(const std::string &pem) {
    X509Ptr cert = parseCertDer(pemToDer(pem));
    std::string cn;
    if (cert) commonName(X509_get_subject_name(cert.get()), cn);
    return cn;
}

void clearStore() { clearCertStore(); }

void removeStoreFiles() {
    // The list of names is complete before the first removal, so deleting inside the loop does not
    // disturb it.
    for (const std::string &name : fileNames()) {
        if (name != ADMIN_PIN_ARCHIVE && name != USER_PIN_ARCHIVE) removeFile(name);
    }
}

TestKey &testKey() {
    static KeyHolder<TestKey> holder{
        makeProvisionedApplication("cert-store-key", "CERTSTORE0KEY001", ADMIN_PIN, USER_PIN)};
    return holder.key;
}

void restorePinArchives() { recordPinArchives(testKey().application, ADMIN_PIN, USER_PIN); }

void putFile(const std::string &name, const Bytes &content, uint32_t readRights) {
    char path[] = "/tmp/cert-store-file-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    // The content travels through standard input from the temporary file, since arbitrary bytes,
    // zeros included, could not be passed as an argument.
    int status = tokenTool("file put " + testKey().serial + " QELMWorkspace " + shellQuote(name) +
                           " --read " + std::to_string(readRights) + " --write 1 < " + path);
    // Removed before the status is asserted, because a failing ASSERT returns at once and would
    // leave the file behind.
    unlink(path);
    ASSERT_EQ(status, 0) << "skf-token file put " << name;
}

void putFile(const std::string &name, const std::string &content, uint32_t readRights) {
    putFile(name, Bytes(content.begin(), content.end()), readRights);
}

void removeFile(const std::string &name) {
    ASSERT_EQ(tokenTool("file rm " + testKey().serial + " QELMWorkspace " + shellQuote(name)), 0)
        << "skf-token file rm " << name;
}

bool getFile(const std::string &name, Bytes &content) {
    // Read rights of the store's files are "anyone".
    return readKeyFile(testKey().application, name, content) == SAR_OK;
}

std::vector<std::string> fileNames() { return keyFileNames(testKey().application); }

}  // namespace certtest
