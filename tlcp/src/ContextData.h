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
// trusted CAs (extra holds the rest of the chain it sent) and, once a chain
// holds, whether the certificate was issued for its part in a server's
// handshake; all of them come from parsePeerCertificate. X509_V_OK or the
// error, which the verify callback saw too; unsuitable tells a refusal for
// the certificate's part from a chain that does not hold.
long verifyServerCertificates(const Context::Data &data, X509 *signCert, X509 *encCert,
                              const std::vector<X509Ptr> &extra, bool &unsuitable);
// The alert that answers a certificate verification error.
uint8_t alertForVerifyError(long error);

}  // namespace tlcp
