/*
 * Turns reason codes and alert numbers into fixed English text. Two constant tables hold the
 * pairs, and each lookup function walks its own table from the top and returns the first match. A
 * value with no entry gets a fallback string, so neither function returns null. Nothing here
 * changes at run time, so threads may call in without a lock.
 */
#include "tlcp/Errors.h"

namespace tlcp {

namespace {

struct ReasonEntry {
    Reason reason;
    const char *text;
};

// Nothing ties this table to the Reason enum at compile time. A value added there without a row
// here still builds and then reads as "unknown reason".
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

struct AlertEntry {
    int description;
    const char *name;
};

// Keyed by the number that travels in an alert record. The numbers have gaps, 22 is followed by
// 30, so the table is searched by value and not indexed.
constexpr AlertEntry kAlerts[] = {
    {0, "close_notify"},
    {10, "unexpected_message"},
    {20, "bad_record_mac"},
    {21, "decryption_failed"},
    {22, "record_overflow"},
    {30, "decompression_failure"},
    {40, "handshake_failure"},
    {42, "bad_certificate"},
    {43, "unsupported_certificate"},
    {44, "certificate_revoked"},
    {45, "certificate_expired"},
    {46, "certificate_unknown"},
    {47, "illegal_parameter"},
    {48, "unknown_ca"},
    {49, "access_denied"},
    {50, "decode_error"},
    {51, "decrypt_error"},
    {60, "export_restriction"},
    {70, "protocol_version"},
    {71, "insufficient_security"},
    {80, "internal_error"},
    {90, "user_canceled"},
    {100, "no_renegotiation"},
    {110, "unsupported_extension"},
    {200, "unsupported_site2site"},
    {201, "no_area"},
    {202, "unsupported_areatype"},
    {203, "bad_ibcparam"},
    {204, "unsupported_ibcparam"},
    {205, "identity_need"},
};

}  // namespace

// The result points to a string literal, so it stays valid for the whole program and must not be
// freed. For example 40 gives "handshake_failure", while -1, the start value of alertSent and
// alertReceived, gives "unknown_alert".
const char *alertName(int description) {
    for (const auto &entry : kAlerts) {
        if (entry.description == description) return entry.name;
    }
    return "unknown_alert";
}

const char *reasonText(Reason reason) {
    for (const auto &entry : kReasons) {
        if (entry.reason == reason) return entry.text;
    }
    return "unknown reason";
}

}  // namespace tlcp
