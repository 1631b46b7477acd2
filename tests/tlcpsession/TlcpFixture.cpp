/*
 * Builds the surroundings that the tunnel tests need: key material, certificates, server settings,
 * predictable socket names and a client for the socket pair. Nearly everything draws on the one
 * PKI from pki(), which signs the client identity that installIdentity stores and is also the
 * default source of the test server's pair. A test stores the identity, opens a connection through
 * the manager, and only then makes a Program, since its constructor connects to sockets that must
 * already be listening. A fixed pipe name is process-wide state and lasts until useRandomPipeNames
 * is called. Most set-up failures throw through check, while installIdentity and roundTrip report
 * through gtest.
 */
#include "TlcpFixture.h"

#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>

#include "tlcp/Protocol.h"

namespace tlcpfixture {

namespace {

// Throws instead of using an ASSERT macro, so it also works in functions that return a value and
// in constructors.
void check(bool ok, const char *what) {
    if (!ok) throw std::runtime_error(std::string("tlcp fixture: ") + what);
}

// Read by fixedSource on each call, so it has to be set before the source is installed, as
// useFixedPipeName does.
std::string fixedName;
// Name source that hands out fixedName. It returns 3 and leaves out untouched when the requested
// length differs from the stored name's, so a name of the wrong size is not passed on.
int fixedSource(int length, std::string &out) {
    if (static_cast<size_t>(length) != fixedName.size()) return 3;
    out = fixedName;
    return 0;
}

// Returns a connected descriptor that the caller must close, or -1 when nobody accepts at path.
// Failure to make a socket at all throws instead.
int connectUnix(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    check(fd >= 0, "socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and at most size minus one bytes are copied, so the path stays
    // terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

const tlcptest::Pki &pki() {
    static const tlcptest::Pki instance = tlcptest::makePki();
    return instance;
}

const tlcptest::Pki &foreignPki() {
    static const tlcptest::Pki instance = tlcptest::makePki("Foreign CA");
    return instance;
}

std::string pemOf(X509 *cert) {
    BIO *bio = BIO_new(BIO_s_mem());
    check(bio != nullptr && PEM_write_bio_X509(bio, cert) == 1, "PEM");
    char *data = nullptr;
    // The pointer leads into the BIO's own buffer, so the text is copied out before the BIO is
    // freed.
    long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(n));
    BIO_free(bio);
    return pem;
}

std::string keyFileOf(EVP_PKEY *key) {
    return TLCPDependInterface::keyFileFromBlobs(privateBlobOf(key), publicBlobOf(key));
}

// ASSERT leaves only this function when a write fails; the calling test is marked failed but goes
// on running.
void installIdentity() {
    const tlcptest::Pki &p = pki();
    ASSERT_EQ(TLCPDependInterface::writeSessionFile(CA_CERT, pemOf(p.ca.cert.get())), 0);
    ASSERT_EQ(TLCPDependInterface::writeSessionFile(SIGN_CERT, pemOf(p.clientSign.cert.get())), 0);
    ASSERT_EQ(TLCPDependInterface::writeSessionFile(SIGN_KEY, keyFileOf(p.clientSign.key.get())), 0);
    ASSERT_EQ(TLCPDependInterface::writeSessionFile(ENC_CERT, pemOf(p.clientEnc.cert.get())), 0);
    ASSERT_EQ(TLCPDependInterface::writeSessionFile(ENC_KEY, keyFileOf(p.clientEnc.key.get())), 0);
}

// Takes the subject and public key from the request and signs with the CA key of pki(). forSigning
// selects the key usage, which is what sets a signing certificate apart from an encryption one.
std::string issueFromRequest(const std::string &csrPem, bool forSigning) {
    BIO *bio = BIO_new_mem_buf(csrPem.data(), static_cast<int>(csrPem.size()));
    X509_REQ *req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    check(req != nullptr, "request");
    const tlcptest::Identity &ca = pki().ca;
    tlcp::X509Ptr cert(X509_new());
    X509 *c = cert.get();
    // Counts up for the life of the process, so successive certificates get 1000, 1001 and so on
    // and do not share a serial under this CA.
    static long serial = 1000;
    // The encoded version is one less than its name: 2 means X.509 v3, which extensions require.
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
    // Validity starts a day in the past, so a small difference between clocks does not make the
    // certificate not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(c), -86400);
    X509_gmtime_adj(X509_getm_notAfter(c), 365L * 86400);
    X509_set_subject_name(c, X509_REQ_get_subject_name(req));
    X509_set_issuer_name(c, X509_get_subject_name(ca.cert.get()));
    check(X509_set_pubkey(c, X509_REQ_get0_pubkey(req)) == 1, "pubkey");
    X509_REQ_free(req);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    // Gives the extension code the issuer and the subject certificate; no configuration database
    // is attached.
    X509V3_set_ctx(&v3, ca.cert.get(), c, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(
        nullptr, &v3, NID_key_usage,
        forSigning ? "critical,digitalSignature" : "critical,keyEncipherment,keyAgreement");
    check(ext != nullptr && X509_add_ext(c, ext, -1) == 1, "extension");
    X509_EXTENSION_free(ext);
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    // SM2 hashes the signer's ID ahead of the message, so the ID must be set on the key context
    // before EVP_DigestSignInit. A verifier using another ID would reject the signature.
    EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new(ca.key.get(), nullptr);
    check(md != nullptr && pctx != nullptr &&
              EVP_PKEY_CTX_set1_id(pctx, tlcp::kSm2Id, tlcp::kSm2IdLen) > 0,
          "sign context");
    EVP_MD_CTX_set_pkey_ctx(md, pctx);
    check(EVP_DigestSignInit(md, nullptr, EVP_sm3(), nullptr, ca.key.get()) == 1 &&
              X509_sign_ctx(c, md) > 0,
          "sign");
    // A key context attached with EVP_MD_CTX_set_pkey_ctx stays the caller's, so it is freed
    // separately.
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(pctx);
    return pemOf(c);
}

// Any non-zero flag selects 0xE053. Client certificates are checked against the CA of pki() even
// when the server's own pair comes from serverPki. The result points into the PKI objects, which
// must outlive it.
tlcptest::ServerConfig serverFor(int cipherFlag, bool clientAuth, const tlcptest::Pki &serverPki) {
    tlcptest::ServerConfig cfg;
    cfg.suite = cipherFlag != 0 ? 0xE053 : 0xE013;
    cfg.sign = &serverPki.serverSign;
    cfg.enc = &serverPki.serverEnc;
    cfg.chainCa = serverPki.ca.cert.get();
    cfg.clientCa = clientAuth ? pki().ca.cert.get() : nullptr;
    return cfg;
}

void useFixedPipeName(const std::string &name) {
    fixedName = name;
    TLCPSession::setNameSource(&fixedSource);
}

void useRandomPipeNames() { TLCPSession::setNameSource(nullptr); }

std::string sendPath(const std::string &name) { return "/tmp/qelm-" + name + "-send.sock"; }
std::string receivePath(const std::string &name) { return "/tmp/qelm-" + name + "-recive.sock"; }

// Writes pid * 100 + index as seven base-62 digits, lowest first, after a T. For pid 1234 and
// index 1 the value is 123401, giving digits 21, 6, 32 and then zeros: Tvg6aaaa. The index must
// stay within 0 to 99, or it would run into the next pid's range.
std::string uniquePipeName(int index) {
    static const char alphabet[] =
        "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    unsigned long value = static_cast<unsigned long>(getpid()) * 100 + static_cast<unsigned>(index);
    std::string name = "T";
    for (int i = 0; i < 7; ++i) {
        name.push_back(alphabet[value % 62]);
        value /= 62;
    }
    return name;
}

bool pathExists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

void leaveDeadSocket(const std::string &path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    check(fd >= 0 && path.size() < sizeof address.sun_path, "dead socket");
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // bind creates the file and close does not remove it, which leaves the dead socket. The result
    // is kept so that the descriptor is closed before a failed bind throws.
    const bool bound = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    check(bound, "dead socket bind");
}

void backdate(const std::string &path, long secondsAgo) {
    // utimensat takes the access time first and the modification time second; both get the same
    // value.
    timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= secondsAgo;
    times[1] = times[0];
    check(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0, "backdate");
}

Program::Program(const std::string &sendPath, const std::string &receivePath)
    : send_(connectUnix(sendPath)), receive_(connectUnix(receivePath)) {
    check(send_ >= 0 && receive_ >= 0, "program connect");
}

Program::~Program() {
    closeSend();
    closeReceive();
}

// send may take only part of the data, so it is repeated from where it stopped. MSG_NOSIGNAL turns
// a closed peer into a false result instead of a SIGPIPE that would end the test program.
bool Program::writeAll(const std::string &data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(send_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Writing everything first could block for good: once the buffers are full of unread echo, neither
// side can go on. written is looked at only after join, so the two threads do not race on it.
std::string Program::roundTrip(const std::string &data) {
    bool written = false;
    std::thread writer([&] { written = writeAll(data); });
    std::string echoed = read(data.size());
    writer.join();
    EXPECT_TRUE(written);
    return echoed;
}

// The timeout starts again with each piece, so the whole read may take longer than timeoutMs. The
// result is shorter than n on a timeout, an error or the end of the stream.
std::string Program::read(size_t n, int timeoutMs) {
    std::string out;
    std::vector<char> buffer(65536);
    while (out.size() < n) {
        pollfd p{receive_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1) break;
        // Asks for no more than is still missing, so later bytes stay in the socket for the next
        // call.
        ssize_t got = ::recv(receive_, buffer.data(), std::min(buffer.size(), n - out.size()), 0);
        if (got <= 0) break;
        out.append(buffer.data(), static_cast<size_t>(got));
    }
    return out;
}

// A waiting byte makes this false and is consumed, so data should be read before calling it.
bool Program::seesEnd(int timeoutMs) {
    char byte;
    pollfd p{receive_, POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 1 && ::recv(receive_, &byte, 1, 0) == 0;
}

// Setting -1 makes a second call do nothing, which the destructor relies on after a test has
// closed a side itself.
void Program::closeSend() {
    if (send_ >= 0) ::close(send_);
    send_ = -1;
}

void Program::closeReceive() {
    if (receive_ >= 0) ::close(receive_);
    receive_ = -1;
}

// The generator is seeded afresh on each call, so equal sizes give equal bytes and a shorter
// result is a prefix of a longer one.
std::string patternData(size_t n) {
    std::string s(n, '\0');
    std::mt19937 gen(20240611);
    for (char &c : s) c = static_cast<char>(gen());
    return s;
}

}  // namespace tlcpfixture
