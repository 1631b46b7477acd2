// What a Context holds; read by connections, never changed while they run.
#pragma once

#include <chrono>
#include <vector>

#include "tlcp/Tlcp.h"

namespace tlcp {

struct Context::Data {
    uint16_t suite = 0;
    std::vector<X509Ptr> trustedCas;
    X509Ptr signCert;
    X509Ptr encCert;
    std::shared_ptr<KeyOps> signKey;
    std::shared_ptr<KeyOps> encKey;
    std::chrono::milliseconds handshakeTimeout{30000};
    VerifyCallback verifyCallback;
};

// A certificate the server sent, with the protocol's signer ID set; shared
// with other connections, so never to be changed. Null when it does not parse.
X509Ptr parsePeerCertificate(const uint8_t *der, size_t len);
// Checks the server's encryption and then signing certificate against the
// trusted CAs (extra holds the rest of the chain it sent); all of them come
// from parsePeerCertificate. X509_V_OK or the error.
long verifyServerCertificates(const Context::Data &data, X509 *signCert, X509 *encCert,
                              const std::vector<X509Ptr> &extra);
// The alert that answers a certificate verification error.
uint8_t alertForVerifyError(long error);
// Whether the verified certificates were issued for a server's signing and
// encryption: X509_V_OK, or the verification error with the alert to send.
long checkServerCertificateUse(X509 *signCert, X509 *encCert, uint8_t &alert);

}  // namespace tlcp
