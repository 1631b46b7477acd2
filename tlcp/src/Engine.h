// Inside of a connection: the record layer's two directions, the handshake
// state and the fatal-error path. The read side and the write side have their
// own locks so that a write blocked on a full socket does not stop reads; the
// handshake holds both.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>

#include "ContextData.h"
#include "tlcp/Protocol.h"
#include "tlcp/Record.h"

namespace tlcp {

enum class HsState {
    kStart,
    kServerHello,
    kServerCertificate,
    kServerKeyExchange,
    kCertificateRequestOrDone,
    kServerHelloDone,
    kClientFlight,
    kServerChangeCipherSpec,
    kServerFinished,
    kDone,
};

enum class IoStatus { kOk, kWouldBlock, kEof, kError, kTimeout };
enum class RecordStatus { kRecord, kNeedMore, kFatal };

struct Connection::Impl {
    explicit Impl(std::shared_ptr<const Context> c) : ctx(std::move(c)) {}

    std::shared_ptr<const Context> ctx;
    int fd = -1;

    // Read side, under readMutex.
    std::mutex readMutex;
    Bytes inBuf;
    size_t inPos = 0;
    Bytes appData;
    size_t appPos = 0;
    std::unique_ptr<RecordProtection> readProtection;
    uint64_t readSeq = 0;
    Bytes hsBuf;
    bool eofSeen = false;

    // Write side, under writeMutex.
    std::mutex writeMutex;
    Bytes outBuf;
    size_t outPos = 0;
    int pendingWriteLen = 0;
    std::unique_ptr<RecordProtection> writeProtection;
    uint64_t writeSeq = 0;
    bool closeSent = false;

    // Handshake, under both locks.
    HsState state = HsState::kStart;
    std::chrono::steady_clock::time_point deadline;
    uint16_t suite = 0;
    Bytes clientRandom;
    Bytes serverRandom;
    Bytes transcript;
    SecretBytes masterSecret;
    TrafficKeys serverKeys;
    bool certificateRequested = false;
    X509Ptr peerSign;
    X509Ptr peerEnc;

    std::atomic<bool> finished{false};
    std::atomic<bool> fatal{false};
    std::atomic<bool> closeReceived{false};
    std::atomic<int> reason{0};
    std::atomic<int> alertSent{-1};
    std::atomic<int> alertReceived{-1};
    std::atomic<long> verifyResult{0};

    // Handshake.cpp
    int handshake();
    // Drops whole HelloRequests at the front of hsBuf; a partial one stays for
    // more input. With nothingElse (after the handshake) any other message
    // fails (false, after fail()); otherwise it stays for its handshake step.
    bool skipHelloRequests(bool nothingElse);
    bool processServerHello(const uint8_t *body, size_t len);
    bool processCertificate(const uint8_t *body, size_t len);
    bool processServerKeyExchange(const uint8_t *body, size_t len);
    bool processCertificateRequest(const uint8_t *body, size_t len);
    bool processServerHelloDone(const uint8_t *body, size_t len);
    bool processFinished(const uint8_t *body, size_t len);
    bool buildClientHello();
    bool buildClientFlight();
    bool activateReadProtection(const uint8_t *body, size_t len);
    bool queueHandshake(uint8_t type, const Bytes &body);

    // Connection.cpp
    // Sets the reason, sends the alert (if any) and marks the connection dead.
    // Safe to call with or without the write lock held.
    bool fail(Reason why, int alert);
    // Marks the calling thread as holder of the write lock while it lives.
    struct WriteLockHeld {
        explicit WriteLockHeld(const Impl *impl);
        ~WriteLockHeld();
        const void *previous;
    };
    bool writeLockHeldHere() const;
    void queueRecord(uint8_t type, const uint8_t *data, size_t len);
    bool sealRecord(uint8_t type, const uint8_t *data, size_t len);
    IoStatus flush(bool bounded);
    IoStatus fill(bool bounded);
    RecordStatus nextRecord(uint8_t &type, Bytes &plain, bool &sawProtected);
    bool handleAlert(const Bytes &plain);
    bool timedOut() const;
    int waitMs() const;
};

}  // namespace tlcp
