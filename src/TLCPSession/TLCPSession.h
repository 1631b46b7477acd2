// One outgoing TLCP client connection of the daemon, handed to a local program
// as two UNIX-domain sockets: what the program writes into the send socket
// goes to the server, and what the server sends comes out of the receive
// socket. A waiting thread accepts the program's two connections, then one
// thread forwards each way until either side closes or close() is called.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "TLCPSession/LocalSocket.h"
#include "tlcp/Tlcp.h"

// Where the 8 random characters of the socket names come from: 0 and the
// characters, or non-zero. The daemon draws them from its USB key; tests may
// put in their own.
using TlcpNameSource = int (*)(int length, std::string &out);

class TLCPSession {
public:
    static constexpr const char *PIPE_PREFIX = "/tmp/qelm-";
    static constexpr const char *SEND_SUFFIX = "-send.sock";
    static constexpr const char *RECEIVE_SUFFIX = "-recive.sock";
    // The characters drawn for a connection's socket names.
    static constexpr int PIPE_NAME_LENGTH = 8;
    static constexpr size_t FORWARD_CHUNK = 8192;

    TLCPSession(std::string host, int port, int cipherFlag, uint32_t id);
    ~TLCPSession();
    TLCPSession(const TLCPSession &) = delete;
    TLCPSession &operator=(const TLCPSession &) = delete;

    // Handshake with the server and the socket pair: 0 or 3.
    int connect();
    // Stops the threads, closes the connection and removes the sockets; always 0.
    int close();
    // Steady-clock ns at which the connection was established: 0, or 3 when not connected.
    int getLastActiveTime(int64_t *time);

    uint32_t id() const { return mId; }
    const std::string &receivePipeName() const { return mReceivePipeName; }
    const std::string &sendPipeName() const { return mSendPipeName; }
    const std::string &cipherSuite() const { return mCipherSuite; }

    // 62-character alphabet, one character per random byte (byte mod 62).
    static int genRandomString(int length, std::string &out);
    // null restores the USB key.
    static void setNameSource(TlcpNameSource source);
    // Whether name is PIPE_NAME_LENGTH characters of the name alphabet.
    static bool isPipeName(const std::string &name);

private:
    void updateLastActiveTime();
    int loadSessionFiles(std::string files[5]);
    int buildContext(const std::string files[5]);
    int handshake();
    int initLocalSocket();
    void closeLocalSocket();
    void cleanup();

    void waitForConnections();
    void sendThreadFunc();
    void recvThreadFunc();
    // Asks the forwarding threads to stop and wakes them.
    void stopForwarding();
    // 1 when fd is ready for events, 0 after timeoutMs, WAIT_STOP when woken
    // to stop, WAIT_ERROR when the wait itself failed.
    static constexpr int WAIT_STOP = -1;
    static constexpr int WAIT_ERROR = -2;
    int waitReady(int fd, short events, int timeoutMs) const;
    // Writes all of data to the program's receive socket; false on failure or stop.
    bool writeToProgram(const uint8_t *data, size_t length);

    uint32_t mId;
    std::string mReceivePipeName;
    std::string mSendPipeName;
    std::atomic<int> mState{0};  // 0 idle, 1 connecting, 2 connected
    bool mClosed = false;        // close() has run (the destructor need not run it again)
    std::string mHost;
    int mPort;
    std::string mCipherSuite;
    std::thread mRecvThread;
    std::thread mSendThread;
    std::thread mWaitThread;
    std::mutex mMutex;  // guards mLastActiveTime
    int64_t mLastActiveTime = 0;
    std::shared_ptr<tlcp::Context> mSslCtx;
    std::unique_ptr<tlcp::Connection> mSsl;
    int mSockFD = -1;
    LocalSocket mSendListen;
    LocalSocket mRecvListen;
    int mSendFD = -1;
    int mRecvFD = -1;
    int mWakeFD = -1;  // readable once a stop has been asked for
    std::atomic<bool> mStopForward{false};
    std::atomic<bool> mStopWait{false};
};
