// Parsing of certificates and CRLs and their SM2 signatures, on OpenSSL's
// primitives. Everything here takes untrusted bytes: sizes are bounded before
// decoding, and a failure is an answer (false or null), never a crash.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

using DerBytes = std::vector<uint8_t>;

struct X509Deleter {
    void operator()(X509 *p) const { X509_free(p); }
};
struct X509CrlDeleter {
    void operator()(X509_CRL *p) const { X509_CRL_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using X509CrlPtr = std::unique_ptr<X509_CRL, X509CrlDeleter>;

enum class PemDecode { Ok, CannotOpen, Unreadable };

// The DER form of the first PEM certificate of text, at most maxDer bytes.
// CannotOpen: the text is empty or longer than MAX_CERT_PEM_TEXT.
// Unreadable: no certificate block, a damaged one, or one larger than maxDer.
PemDecode decodeFirstPemCert(const std::string &text, size_t maxDer, DerBytes &der);

// The certificate of a DER buffer that holds exactly one certificate.
X509Ptr parseCertDer(const DerBytes &der);
// The CRL that the buffer begins with (bytes after it are ignored), or null
// for anything else, also for a buffer longer than MAX_CRL_DER.
X509CrlPtr parseCrlDer(const uint8_t *data, size_t size);

// True when the key is an SM2 key.
bool isSm2Key(EVP_PKEY *key);
// True when the certificate is SM2-with-SM3 signed (both algorithm fields),
// carries an SM2 public key and has a serial number.
bool certDetailsOk(X509 *cert);

// The encoded TBS part of a signed object's DER (certificate or CRL), exactly
// as it was signed: the first element of the outer SEQUENCE.
bool signedPart(const uint8_t *der, size_t size, const uint8_t **tbs, size_t *tbsSize);

// Verifies an SM2-with-SM3 signature (DER) over data with the signer ID.
bool verifySm2Signature(EVP_PKEY *key, const uint8_t *data, size_t dataSize,
                        const uint8_t *signature, size_t signatureSize);

// The certificate's signature checked with the CA's key: the issuer name must
// equal the CA's subject name and the SM2 signature must verify.
bool certSignedBy(X509 *cert, const DerBytes &certDer, X509 *ca);
// The same for a CRL; der is the CRL's encoding.
bool crlSignedBy(X509_CRL *crl, const uint8_t *der, size_t size, X509 *ca);

// Length of the serial number's content octets as encoded (0 when missing).
size_t serialContentLength(X509 *cert);
// Seconds since the epoch of an ASN.1 time; false when it is malformed.
bool asn1TimeToEpoch(const ASN1_TIME *time, int64_t &seconds);
// A name is well formed when it has at least one attribute and every value
// is a non-empty string of a directory string type and bounded length.
bool nameWellFormed(const X509_NAME *name);
// The raw bytes of the name's first common name; false when it has none.
bool commonName(const X509_NAME *name, std::string &value);
// The raw bytes of every common name of the name, in the name's order; false
// when it has none or one cannot be read.
bool commonNames(const X509_NAME *name, std::vector<std::string> &values);
