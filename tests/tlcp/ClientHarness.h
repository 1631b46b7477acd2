// Client-side helpers for the loopback tests: contexts over a test PKI,
// sockets, and echo loops for blocking and non-blocking connections.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "TestPki.h"
#include "tlcp/KeySchedule.h"
#include "tlcp/Tlcp.h"

namespace tlcptest {

struct ClientOptions {
    uint16_t suite = 0;
    X509 *trustedCa = nullptr;
    const Identity *sign = nullptr;  // client identity, optional
    const Identity *enc = nullptr;
    std::chrono::milliseconds timeout{5000};
};

// A client that trusts the CA of pki, with pki's client pair when withIdentity.
ClientOptions clientOf(const Pki &pki, uint16_t suite, bool withIdentity);
std::shared_ptr<tlcp::Context> makeContext(const ClientOptions &options);

// Owns a TCP socket to the test server on 127.0.0.1.
class Socket {
public:
    explicit Socket(int port);
    ~Socket();
    int fd() const { return fd_; }
    void setNonBlocking();

private:
    int fd_ = -1;
};

// Drives a call that may answer want read/want write on a non-blocking socket.
// Answers the final result; the error kind of the last try stays readable.
int retry(tlcp::Connection &conn, int fd, const std::function<int()> &call);

// Sends data through the connection from one thread while another reads the
// echo; answers what came back.
std::string echoConcurrently(tlcp::Connection &conn, int fd, const std::string &data,
                             bool nonBlocking);

}  // namespace tlcptest
