// What one local process can hold of the server: a connection that never
// sends the HTTP/2 preface is closed after the silence deadline (given short
// here); one that spoke stays open while it carries no call, as with gRPC's
// own listener.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "server/RpcServer.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int connectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads (and drops) what the server sends until it closes the connection or
// `within` passes; the time it took, or -1 ms when it stayed open.
std::chrono::milliseconds closedWithin(int fd, std::chrono::milliseconds within) {
    const auto start = Clock::now();
    const auto deadline = start + within;
    char buffer[4096];
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        }
    }
    return -1ms;
}

TEST(ConnectionLimits, SilentConnectionsAreClosedAndIdleOnesKept) {
    RpcLimits limits;
    limits.silenceDeadline = 500ms;
    std::unique_ptr<RpcServer> server = RpcServer::start("127.0.0.1:0", limits);
    ASSERT_NE(server, nullptr);
    static const char PREFACE[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    static const unsigned char EMPTY_SETTINGS[] = {0, 0, 0, 4, 0, 0, 0, 0, 0};

    struct Case {
        const char *what;
        bool sendsPreface;
        std::chrono::milliseconds notBefore;  // -1: never closed
        std::chrono::milliseconds by;
    } cases[] = {
        {"never sends the preface", false, 300ms, 5s},
        {"sends the preface, then carries no call", true, -1ms, 3s},
    };
    for (const Case &c : cases) {
        const int fd = connectTo(server->port());
        ASSERT_GE(fd, 0) << c.what;
        if (c.sendsPreface) {
            ASSERT_EQ(send(fd, PREFACE, sizeof PREFACE - 1, MSG_NOSIGNAL),
                      static_cast<ssize_t>(sizeof PREFACE - 1));
            ASSERT_EQ(send(fd, EMPTY_SETTINGS, sizeof EMPTY_SETTINGS, MSG_NOSIGNAL),
                      static_cast<ssize_t>(sizeof EMPTY_SETTINGS));
        }
        const std::chrono::milliseconds took = closedWithin(fd, c.by);
        close(fd);
        if (c.notBefore == -1ms) {
            EXPECT_EQ(took, -1ms) << c.what << ": closed after " << took.count() << " ms";
            continue;
        }
        EXPECT_NE(took, -1ms) << c.what << ": still open after " << c.by.count() << " ms";
        EXPECT_GE(took, c.notBefore) << c.what << ": closed too early";
    }
}

}  // namespace
