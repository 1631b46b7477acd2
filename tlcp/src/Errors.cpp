#include "tlcp/Errors.h"

namespace tlcp {

namespace {

struct ReasonEntry {
    Reason reason;
    const char *text;
};

constexpr ReasonEntry kReasons[] = {
    {Reason::kNone, "no error"},
    {Reason::kNotConfigured, "context lacks a cipher suite, trusted CA or key pair"},
    {Reason::kNoSocket, "no socket set"},
    {Reason::kWrongVersion, "wrong protocol version"},
    {Reason::kRecordOverflow, "record length over the limit"},
    {Reason::kBadRecordMac, "record failed its integrity check"},
    {Reason::kUnexpectedMessage, "unexpected message"},
    {Reason::kDecodeError, "malformed message"},
    {Reason::kMessageTooLong, "handshake message over the limit"},
    {Reason::kUnsupportedSuite, "server chose a cipher suite not offered"},
    {Reason::kBadServerKeyExchange, "server key exchange signature does not verify"},
    {Reason::kCertificateVerifyFailed, "server certificate verification failed"},
    {Reason::kBadFinished, "server Finished does not match"},
    {Reason::kPeerAlert, "server sent a fatal alert"},
    {Reason::kKeyOperationFailed, "client key operation failed"},
    {Reason::kCryptoFailure, "cryptographic primitive failed"},
    {Reason::kHandshakeTimeout, "handshake timed out"},
    {Reason::kPeerClosed, "server closed the connection"},
    {Reason::kSocketError, "socket error"},
    {Reason::kSequenceOverflow, "record sequence number exhausted"},
    {Reason::kNotEstablished, "connection is not established"},
    {Reason::kShutDown, "connection was shut down"},
    {Reason::kUnsupportedExtension, "server sent an extension that was not offered"},
    {Reason::kCertificateUnsuitable, "server certificate was not issued for its use"},
};

}  // namespace

const char *reasonText(Reason reason) {
    for (const auto &entry : kReasons) {
        if (entry.reason == reason) return entry.text;
    }
    return "unknown reason";
}

}  // namespace tlcp
