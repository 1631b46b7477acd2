/*
 * Brings one TLCP connection up and takes it down again. connect() reads the identity files,
 * builds a context from them, performs the handshake, opens two listening UNIX sockets under a
 * random name and starts the waiting thread; each step depends on the one before. mState gates the
 * public calls: connect() is refused in state 2, while getLastActiveTime() and the teardown inside
 * close() need it. A failure after the context step goes through cleanup(), which close() also
 * uses once the threads have been joined.
 */
#include "TLCPSession/TLCPSession.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <vector>

#include "Logger/Logger.h"
#include "TLCPSession/TLCPDependInterface.h"
#include "TLCPSession/TLCPResult.h"
#include "TLCPSession/TlcpClientSupport.h"
#include "util/WipeGuard.h"

namespace {

constexpr const char *CBC_SUITE = "ECC-SM2-SM4-CBC-SM3";
constexpr const char *GCM_SUITE = "ECC-SM2-SM4-GCM-SM3";
constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr int ALPHABET_SIZE = sizeof ALPHABET - 1;  // 62
// Host names longer than DNS allows are refused before any look-up.
constexpr size_t MAX_HOST_LENGTH = 253;

// Atomic because setNameSource() may swap the pointer while another thread is inside
// initLocalSocket(), which loads it once per connection.
std::atomic<TlcpNameSource> nameSource{&TLCPSession::genRandomString};

// Turns the listener's three outcomes into a bool, with one log line for each kind of failure. The
// name is used only in the log.
bool createListener(LocalSocket &listener, const std::string &path, const char *name) {
    switch (listener.create(path)) {
    case LocalSocket::Result::kCreated: return true;
    case LocalSocket::Result::kSocketFailed:
        QLOG(TLCP, "Failed to create or set non-blocking %s", name);
        return false;
    case LocalSocket::Result::kBindFailed: break;
    }
    QLOG(TLCP, "Failed to bind or listen %s", name);
    return false;
}

// Adds the first certificate found in the PEM text to the context's trusted CAs; further
// certificates in the same text are not read.
int loadCAStore(tlcp::Context &ctx, const std::string &pem) {
    // BIO_new_mem_buf takes an int length and treats a negative one as "use strlen", so a size
    // that does not fit an int must be refused before the cast.
    if (pem.size() > static_cast<size_t>(INT_MAX)) {
        QLOG(TLCP, "Error creating BIO for CA certificate");
        return TLCP_FAILED;
    }
    BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) {
        QLOG(TLCP, "Error creating BIO for CA certificate");
        return TLCP_FAILED;
    }
    tlcp::X509Ptr ca(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    // Freed before the result is tested, so success and failure both release it. The BIO only
    // refers to pem's bytes and must not outlive them.
    BIO_free(bio);
    if (!ca) {
        QLOG(TLCP, "Error loading CA certificate from memory");
        return TLCP_FAILED;
    }
    if (!ctx.addTrustedCa(ca.get())) {
        QLOG(TLCP, "Error adding CA certificate to X509_STORE");
        return TLCP_FAILED;
    }
    return TLCP_OK;
}

}  // namespace

TLCPSession::TLCPSession(std::string host, int port, int cipherFlag, uint32_t id)
    : mId(id),
      mHost(std::move(host)),
      mPort(port),
      mCipherSuite(cipherFlag != 0 ? GCM_SUITE : CBC_SUITE) {}

// A connection already closed is not closed (nor logged) again.
TLCPSession::~TLCPSession() {
    // After a failed connect() mState is 0, so this call only sets mClosed and writes the log
    // line.
    if (!mClosed) close();
}

// The name becomes part of a file path, so a slash, a dot or any other character outside the
// alphabet is refused, as is any other length.
bool TLCPSession::isPipeName(const std::string &name) {
    if (name.size() != static_cast<size_t>(PIPE_NAME_LENGTH)) return false;
    for (char c : name) {
        // strchr also finds the terminating zero of ALPHABET, so a zero byte inside the name would
        // pass without the second test.
        if (std::strchr(ALPHABET, c) == nullptr || c == '\0') return false;
    }
    return true;
}

void TLCPSession::setNameSource(TlcpNameSource source) {
    nameSource = source != nullptr ? source : &TLCPSession::genRandomString;
}

// Draws one random byte per character and maps it by remainder: byte 200 gives 200 mod 62 = 14,
// the letter o, and byte 62 gives 0, the letter a. On failure out keeps its old content, because
// it is cleared only after the draw succeeded.
int TLCPSession::genRandomString(int length, std::string &out) {
    if (length <= 0) {
        QLOG(TLCP, "Invalid random length parameter");
        return TLCP_FAILED;
    }
    std::vector<uint8_t> bytes;
    if (TLCPDependInterface::genRandomBytes(static_cast<size_t>(length), bytes) != TLCP_OK) {
        QLOG(TLCP, "Failed to generate random space");
        return TLCP_FAILED;
    }
    out.clear();
    for (uint8_t byte : bytes) out.push_back(ALPHABET[byte % ALPHABET_SIZE]);
    return TLCP_OK;
}

// The steady clock does not follow changes of the wall clock, so the stored value can only be
// compared with other steady-clock readings.
void TLCPSession::updateLastActiveTime() {
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    std::lock_guard<std::mutex> lock(mMutex);
    mLastActiveTime = now;
}

// On failure *time is left untouched. The mutex covers only the time value; mState is atomic and
// is read without it.
int TLCPSession::getLastActiveTime(int64_t *time) {
    if (mState != 2 || time == nullptr) {
        QLOG(TLCP, "Invalid operation, TLCP connection is not created");
        return TLCP_FAILED;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    *time = mLastActiveTime;
    return TLCP_OK;
}

// The file type doubles as the index into files, so the array must have a slot for each type from
// CA_CERT to ENC_KEY. The first failure ends the loop and leaves the files already read in the
// array; connect() wipes them.
int TLCPSession::loadSessionFiles(std::string files[5]) {
    for (int type = CA_CERT; type <= ENC_KEY; ++type) {
        const int rv = TLCPDependInterface::readSessionFile(type, files[type]);
        if (rv != TLCP_OK) {
            QLOG(TLCP, "Failed to read %s file",
                 TLCPDependInterface::getSessionFileTypeName(type).c_str());
            return rv;
        }
    }
    return TLCP_OK;
}

// Assembles everything in a local context and hands it to the members only at the end. An early
// return therefore leaves mSslCtx and mSsl as they were, and the smart pointers release whatever
// keys and certificates were already parsed.
int TLCPSession::buildContext(const std::string files[5]) {
    auto ctx = std::make_shared<tlcp::Context>();
    if (!tlcp_client_config_ctx({{"-cipher", mCipherSuite}}, *ctx)) {
        QLOG(TLCP, "Error setting config options");
        return TLCP_FAILED;
    }
    tlcp::PkeyPtr signKey(TLCPDependInterface::createSM2PKey(files[SIGN_KEY]));
    if (!signKey) {
        QLOG(TLCP, "Error loading signing key");
        return TLCP_FAILED;
    }
    tlcp::X509Ptr signCert(TLCPDependInterface::loadCertificate(files[SIGN_CERT]));
    if (!signCert) {
        QLOG(TLCP, "Error loading signing certificate");
        return TLCP_FAILED;
    }
    tlcp::PkeyPtr encKey(TLCPDependInterface::createSM2PKey(files[ENC_KEY]));
    if (!encKey) {
        QLOG(TLCP, "Error loading encryption key");
        return TLCP_FAILED;
    }
    tlcp::X509Ptr encCert(TLCPDependInterface::loadCertificate(files[ENC_CERT]));
    if (!encCert) {
        QLOG(TLCP, "Error loading encryption certificate");
        return TLCP_FAILED;
    }
    // The server must chain to the imported CA; the callback only writes diagnostics.
    ctx->setVerifyCallback(tlcp_client_verify_callback);
    ctx->setHandshakeTimeout(TLCP_HANDSHAKE_TIMEOUT);
    if (loadCAStore(*ctx, files[CA_CERT]) != TLCP_OK) {
        QLOG(TLCP, "Error loading CA certificate");
        return TLCP_FAILED;
    }
    // A key that is not the certificate's is refused here, before any connection.
    if (!tlcp_client_set_sign_cert_key(*ctx, signCert.get(), signKey.get())) {
        QLOG(TLCP, "Error setting signing cert and key");
        return TLCP_FAILED;
    }
    if (!tlcp_client_set_enc_cert_key(*ctx, encCert.get(), encKey.get())) {
        QLOG(TLCP, "Error setting encryption cert and key");
        return TLCP_FAILED;
    }
    // The connection is created from the finished context, so settings have to be made above this
    // point. handshake() dereferences mSsl and may run only after this succeeded.
    mSslCtx = std::move(ctx);
    mSsl = std::make_unique<tlcp::Connection>(mSslCtx);
    return TLCP_OK;
}

// Connects the TCP socket, runs the handshake on it and then makes it non-blocking. On failure the
// socket may stay open in mSockFD; connect() releases it through cleanup().
int TLCPSession::handshake() {
    // Ports 0 and 65536 are both refused here, as is an empty host, before any network access.
    // EINVAL is logged because no system call has set errno.
    if (mPort < 1 || mPort > 65535 || mHost.empty() || mHost.size() > MAX_HOST_LENGTH) {
        QLOG(TLCP, "Error connecting to server: %d", EINVAL);
        return TLCP_FAILED;
    }
    if (!tlcp_client_init_client(&mSockFD, mHost, std::to_string(mPort))) {
        QLOG(TLCP, "Error connecting to server: %d", errno);
        return TLCP_FAILED;
    }
    if (!mSsl->setFd(mSockFD)) {
        QLOG(TLCP, "Error creating BIO");
        return TLCP_FAILED;
    }
    const int rc = mSsl->connect();
    if (rc != 1) {
        const int kind = mSsl->getError(rc);
        if (kind == tlcp::kErrorZeroReturn || mSsl->reason() == tlcp::Reason::kPeerClosed)
            QLOG(TLCP, "SSL_shutdown");
        QLOG(TLCP, "TLCP handshake failed: %s (error %d, verify result %ld)",
             tlcp::failureText(*mSsl).c_str(), kind, mSsl->verifyResult());
        // A null stream empties the OpenSSL error queue without printing, so entries from this
        // failure do not show up in a later report on the same thread.
        tlcp_client_print_errors(nullptr);
        return TLCP_FAILED;
    }
    // Forwarding waits with poll and never blocks inside the connection.
    const int flags = fcntl(mSockFD, F_GETFL);
    // The existing flags are read first and O_NONBLOCK is added to them, because F_SETFL replaces
    // the whole set of status flags.
    if (flags < 0 || fcntl(mSockFD, F_SETFL, flags | O_NONBLOCK) != 0) {
        QLOG(TLCP, "Error connecting to server: %d", errno);
        return TLCP_FAILED;
    }
    return TLCP_OK;
}

// Creates both listeners under one shared name: abcd1234 gives /tmp/qelm-abcd1234-send.sock and
// /tmp/qelm-abcd1234-recive.sock. Each path is stored only once its listener exists. A failure
// halfway leaves the first listener for cleanup() to remove.
int TLCPSession::initLocalSocket() {
    std::string name;
    // The result is checked even when the source reports success, since setNameSource() can
    // install any function.
    if (nameSource.load()(PIPE_NAME_LENGTH, name) != TLCP_OK || !isPipeName(name)) {
        QLOG(TLCP, "Failed to generate random string");
        return TLCP_FAILED;
    }
    const std::string sendPath = std::string(PIPE_PREFIX) + name + SEND_SUFFIX;
    const std::string receivePath = std::string(PIPE_PREFIX) + name + RECEIVE_SUFFIX;
    if (!createListener(mSendListen, sendPath, "mSendListenFD")) return TLCP_FAILED;
    mSendPipeName = sendPath;
    if (!createListener(mRecvListen, receivePath, "mRecvListenFD")) return TLCP_FAILED;
    mReceivePipeName = receivePath;
    // The counter starts at 0, which is not readable; the write in close() makes it readable and
    // so wakes a poll on it.
    mWakeFD = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (mWakeFD < 0) {
        QLOG(TLCP, "Failed to create the stop signal: %d", errno);
        return TLCP_FAILED;
    }
    QLOG(TLCP, "Initialized local socket successfully, send: %s, recive: %s",
         mSendPipeName.c_str(), mReceivePipeName.c_str());
    return TLCP_OK;
}

int TLCPSession::connect() {
    if (mState == 2) {
        QLOG(TLCP, "Invalid operation, try to create an existed TLCP connection");
        return TLCP_FAILED;
    }
    mState = 1;
    std::string files[5];
    // Declared before the files are read, so the key material is wiped on every way out of
    // connect(), including a partly failed read.
    WipeGuard wipeFiles([&files] {
        for (std::string &file : files) secureWipe(file);
    });
    // No cleanup() here or after the next step: no socket, context or thread has been created yet.
    if (loadSessionFiles(files) != TLCP_OK) {
        QLOG(TLCP, "Failed to read certificate and key files");
        mState = 0;
        return TLCP_FAILED;
    }
    if (!tlcp_client_app_init()) {
        QLOG(TLCP, "Could not find default config file.");
        mState = 0;
        return TLCP_FAILED;
    }
    // The order matters: handshake() runs only if buildContext() succeeded, because it uses the
    // connection created there.
    if (buildContext(files) != TLCP_OK || handshake() != TLCP_OK) {
        cleanup();
        mState = 0;
        return TLCP_FAILED;
    }
    QLOG(TLCP, "TLCP handshake completed");
    if (initLocalSocket() != TLCP_OK) {
        QLOG(TLCP, "Failed to create TLCP forward pipe file");
        cleanup();
        mState = 0;
        return TLCP_FAILED;
    }
    // close() leaves both flags true, so they are cleared before the thread that shares them is
    // started.
    mStopWait = false;
    mStopForward = false;
    // std::thread throws when the system cannot start another thread. The exception is turned into
    // the ordinary failure path, which also removes the sockets just created.
    try {
        mWaitThread = std::thread(&TLCPSession::waitForConnections, this);
    } catch (const std::exception &) {
        QLOG(TLCP, "Failed to start the waiting thread");
        cleanup();
        mState = 0;
        return TLCP_FAILED;
    }
    // Set before mState becomes 2, so getLastActiveTime() cannot report the initial 0 for a
    // connected session.
    updateLastActiveTime();
    mState = 2;
    QLOG(TLCP, "TLCP connection established.");
    return TLCP_OK;
}

// Stops and joins the threads before anything they use is released. In any state other than 2 it
// skips this and only marks the session closed.
int TLCPSession::close() {
    if (mState == 2) {
        // Both flags are set before the wake-up is written, so a thread woken by it already finds
        // them true.
        mStopForward = true;
        mStopWait = true;
        if (mWakeFD >= 0) {
            // An eventfd accepts only 8-byte values, which is why a uint64_t is written.
            const uint64_t one = 1;
            (void)!::write(mWakeFD, &one, sizeof one);
        }
        // The waiting thread is joined first because it starts the forwarding threads; once it has
        // ended, the two thread members no longer change.
        if (mWaitThread.joinable()) {
            mWaitThread.join();
            QLOG(TLCP, "Wait thread joined");
        }
        if (mRecvThread.joinable()) {
            mRecvThread.join();
            QLOG(TLCP, "Receive thread joined");
        }
        if (mSendThread.joinable()) {
            mSendThread.join();
            QLOG(TLCP, "Send thread joined");
        }
        cleanup();
        mState = 0;
    }
    mClosed = true;
    QLOG(TLCP, "TLCP connection %d closed.", static_cast<int>(mId));
    return TLCP_OK;
}

// Releases whatever exists; descriptors already at -1 and null pointers are skipped, so it works
// after a connect() that stopped at any step. No thread may still be using the descriptors, since
// their numbers can be reused once closed.
void TLCPSession::cleanup() {
    // The closing alert needs both the connection and an open socket, so it is sent before either
    // is released, and only if the handshake finished.
    if (mSsl && mSsl->isInitFinished() && mSockFD >= 0) tlcp_client_ssl_shutdown(*mSsl, mSockFD);
    if (mSockFD >= 0) ::shutdown(mSockFD, SHUT_RDWR);
    mSsl.reset();
    mSslCtx.reset();
    if (mSockFD >= 0) {
        ::close(mSockFD);
        mSockFD = -1;
    }
    if (mSendFD >= 0) {
        ::close(mSendFD);
        mSendFD = -1;
    }
    if (mRecvFD >= 0) {
        ::close(mRecvFD);
        mRecvFD = -1;
    }
    closeLocalSocket();
    if (mWakeFD >= 0) {
        ::close(mWakeFD);
        mWakeFD = -1;
    }
}

void TLCPSession::closeLocalSocket() {
    mRecvListen.remove();
    mReceivePipeName.clear();
    mSendListen.remove();
    mSendPipeName.clear();
}
