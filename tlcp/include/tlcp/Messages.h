// Parsing of the server's handshake message bodies (without the 4-byte header).
// Every length is checked against what is left; a false answer means decode_error.
#pragma once

#include <cstdint>
#include <vector>

#include "tlcp/Crypto.h"

namespace tlcp {

struct ServerHello {
    uint16_t version = 0;
    Bytes random;
    Bytes sessionId;
    uint16_t suite = 0;
    uint8_t compression = 0;
    size_t extensionCount = 0;  // a well-formed extensions block may follow
};

struct CertificateRequest {
    Bytes types;
    std::vector<Bytes> caNames;
};

bool parseServerHello(const uint8_t *p, size_t len, ServerHello &out);
// The DER certificates of a Certificate message, in order.
bool parseCertificateList(const uint8_t *p, size_t len, std::vector<Bytes> &out);
// The DER signature of an ECC ServerKeyExchange.
bool parseServerKeyExchange(const uint8_t *p, size_t len, Bytes &signature);
bool parseCertificateRequest(const uint8_t *p, size_t len, CertificateRequest &out);

}  // namespace tlcp
