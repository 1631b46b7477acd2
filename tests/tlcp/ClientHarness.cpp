/*
 * Builds client contexts from a set of options, connects to the local test server and moves data
 * over the finished connection. A test turns a test PKI into options, the options into a context,
 * and gives a connection the descriptor of a Socket. Set-up failures throw std::runtime_error,
 * while failures during I/O come back as return values, so that a test can look at the
 * connection's error state. The echo loop goes through the retry loop when the socket is
 * non-blocking.
 */
#include "ClientHarness.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace tlcptest {

// The options only borrow pointers into pki, which must outlive them.
ClientOptions clientOf(const Pki &pki, uint16_t suite, bool withIdentity) {
    ClientOptions options;
    options.suite = suite;
    options.trustedCa = pki.ca.cert.get();
    if (withIdentity) {
        options.sign = &pki.clientSign;
        options.enc = &pki.clientEnc;
    }
    return options;
}

std::shared_ptr<tlcp::Context> makeContext(const ClientOptions &options) {
    auto ctx = std::make_shared<tlcp::Context>();
    if (!ctx->setCipherSuite(tlcp::suiteName(options.suite)) ||
        (options.trustedCa && !ctx->addTrustedCa(options.trustedCa)))
        throw std::runtime_error("context set-up");
    using Result = tlcp::Context::PairResult;
    // A signing identity requires an encryption identity as well: enc is dereferenced without a
    // check of its own.
    if (options.sign &&
        (ctx->setSignCertKey(options.sign->cert.get(),
                             tlcp::makeEvpKeyOps(options.sign->key.get())) != Result::kInstalled ||
         ctx->setEncCertKey(options.enc->cert.get(), tlcp::makeEvpKeyOps(options.enc->key.get())) !=
             Result::kInstalled))
        throw std::runtime_error("client identity set-up");
    ctx->setHandshakeTimeout(options.timeout);
    return ctx;
}

Socket::Socket(int port) {
    std::string error;
    fd_ = tlcp::tcpConnect("127.0.0.1", std::to_string(port), std::chrono::seconds(5), error);
    if (fd_ < 0) throw std::runtime_error("connect: " + error);
}

Socket::~Socket() {
    if (fd_ >= 0) close(fd_);
}

// Reads the flags first so that the others stay set.
void Socket::setNonBlocking() { fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK); }

// Gives up with -1 after 100000 tries; a poll that times out after a second just leads to another
// try.
int retry(tlcp::Connection &conn, int fd, const std::function<int()> &call) {
    for (int spins = 0; spins < 100000; ++spins) {
        int rc = call();
        int kind = conn.getError(rc);
        if (kind != tlcp::kErrorWantRead && kind != tlcp::kErrorWantWrite) return rc;
        // The direction follows what the connection asked for, not the kind of call.
        pollfd p{fd, static_cast<short>(kind == tlcp::kErrorWantRead ? POLLIN : POLLOUT), 0};
        poll(&p, 1, 1000);
    }
    return -1;
}

std::string echoConcurrently(tlcp::Connection &conn, int fd, const std::string &data,
                             bool nonBlocking) {
    // Writing and reading must overlap: with large data, an echo nobody reads would fill the
    // socket buffers and stall both sides.
    std::thread writer([&] {
        const size_t chunk = 8192;
        for (size_t at = 0; at < data.size(); at += chunk) {
            // The last chunk may be short: 20000 bytes go out as 8192, 8192 and 3616.
            const int n = static_cast<int>(std::min(chunk, data.size() - at));
            auto call = [&] { return conn.write(data.data() + at, n); };
            int rc = nonBlocking ? retry(conn, fd, call) : call();
            if (rc != n) return;
        }
    });
    std::string got;
    std::vector<char> buf(16384);
    while (got.size() < data.size()) {
        auto call = [&] { return conn.read(buf.data(), static_cast<int>(buf.size())); };
        int rc = nonBlocking ? retry(conn, fd, call) : call();
        if (rc <= 0) {
            // Blocking reads may also answer want read after a record with no data.
            if (!nonBlocking && conn.getError(rc) == tlcp::kErrorWantRead) continue;
            // A failed or closed read ends the loop early, so the caller sees the loss as a
            // shorter result.
            break;
        }
        got.append(buf.data(), static_cast<size_t>(rc));
    }
    writer.join();
    return got;
}

}  // namespace tlcptest
