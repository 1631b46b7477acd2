/*
 * Moves application data over a socket as records and notes, per thread, how each call ended.
 * connect runs the handshake under both mutexes; read and write start it when it has not finished
 * and then hold only their own, so one reader and one writer can work at once. Outgoing records
 * gather in outBuf until flush sends them, while fill appends received bytes to inBuf and
 * nextRecord takes one record at a time from it. The first fatal failure is latched by fail, after
 * which read hands out only data already decrypted and write refuses.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "Engine.h"

namespace tlcp {

namespace {

constexpr size_t kRecvChunk = 64 * 1024;
// Application data sealed before each flush, so one large write does not
// hold its whole ciphertext in memory.
constexpr size_t kSealBatch = 16 * kMaxPlaintext;

// The kind of the last call, per thread, so a reader and a writer on the same
// connection each see their own.
thread_local const void *lastConnection = nullptr;
thread_local int lastKind = kErrorNone;

// Notes the outcome for getError and passes the value through, so one return statement sets both.
// A path of connect, read, write or shutdown that skipped it would leave getError with the kind of
// an earlier call.
int answer(const void *conn, int kind, int value) {
    lastConnection = conn;
    lastKind = kind;
    return value;
}

// A failed fcntl counts as non-blocking: the caller then skips poll and goes straight to send or
// recv, which reports the error.
bool isBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK) == 0;
}

// Waits for the socket within the handshake's time; false on timeout.
bool waitFor(int fd, short events, int ms) {
    pollfd p{fd, events, 0};
    for (;;) {
        int rc = poll(&p, 1, ms);
        // A hang-up or socket error also makes poll return a positive count, so true means the
        // next send or recv will tell, not that data can flow.
        if (rc >= 0) return rc > 0;
        if (errno != EINTR) return true;  // let the I/O call report the error
    }
}

}  // namespace

bool Connection::Impl::timedOut() const { return std::chrono::steady_clock::now() >= deadline; }

int Connection::Impl::waitMs() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A passed deadline gives 0, not a negative number, because poll takes a negative timeout as
    // waiting without end. With 250 ms overdue, count() is -250 and the result is 0.
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The connection whose writeMutex this thread holds, or null. A std::mutex must not be tried again
// by the thread that owns it, so fail looks here first.
thread_local const void *writeLockOwner = nullptr;

// Declare it after the lock on writeMutex, so that it is destroyed before the lock is released.
// Keeping the previous owner lets scopes for different connections nest.
Connection::Impl::WriteLockHeld::WriteLockHeld(const Impl *impl) : previous(writeLockOwner) {
    writeLockOwner = impl;
}
Connection::Impl::WriteLockHeld::~WriteLockHeld() { writeLockOwner = previous; }
bool Connection::Impl::writeLockHeldHere() const { return writeLockOwner == this; }

// Returns false on every path, so callers can write "return fail(...)". A negative alert means
// that none is sent. It may be called with or without writeMutex held: read holds only readMutex,
// while connect, write and shutdown mark their hold through WriteLockHeld.
bool Connection::Impl::fail(Reason why, int alert) {
    if (fatal.exchange(true)) return false;  // the first cause is the one reported
    reason = static_cast<int>(why);
    if (alert < 0) return false;
    std::unique_lock<std::mutex> lock(writeMutex, std::defer_lock);
    // A writer blocked on a full socket holds the lock; the alert is then dropped.
    if (!writeLockHeldHere() && !lock.try_lock()) return false;
    const uint8_t body[2] = {kAlertFatal, static_cast<uint8_t>(alert)};
    // Once write protection is on, the alert must be sealed like any other record; before that it
    // goes out in the clear.
    if (writeProtection) {
        if (!sealRecord(kAlert, body, sizeof body)) return false;
    } else {
        queueRecord(kAlert, body, sizeof body);
    }
    alertSent = alert;
    while (outPos < outBuf.size()) {
        // MSG_DONTWAIT keeps a failing call from blocking even on a blocking socket. Records
        // queued earlier leave first, so the alert never overtakes them or cuts into one that is
        // partly sent.
        ssize_t n = send(fd, outBuf.data() + outPos, outBuf.size() - outPos,
                         MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) break;
        outPos += static_cast<size_t>(n);
    }
    return false;
}

// Appends unprotected records to outBuf and sends nothing itself. Data longer than kMaxPlaintext
// is split over several records.
void Connection::Impl::queueRecord(uint8_t type, const uint8_t *data, size_t len) {
    size_t done = 0;
    // The test comes last so that empty data still yields one record, a header with length 0.
    do {
        const size_t n = std::min(len - done, kMaxPlaintext);
        // The length is stored high byte first: for n = 300 the last two bytes are 0x01 and 0x2c.
        const uint8_t header[kRecordHeaderLen] = {type, kProtocolVersion >> 8,
                                                  kProtocolVersion & 0xff,
                                                  static_cast<uint8_t>(n >> 8),
                                                  static_cast<uint8_t>(n)};
        outBuf.insert(outBuf.end(), header, header + kRecordHeaderLen);
        outBuf.insert(outBuf.end(), data + done, data + done + n);
        done += n;
    } while (done < len);
}

// Needs writeProtection to be set and, unlike queueRecord, does not split, so the caller keeps len
// within kMaxPlaintext. The last sequence number is refused, so the counter can never wrap and use
// a number twice.
bool Connection::Impl::sealRecord(uint8_t type, const uint8_t *data, size_t len) {
    if (writeSeq == UINT64_MAX) return false;
    return writeProtection->seal(type, data, len, writeSeq++, outBuf);
}

// Sends what is left of outBuf. On kWouldBlock or kTimeout outPos keeps its place and a later call
// goes on from there. With bounded set, a blocking socket is polled for no longer than the
// handshake has left.
IoStatus Connection::Impl::flush(bool bounded) {
    const bool wait = bounded && isBlocking(fd);
    while (outPos < outBuf.size()) {
        if (wait && !waitFor(fd, POLLOUT, waitMs())) return IoStatus::kTimeout;
        ssize_t n = send(fd, outBuf.data() + outPos, outBuf.size() - outPos, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return IoStatus::kWouldBlock;
            return IoStatus::kError;
        }
        outPos += static_cast<size_t>(n);
    }
    // Cleared only when every byte is gone; outPos is an offset into this buffer, so the two must
    // be reset together.
    outBuf.clear();
    outPos = 0;
    return IoStatus::kOk;
}

// Appends whatever one recv delivers behind the unread bytes. Dropping the consumed front and
// resizing both move data, so no pointer into inBuf may be kept across a call.
IoStatus Connection::Impl::fill(bool bounded) {
    if (inPos > 0) {
        inBuf.erase(inBuf.begin(), inBuf.begin() + static_cast<long>(inPos));
        inPos = 0;
    }
    if (bounded && isBlocking(fd) && !waitFor(fd, POLLIN, waitMs())) return IoStatus::kTimeout;
    const size_t at = inBuf.size();
    inBuf.resize(at + kRecvChunk);
    for (;;) {
        ssize_t n = recv(fd, inBuf.data() + at, kRecvChunk, 0);
        if (n > 0) {
            // Cuts the buffer back to what arrived: 5 unread bytes and 100 received ones leave a
            // size of 105.
            inBuf.resize(at + static_cast<size_t>(n));
            return IoStatus::kOk;
        }
        if (n < 0 && errno == EINTR) continue;
        // Removes the unused chunk before reporting, or its zero bytes would later be parsed as a
        // record.
        inBuf.resize(at);
        if (n == 0) return IoStatus::kEof;
        return errno == EAGAIN || errno == EWOULDBLOCK ? IoStatus::kWouldBlock : IoStatus::kError;
    }
}

// Takes one whole record from inBuf. kNeedMore consumes nothing, so the caller fills and calls
// again, and the header is parsed afresh. sawProtected tells whether read protection was on for
// this record.
RecordStatus Connection::Impl::nextRecord(uint8_t &type, Bytes &plain, bool &sawProtected) {
    size_t bodyLen = 0;
    const uint8_t *p = inBuf.data() + inPos;
    sawProtected = readProtection != nullptr;
    switch (parseRecordHeader(p, inBuf.size() - inPos, sawProtected, type, bodyLen)) {
    case HeaderStatus::kNeedMore: return RecordStatus::kNeedMore;
    case HeaderStatus::kBadVersion:
        fail(Reason::kWrongVersion, kAlertProtocolVersion);
        return RecordStatus::kFatal;
    case HeaderStatus::kBadType:
        fail(Reason::kUnexpectedMessage, kAlertUnexpectedMessage);
        return RecordStatus::kFatal;
    case HeaderStatus::kTooLong:
        fail(Reason::kRecordOverflow, kAlertRecordOverflow);
        return RecordStatus::kFatal;
    case HeaderStatus::kComplete: break;
    }
    const uint8_t *body = p + kRecordHeaderLen;
    inPos += kRecordHeaderLen + bodyLen;
    if (!readProtection) {
        plain.assign(body, body + bodyLen);
        return RecordStatus::kRecord;
    }
    if (readSeq == UINT64_MAX) {
        fail(Reason::kSequenceOverflow, kAlertInternalError);
        return RecordStatus::kFatal;
    }
    // Each protected record uses up one number in order of arrival, so the count must advance
    // exactly once per record.
    if (!readProtection->open(type, body, bodyLen, readSeq++, plain)) {
        fail(Reason::kBadRecordMac, kAlertBadRecordMac);
        return RecordStatus::kFatal;
    }
    return RecordStatus::kRecord;
}

// An alert must fill its record exactly: one level byte, one description byte. A fatal one ends
// the connection without an alert in reply, even if its description is close_notify. Warnings
// other than close_notify only leave their number in alertReceived.
bool Connection::Impl::handleAlert(const Bytes &plain) {
    if (plain.size() != 2) return fail(Reason::kDecodeError, kAlertDecodeError);
    alertReceived = plain[1];
    if (plain[0] == kAlertFatal) return fail(Reason::kPeerAlert, -1);
    if (plain[1] == kAlertCloseNotify) closeReceived = true;
    return true;
}

Connection::Connection(std::shared_ptr<const Context> context)
    : impl_(new Impl(std::move(context))) {}

Connection::~Connection() = default;

// The socket can be set only until the handshake leaves its start state. Both locks are taken
// because readers and writers use fd.
bool Connection::setFd(int fd) {
    if (fd < 0) return false;
    std::scoped_lock lock(impl_->readMutex, impl_->writeMutex);
    if (impl_->state != HsState::kStart) return false;
    impl_->fd = fd;
    return true;
}

int Connection::connect() {
    // Answered before locking, so a finished connection does not make the caller wait behind a
    // reader blocked in recv with readMutex held.
    if (impl_->finished) return answer(impl_.get(), kErrorNone, 1);
    std::scoped_lock lock(impl_->readMutex, impl_->writeMutex);
    // Lets a fail inside the handshake send its alert under the lock already held here.
    Impl::WriteLockHeld held(impl_.get());
    const int kind = impl_->handshake();
    return answer(impl_.get(), kind, kind == kErrorNone ? 1 : -1);
}

// Returns the number of bytes copied, which may be less than len. A result of 0 with
// kErrorZeroReturn is the peer's close_notify; 0 with kErrorSyscall is a stream that ended without
// one.
int Connection::read(void *buf, int len) {
    Impl &c = *impl_;
    if (!c.finished) {
        int rc = connect();
        if (rc != 1) return rc;
    }
    if (len <= 0) return answer(&c, kErrorNone, 0);
    std::lock_guard<std::mutex> lock(c.readMutex);
    bool processed = false;
    for (;;) {
        // Decrypted data is handed out before any failure or close is reported. A record of 1000
        // bytes read with len 400 gives 400, 400 and 200.
        if (c.appPos < c.appData.size()) {
            const size_t n = std::min(static_cast<size_t>(len), c.appData.size() - c.appPos);
            std::memcpy(buf, c.appData.data() + c.appPos, n);
            c.appPos += n;
            return answer(&c, kErrorNone, static_cast<int>(n));
        }
        if (c.fatal) return answer(&c, kErrorSsl, -1);
        if (c.closeReceived) return answer(&c, kErrorZeroReturn, 0);
        if (c.eofSeen) return answer(&c, kErrorSyscall, 0);
        uint8_t type = 0;
        Bytes plain;
        bool wasProtected = false;
        RecordStatus rs = c.nextRecord(type, plain, wasProtected);
        if (rs == RecordStatus::kFatal) return answer(&c, kErrorSsl, -1);
        if (rs == RecordStatus::kNeedMore) {
            // No auto-retry: once a record has been handled in this call, do
            // not wait for the next one.
            if (processed) return answer(&c, kErrorWantRead, -1);
            switch (c.fill(false)) {
            case IoStatus::kOk: continue;
            case IoStatus::kWouldBlock: return answer(&c, kErrorWantRead, -1);
            case IoStatus::kEof:
                c.eofSeen = true;
                // Keeps an earlier reason if there is one. The continue then reaches the eofSeen
                // test at the top of the loop.
                if (c.reason == 0) c.reason = static_cast<int>(Reason::kPeerClosed);
                continue;
            default: return answer(&c, kErrorSyscall, -1);
            }
        }
        processed = true;
        switch (type) {
        case kApplicationData:
            // Empty records are padding some servers send; they do not end the stream.
            c.appData.swap(plain);
            c.appPos = 0;
            break;
        case kAlert:
            if (!c.handleAlert(plain)) return answer(&c, kErrorSsl, -1);
            break;
        case kHandshake:
            // HelloRequests are let pass; no other message may follow the handshake.
            if (plain.empty()) {
                c.fail(Reason::kUnexpectedMessage, kAlertUnexpectedMessage);
                return answer(&c, kErrorSsl, -1);
            }
            c.hsBuf.insert(c.hsBuf.end(), plain.begin(), plain.end());
            if (!c.skipHelloRequests(true)) return answer(&c, kErrorSsl, -1);
            break;
        default:
            // A stray ChangeCipherSpec.
            c.fail(Reason::kUnexpectedMessage, kAlertUnexpectedMessage);
            return answer(&c, kErrorSsl, -1);
        }
    }
}

// Returns len or -1, never a partial count. After kErrorWantWrite the caller must pass the same
// data and length again, because pendingWriteLen bytes of it are already sealed.
int Connection::write(const void *buf, int len) {
    Impl &c = *impl_;
    if (!c.finished) {
        int rc = connect();
        if (rc != 1) return rc;
    }
    std::lock_guard<std::mutex> lock(c.writeMutex);
    Impl::WriteLockHeld held(&c);
    if (c.fatal) return answer(&c, kErrorSsl, -1);
    if (c.closeSent) {
        // Sets the reason but not fatal, so the peer's remaining data can still be read after
        // shutdown.
        c.reason = static_cast<int>(Reason::kShutDown);
        return answer(&c, kErrorSsl, -1);
    }
    if (len <= 0) return answer(&c, kErrorNone, 0);
    // A retry after "want write" goes on where the last call stopped.
    if (c.pendingWriteLen > len) c.pendingWriteLen = 0;
    const auto *data = static_cast<const uint8_t *>(buf);
    for (;;) {
        // Flushing first empties what an earlier call left and, on later rounds, sends the batch
        // just sealed. A write of 40 full records is sealed as 16, 16 and 8, with a flush after
        // each.
        switch (c.flush(false)) {
        case IoStatus::kOk: break;
        case IoStatus::kWouldBlock: return answer(&c, kErrorWantWrite, -1);
        default:
            c.fail(Reason::kSocketError, -1);
            return answer(&c, kErrorSyscall, -1);
        }
        if (c.pendingWriteLen == len) break;
        size_t batch = 0;
        while (c.pendingWriteLen < len && batch < kSealBatch) {
            const size_t n = std::min(static_cast<size_t>(len - c.pendingWriteLen), kMaxPlaintext);
            if (!c.sealRecord(kApplicationData, data + c.pendingWriteLen, n)) {
                c.fail(Reason::kCryptoFailure, kAlertInternalError);
                return answer(&c, kErrorSsl, -1);
            }
            c.pendingWriteLen += static_cast<int>(n);
            batch += n;
        }
    }
    c.pendingWriteLen = 0;
    return answer(&c, kErrorNone, len);
}

// Returns 1 if the peer's close_notify has already been read, otherwise 0. It does not read the
// socket; only read can process the peer's answer.
int Connection::shutdown() {
    Impl &c = *impl_;
    std::lock_guard<std::mutex> lock(c.writeMutex);
    Impl::WriteLockHeld held(&c);
    if (!c.finished || c.fatal) return answer(&c, kErrorSsl, -1);
    // The alert is sealed once, behind any records still queued. A repeated call after
    // kErrorWantWrite only continues the flush.
    if (!c.closeSent) {
        const uint8_t body[2] = {kAlertWarning, kAlertCloseNotify};
        if (!c.sealRecord(kAlert, body, sizeof body)) return answer(&c, kErrorSsl, -1);
        c.closeSent = true;
        c.alertSent = kAlertCloseNotify;
    }
    switch (c.flush(false)) {
    case IoStatus::kOk: break;
    case IoStatus::kWouldBlock: return answer(&c, kErrorWantWrite, -1);
    default: return answer(&c, kErrorSyscall, -1);
    }
    return answer(&c, kErrorNone, c.closeReceived ? 1 : 0);
}

// Must be called on the thread that made the failing call, before that thread uses another
// connection. If the last call was for another connection, only the sign of ret is left to judge
// by.
int Connection::getError(int ret) const {
    if (lastConnection != impl_.get()) return ret > 0 ? kErrorNone : kErrorSsl;
    return lastKind;
}

bool Connection::isInitFinished() const { return impl_->finished; }
long Connection::verifyResult() const { return impl_->verifyResult; }
Reason Connection::reason() const { return static_cast<Reason>(impl_->reason.load()); }
int Connection::alertSent() const { return impl_->alertSent; }
int Connection::alertReceived() const { return impl_->alertReceived; }

// Counts decrypted bytes only, not records still waiting in inBuf. It takes readMutex and so waits
// while another thread is blocked in read.
size_t Connection::pending() const {
    std::lock_guard<std::mutex> lock(impl_->readMutex);
    return impl_->appData.size() - impl_->appPos;
}

uint16_t Connection::cipherSuite() const { return impl_->suite; }

// Joins the reason with the alerts seen, the received one first; a negative number means no alert
// and adds nothing.
std::string failureText(const Connection &connection) {
    std::string text = reasonText(connection.reason());
    const auto addAlert = [&text](int alert, const char *direction) {
        if (alert < 0) return;
        text += ", alert " + std::to_string(alert) + " " + alertName(alert) + " " + direction;
    };
    addAlert(connection.alertReceived(), "received");
    addAlert(connection.alertSent(), "sent");
    return text;
}
// Both certificate getters lend the pointer without adding a reference; a caller that keeps it
// longer than the connection must take its own.
X509 *Connection::peerSignCert() const { return impl_->peerSign.get(); }
X509 *Connection::peerEncCert() const { return impl_->peerEnc.get(); }

}  // namespace tlcp
