// The three threads of a connection: the wait for the program's two
// connections, then program -> server and server -> program. Every wait is a
// poll that also watches the stop signal, so close() never waits on a silent
// program or server.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "Logger/Logger.h"
#include "TLCPSession/TLCPSession.h"

namespace {

// Wake-up interval of an idle thread that has nothing to wait for but the stop signal.
constexpr int IDLE_WAIT_MS = 1500;
constexpr int ACCEPT_WAIT_MS = 100;

int acceptProgram(int listenFd) {
    for (;;) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

}  // namespace

int TLCPSession::waitReady(int fd, short events, int timeoutMs) const {
    pollfd fds[2] = {{mWakeFD, POLLIN, 0}, {fd, events, 0}};
    for (;;) {
        if (mStopForward) return WAIT_STOP;
        const int rc = ::poll(fds, 2, timeoutMs);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return WAIT_ERROR;
        if (fds[0].revents != 0) return WAIT_STOP;
        // Errors and hang-ups count as ready: the next call reports them.
        return fds[1].revents != 0 ? 1 : 0;
    }
}

void TLCPSession::stopForwarding() {
    mStopForward = true;
    if (mWakeFD >= 0) {
        const uint64_t one = 1;
        (void)!::write(mWakeFD, &one, sizeof one);
    }
}

void TLCPSession::waitForConnections() {
    QLOG(TLCP, "Waiting for clients to connect to sockets...");
    while (!mStopWait) {
        pollfd fds[3] = {{mWakeFD, POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
        if (mSendFD < 0) fds[1].fd = mSendListen.fd();
        if (mRecvFD < 0) fds[2].fd = mRecvListen.fd();
        const int rc = ::poll(fds, 3, ACCEPT_WAIT_MS);
        if (rc < 0 && errno != EINTR) break;
        if (fds[0].revents != 0) break;
        if (mSendFD < 0 && fds[1].revents != 0) {
            mSendFD = acceptProgram(mSendListen.fd());
            if (mSendFD >= 0) QLOG(TLCP, "Send socket connected");
        }
        if (mRecvFD < 0 && fds[2].revents != 0) {
            mRecvFD = acceptProgram(mRecvListen.fd());
            if (mRecvFD >= 0) QLOG(TLCP, "Recv socket connected");
        }
        if (mSendFD >= 0 && mRecvFD >= 0) {
            QLOG(TLCP, "Both Send and Recv sockets connected, starting threads...");
            try {
                mRecvThread = std::thread(&TLCPSession::recvThreadFunc, this);
                mSendThread = std::thread(&TLCPSession::sendThreadFunc, this);
            } catch (const std::exception &) {
                QLOG(TLCP, "Failed to start the forwarding threads");
                stopForwarding();
            }
            break;
        }
    }
    QLOG(TLCP, "waitForConnections thread exiting");
}

void TLCPSession::sendThreadFunc() {
    uint8_t buffer[FORWARD_CHUNK];
    while (!mStopForward) {
        const int ready = waitReady(mSendFD, POLLIN, IDLE_WAIT_MS);
        if (ready < 0) break;
        if (ready == 0) continue;
        const ssize_t n = ::read(mSendFD, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            QLOG(TLCP, "Read from Send socket failed");
            break;
        }
        if (n == 0) {
            QLOG(TLCP, "Send socket closed by peer");
            break;
        }
        // write() sends all of it or fails; after "want write" it is called
        // again with the same bytes and goes on where it stopped.
        bool sent = false;
        while (!sent && !mStopForward) {
            const int rc = mSsl->write(buffer, static_cast<int>(n));
            if (rc > 0) {
                sent = true;
                break;
            }
            const int kind = mSsl->getError(rc);
            if (kind == tlcp::kErrorWantWrite || kind == tlcp::kErrorWantRead) {
                const short events = kind == tlcp::kErrorWantWrite ? POLLOUT : POLLIN;
                if (waitReady(mSockFD, events, IDLE_WAIT_MS) < 0) break;
                continue;
            }
            QLOG(TLCP, "sendThreadFunc SSL_write error: %d", kind);
            if (kind == tlcp::kErrorSsl)
                QLOG(TLCP, "TLCP connection %d: %s", static_cast<int>(mId),
                     tlcp::failureText(*mSsl).c_str());
            stopForwarding();
            break;
        }
        if (!sent) break;
    }
    QLOG(TLCP, "sendThreadFunc thread exiting");
}

bool TLCPSession::writeToProgram(const uint8_t *data, size_t length) {
    size_t done = 0;
    while (done < length) {
        if (mStopForward) return false;
        const ssize_t n = ::send(mRecvFD, data + done, length - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EINTR)) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (waitReady(mRecvFD, POLLOUT, IDLE_WAIT_MS) < 0) return false;
            continue;
        }
        if (n < 0) QLOG(TLCP, "Write to Recv socket failed");
        stopForwarding();
        return false;
    }
    return true;
}

void TLCPSession::recvThreadFunc() {
    uint8_t buffer[FORWARD_CHUNK];
    // Reading comes before waiting: records that arrived with the end of the
    // handshake are already inside the connection and make the socket quiet.
    while (!mStopForward) {
        const int rc = mSsl->read(buffer, static_cast<int>(sizeof buffer));
        if (rc > 0) {
            if (!writeToProgram(buffer, static_cast<size_t>(rc))) break;
            continue;
        }
        const int kind = mSsl->getError(rc);
        if (kind == tlcp::kErrorWantRead || kind == tlcp::kErrorWantWrite) {
            const short events = kind == tlcp::kErrorWantRead ? POLLIN : POLLOUT;
            const int ready = waitReady(mSockFD, events, IDLE_WAIT_MS);
            if (ready == WAIT_ERROR) QLOG(TLCP, "Select error in recvThreadFunc");
            if (ready < 0) break;
            continue;
        }
        QLOG(TLCP, "recvThreadFunc SSL_read error: %d", kind);
        if (kind == tlcp::kErrorSsl)
            QLOG(TLCP, "TLCP connection %d: %s", static_cast<int>(mId),
                 tlcp::failureText(*mSsl).c_str());
        if (kind != tlcp::kErrorZeroReturn) stopForwarding();
        break;
    }
    // The program sees the end of what the server sent.
    ::shutdown(mRecvFD, SHUT_WR);
    QLOG(TLCP, "recvThreadFunc thread exiting");
}
