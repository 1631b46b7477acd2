// Wire constants of TLCP 1.1 and the limits every length from the network is
// checked against before it is used.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tlcp {

constexpr uint16_t kProtocolVersion = 0x0101;

enum ContentType : uint8_t {
    kChangeCipherSpec = 20,
    kAlert = 21,
    kHandshake = 22,
    kApplicationData = 23,
};

enum HandshakeType : uint8_t {
    kHelloRequest = 0,
    kClientHello = 1,
    kServerHello = 2,
    kCertificate = 11,
    kServerKeyExchange = 12,
    kCertificateRequest = 13,
    kServerHelloDone = 14,
    kCertificateVerify = 15,
    kClientKeyExchange = 16,
    kFinished = 20,
};

enum AlertLevel : uint8_t { kAlertWarning = 1, kAlertFatal = 2 };

enum AlertDescription : uint8_t {
    kAlertCloseNotify = 0,
    kAlertUnexpectedMessage = 10,
    kAlertBadRecordMac = 20,
    kAlertRecordOverflow = 22,
    kAlertHandshakeFailure = 40,
    kAlertBadCertificate = 42,
    kAlertUnsupportedCertificate = 43,
    kAlertCertificateExpired = 45,
    kAlertCertificateUnknown = 46,
    kAlertIllegalParameter = 47,
    kAlertUnknownCa = 48,
    kAlertDecodeError = 50,
    kAlertDecryptError = 51,
    kAlertProtocolVersion = 70,
    kAlertInternalError = 80,
    kAlertUnsupportedExtension = 110,
};

enum CipherSuiteId : uint16_t {
    kEccSm2Sm4CbcSm3 = 0xE013,
    kEccSm2Sm4GcmSm3 = 0xE053,
};

constexpr size_t kRecordHeaderLen = 5;
constexpr size_t kMaxPlaintext = 16384;
// A protected record may grow by at most this much over its plaintext.
constexpr size_t kMaxExpansion = 2048;
constexpr size_t kMaxCiphertext = kMaxPlaintext + kMaxExpansion;
constexpr size_t kHandshakeHeaderLen = 4;

constexpr size_t kRandomLen = 32;
constexpr size_t kMaxSessionIdLen = 32;
constexpr size_t kPreMasterLen = 48;
constexpr size_t kMasterSecretLen = 48;
constexpr size_t kVerifyDataLen = 12;
constexpr size_t kSm3Len = 32;
constexpr size_t kMacKeyLen = 32;
constexpr size_t kSm4KeyLen = 16;
constexpr size_t kSm4BlockLen = 16;
constexpr size_t kGcmFixedIvLen = 4;
constexpr size_t kGcmExplicitNonceLen = 8;
constexpr size_t kGcmTagLen = 16;

// Largest handshake message accepted in each position of the server's flight.
constexpr size_t kMaxServerHelloLen = 2 + kRandomLen + 1 + kMaxSessionIdLen + 2 + 1 + 2 + 1024;
constexpr size_t kMaxCertificateListLen = 100 * 1024;
constexpr size_t kMaxServerKeyExchangeLen = 1024;
// A server may list many CAs it accepts client certificates from (250 names
// come to some 55 KiB): bounded as the certificate list is.
constexpr size_t kMaxCertificateRequestLen = kMaxCertificateListLen;
constexpr size_t kMaxCertificatesInChain = 10;

// Signer ID used with every SM2 signature of the protocol and of its certificates.
constexpr char kSm2Id[] = "1234567812345678";
constexpr size_t kSm2IdLen = 16;

}  // namespace tlcp
