// Error kinds (numbered as the daemon's log lines print them) and the reasons
// behind an SSL-kind failure, with their texts in one table.
#pragma once

#include <cstdint>

namespace tlcp {

enum ErrorKind : int {
    kErrorNone = 0,
    kErrorSsl = 1,
    kErrorWantRead = 2,
    kErrorWantWrite = 3,
    kErrorSyscall = 5,
    kErrorZeroReturn = 6,
};

enum class Reason : int {
    kNone = 0,
    kNotConfigured,
    kNoSocket,
    kWrongVersion,
    kRecordOverflow,
    kBadRecordMac,
    kUnexpectedMessage,
    kDecodeError,
    kMessageTooLong,
    kUnsupportedSuite,
    kBadServerKeyExchange,
    kCertificateVerifyFailed,
    kBadFinished,
    kPeerAlert,
    kKeyOperationFailed,
    kCryptoFailure,
    kHandshakeTimeout,
    kPeerClosed,
    kSocketError,
    kSequenceOverflow,
    kNotEstablished,
    kShutDown,
    kUnsupportedExtension,
    kCertificateUnsuitable,
};

// Short English text for a reason; never null.
const char *reasonText(Reason reason);
// The protocol's name of an alert description ("handshake_failure"); never null.
const char *alertName(int description);

}  // namespace tlcp
