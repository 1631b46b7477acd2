/*
 * Makes SM2 keys, converts them between blobs, the 96-byte file form and library objects, and uses
 * them to test a certificate and to sign a certificate request. A new pair goes from
 * genSM2KeyPair() through keyFileFromBlobs() to createSM2PKey(), which generateCSR() calls itself.
 * verifyKeyCertMatch() joins the signing, certificate and verifying methods into one check.
 * Library objects are held by owning pointers, so an early return frees them; those handed out as
 * raw pointers belong to the caller. Mind the two result styles: the test message methods answer 1
 * for success, the other int methods TLCP_OK.
 */
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "KeyManager/KeyPrimitives.h"
#include "Logger/Logger.h"
#include "TLCPSession/TLCPDependInterface.h"
#include "TLCPSession/TLCPResult.h"
#include "tlcp/Crypto.h"
#include "tlcp/Protocol.h"
#include "util/WipeGuard.h"

namespace {

struct BioFree { void operator()(BIO *p) const { BIO_free(p); } };
struct ReqFree { void operator()(X509_REQ *p) const { X509_REQ_free(p); } };
struct NameFree { void operator()(X509_NAME *p) const { X509_NAME_free(p); } };
// Frees the extensions together with the stack, so whatever addExtension() has pushed must not be
// freed elsewhere.
struct ExtsFree {
    void operator()(STACK_OF(X509_EXTENSION) *p) const {
        sk_X509_EXTENSION_pop_free(p, X509_EXTENSION_free);
    }
};
struct MdCtxFree { void operator()(EVP_MD_CTX *p) const { EVP_MD_CTX_free(p); } };
struct PkeyCtxFree { void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); } };

using BioPtr = std::unique_ptr<BIO, BioFree>;

// The wording has no meaning to the check; signing and verifying just have to use the same bytes
// and length.
const char TEST_MESSAGE[] = "This is a test message for SM2 key verification.";
constexpr size_t TEST_MESSAGE_LENGTH = sizeof TEST_MESSAGE - 1;  // 48, no terminating zero

// A read-only stream over text; null when the text is too long to describe.
BioPtr textStream(const std::string &text) {
    // The library takes the length as an int, and a negative one would make it search for a
    // terminating zero instead.
    if (text.size() > static_cast<size_t>(INT_MAX)) return nullptr;
    // The stream points into text without copying it, so text must outlive the stream.
    return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The 32 significant bytes of a 64-byte blob field (256-bit values stand right-aligned).
const uint8_t *low32(const uint8_t *field64) { return field64 + 32; }

// An empty value counts as success and adds nothing. The library also applies its own size limits:
// a country must have exactly two characters, so "CHN" fails where "CN" passes.
bool addNameEntry(X509_NAME *name, const char *field, const std::string &value,
                  const char *failure) {
    if (value.empty()) return true;
    if (value.size() > static_cast<size_t>(INT_MAX) ||
        X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>(value.data()),
                                   static_cast<int>(value.size()), -1, 0) != 1) {
        QLOG(TLCP, "%s", failure);
        return false;
    }
    return true;
}

// A successful push hands the extension to the list. On failure it still belongs to this function
// and is freed here; freeing null does nothing, so both failures can share one branch.
bool addExtension(STACK_OF(X509_EXTENSION) *list, int nid, const char *value,
                  const char *failure) {
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, nullptr, nid, value);
    if (ext == nullptr || sk_X509_EXTENSION_push(list, ext) <= 0) {
        X509_EXTENSION_free(ext);
        QLOG(TLCP, "%s", failure);
        return false;
    }
    return true;
}

// SM2 with SM3 and the signer ID "1234567812345678"; the ID is also recorded
// in the request so that it verifies as SM2 afterwards.
bool signRequest(X509_REQ *req, EVP_PKEY *key) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
    // The digest context only borrows this key context, so both have their own owner here.
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> pctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!md || !pctx ||
        EVP_PKEY_CTX_set1_id(pctx.get(), tlcp::kSm2Id, static_cast<int>(tlcp::kSm2IdLen)) <= 0)
        return false;
    // The ID must be set and the key context attached before EVP_DigestSignInit(). Otherwise init
    // would make a key context of its own, and the ID, which SM2 hashes ahead of the message,
    // would not be in the signature.
    EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
    if (EVP_DigestSignInit(md.get(), nullptr, EVP_sm3(), nullptr, key) != 1) return false;
    // The result is the signature's size in bytes, so anything below 1 is a failure.
    if (X509_REQ_sign_ctx(req, md.get()) < 1) return false;
    ASN1_OCTET_STRING *id = ASN1_OCTET_STRING_new();
    if (id == nullptr || ASN1_OCTET_STRING_set(id, reinterpret_cast<const unsigned char *>(
                                                       tlcp::kSm2Id),
                                               static_cast<int>(tlcp::kSm2IdLen)) != 1) {
        ASN1_OCTET_STRING_free(id);
        return false;
    }
    // The request takes ownership of id here, so it must not be freed afterwards.
    X509_REQ_set0_distinguishing_id(req, id);
    return true;
}

}  // namespace

// A length of 0 succeeds without asking the generator. After a failure out still has the full
// length, so callers must go by the result and not by the size.
int TLCPDependInterface::genRandomBytes(size_t length, std::vector<uint8_t> &out) {
    out.assign(length, 0);
    if (length == 0) return TLCP_OK;
    if (length > 0xFFFFFFFFu || genValidRandom(static_cast<ULONG>(length), out.data()) != 0) {
        QLOG(TLCP, "Failed to generate random byte");
        return TLCP_FAILED;
    }
    return TLCP_OK;
}

int TLCPDependInterface::genSM2KeyPair(ECCPRIVATEKEYBLOB *privateKey,
                                       ECCPUBLICKEYBLOB *publicKey) {
    // The 256 is the key length in bits, so each number fits the 32 bytes that keyFileFromBlobs()
    // takes from a field.
    if (genExtEccKeyPair(256, privateKey, publicKey) != 0) {
        QLOG(TLCP, "Failed to generate ECC key pair");
        return TLCP_FAILED;
    }
    return TLCP_OK;
}

std::string TLCPDependInterface::keyFileFromBlobs(const ECCPRIVATEKEYBLOB &privateKey,
                                                  const ECCPUBLICKEYBLOB &publicKey) {
    // The three parts start at 0, 32 and 64 and fill the 96 bytes exactly; createSM2PKey() cuts at
    // the same offsets, so both must change together. The result contains the private key, and
    // wiping it is left to the caller.
    std::string file(TLCP_KEY_FILE_SIZE, '\0');
    std::memcpy(&file[0], low32(privateKey.PrivateKey), 32);
    std::memcpy(&file[32], low32(publicKey.XCoordinate), 32);
    std::memcpy(&file[64], low32(publicKey.YCoordinate), 32);
    return file;
}

EVP_PKEY *TLCPDependInterface::createSM2PKey(const std::string &keyFile) {
    // The offsets below read 96 bytes without further checks, so another length stops here, with
    // no log line of its own.
    if (keyFile.size() != TLCP_KEY_FILE_SIZE) return nullptr;
    const auto *raw = reinterpret_cast<const uint8_t *>(keyFile.data());
    tlcp::RawKeyStep failed = tlcp::RawKeyStep::kNone;
    tlcp::PkeyPtr key = tlcp::sm2KeyFromRaw(raw, raw + 32, raw + 64, &failed);
    if (key) return key.release();
    // The failed step serves only to choose the log text; the caller gets null in each case.
    switch (failed) {
    case tlcp::RawKeyStep::kCurveGroup: QLOG(TLCP, "Failed to create SM2 curve group"); break;
    case tlcp::RawKeyStep::kKeyParameters:
        QLOG(TLCP, "Failed to create or configure EC_KEY");
        break;
    case tlcp::RawKeyStep::kPrivateKey: QLOG(TLCP, "Failed to set private key"); break;
    case tlcp::RawKeyStep::kPointCoordinates:
        QLOG(TLCP, "Failed to set public key coordinates");
        break;
    case tlcp::RawKeyStep::kPublicKey: QLOG(TLCP, "Failed to set public key to EC_KEY"); break;
    case tlcp::RawKeyStep::kKeyObject: QLOG(TLCP, "Failed to allocate EVP_PKEY"); break;
    case tlcp::RawKeyStep::kNone:
    case tlcp::RawKeyStep::kKeyImport:
        QLOG(TLCP, "Failed to assign EC_KEY to EVP_PKEY");
        break;
    }
    return nullptr;
}

// The caller owns the certificate and releases it with X509_free().
X509 *TLCPDependInterface::loadCertificate(const std::string &pem) {
    BioPtr bio = textStream(pem);
    if (!bio) {
        QLOG(TLCP, "Failed to create BIO");
        return nullptr;
    }
    X509 *cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (cert == nullptr) QLOG(TLCP, "Failed to load certificate");
    return cert;
}

EVP_PKEY *TLCPDependInterface::getCertPublicKey(const std::string &pem) {
    BioPtr bio = textStream(pem);
    if (!bio) {
        QLOG(TLCP, "Error creating BIO from certificate string");
        return nullptr;
    }
    tlcp::X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) {
        QLOG(TLCP, "Error loading certificate");
        return nullptr;
    }
    // This takes a reference of its own, so the key stays valid when cert is freed on return. The
    // caller releases it with EVP_PKEY_free().
    EVP_PKEY *key = X509_get_pubkey(cert.get());
    if (key == nullptr) QLOG(TLCP, "Error extracting public key from certificate");
    return key;
}

int TLCPDependInterface::signTestMessage(EVP_PKEY *key, const uint8_t *data, size_t length,
                                         std::vector<uint8_t> &signature) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
    if (!md) {
        QLOG(TLCP, "Error creating MD context");
        return 0;
    }
    if (key == nullptr || EVP_DigestSignInit(md.get(), nullptr, EVP_sm3(), nullptr, key) != 1) {
        QLOG(TLCP, "Error initializing signature");
        return 0;
    }
    if (EVP_DigestSignUpdate(md.get(), data, length) != 1) {
        QLOG(TLCP, "Error updating signature");
        return 0;
    }
    // The first final call, with a null buffer, only asks for the largest possible size; the
    // second one signs and sets size to the bytes used.
    size_t size = 0;
    if (EVP_DigestSignFinal(md.get(), nullptr, &size) != 1) {
        QLOG(TLCP, "Error finalizing signature size");
        return 0;
    }
    // Running out of memory becomes the ordinary result 0, so this allocation does not throw at
    // the caller.
    try {
        signature.assign(size, 0);
    } catch (const std::bad_alloc &) {
        QLOG(TLCP, "Error allocating memory for signature");
        return 0;
    }
    if (EVP_DigestSignFinal(md.get(), signature.data(), &size) != 1) {
        QLOG(TLCP, "Error finalizing signature");
        signature.clear();
        return 0;
    }
    // The DER length varies with the two numbers inside: of 72 bytes reserved, a signature whose
    // numbers are 32 bytes long with clear top bits uses 70. Without the cut, trailing zeros would
    // be passed on to the verifier.
    signature.resize(size);
    return 1;
}

int TLCPDependInterface::verifyTestMessage(EVP_PKEY *publicKey, const uint8_t *data,
                                           size_t length, const std::vector<uint8_t> &signature) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
    if (!md) {
        QLOG(TLCP, "Error creating MD context");
        return 0;
    }
    if (publicKey == nullptr ||
        EVP_DigestVerifyInit(md.get(), nullptr, EVP_sm3(), nullptr, publicKey) != 1) {
        QLOG(TLCP, "Error initializing verification");
        return 0;
    }
    if (EVP_DigestVerifyUpdate(md.get(), data, length) != 1) {
        QLOG(TLCP, "Error updating verification");
        return 0;
    }
    // Only 1 means a match. A wrong signature gives 0 and a malformed one may give a negative
    // value, so testing for nonzero would accept errors.
    if (EVP_DigestVerifyFinal(md.get(), signature.data(), signature.size()) == 1) {
        QLOG(TLCP, "Signature verification successful: Keys match.");
        return 1;
    }
    QLOG(TLCP, "Signature verification failed: Keys do not match.");
    return 0;
}

// Signs a fixed text with key and verifies it with the certificate's public key, which works only
// if the two belong together. SM2 also hashes the signer's public key into the digest, so the
// public half stored in key must agree too. Dates and issuer of the certificate are not looked at.
// The key is borrowed and stays with the caller.
int TLCPDependInterface::verifyKeyCertMatch(EVP_PKEY *key, const std::string &certPem) {
    const auto *message = reinterpret_cast<const uint8_t *>(TEST_MESSAGE);
    std::vector<uint8_t> signature;
    if (signTestMessage(key, message, TEST_MESSAGE_LENGTH, signature) != 1) {
        QLOG(TLCP, "Failed to sign data with private key");
        return TLCP_FAILED;
    }
    tlcp::PkeyPtr publicKey(getCertPublicKey(certPem));
    if (!publicKey) {
        QLOG(TLCP, "Failed to extract public key from certificate");
        return TLCP_FAILED;
    }
    if (verifyTestMessage(publicKey.get(), message, TEST_MESSAGE_LENGTH, signature) != 1) {
        QLOG(TLCP, "Failed to verify signature with public key");
        return TLCP_FAILED;
    }
    return TLCP_OK;
}

// Fills the request with key, subject and extensions, signs it and copies out the PEM text. The
// buffer must have room for length bytes. Both buffer and length stay unchanged on failure.
int TLCPDependInterface::generateCSR(const std::string &keyFile, const TLCPCertSubject &subject,
                                     size_t &length, char *buffer) {
    tlcp::PkeyPtr key(createSM2PKey(keyFile));
    if (!key) {
        QLOG(TLCP, "Failed to generate EVP_PKEY");
        return TLCP_FAILED;
    }
    std::unique_ptr<X509_REQ, ReqFree> req(X509_REQ_new());
    if (!req) {
        QLOG(TLCP, "Failed to create X509_REQ");
        return TLCP_FAILED;
    }
    if (X509_REQ_set_pubkey(req.get(), key.get()) != 1) {
        QLOG(TLCP, "Error setting public key");
        return TLCP_FAILED;
    }
    std::unique_ptr<X509_NAME, NameFree> name(X509_NAME_new());
    if (!name) {
        QLOG(TLCP, "Error creating X509_NAME");
        return TLCP_FAILED;
    }
    // Each entry is appended at the end, so the order of these calls is the order in the subject.
    if (!addNameEntry(name.get(), "CN", subject.mCommonName, "Error adding CN") ||
        !addNameEntry(name.get(), "C", subject.mCountry, "Error adding C") ||
        !addNameEntry(name.get(), "L", subject.mLocality, "Error adding L") ||
        !addNameEntry(name.get(), "O", subject.mOrganization, "Error adding O") ||
        !addNameEntry(name.get(), "OU", subject.mOrganizationUnit, "Error adding OU") ||
        !addNameEntry(name.get(), "ST", subject.mStateName, "Error adding ST"))
        return TLCP_FAILED;
    // The request keeps a copy of the name, so the name is still freed here.
    if (X509_REQ_set_subject_name(req.get(), name.get()) != 1) {
        QLOG(TLCP, "Error setting subject name");
        return TLCP_FAILED;
    }
    std::unique_ptr<STACK_OF(X509_EXTENSION), ExtsFree> exts(sk_X509_EXTENSION_new_null());
    if (!exts) {
        QLOG(TLCP, "Error creating extensions stack");
        return TLCP_FAILED;
    }
    if (!addExtension(exts.get(), NID_basic_constraints, "CA:FALSE",
                      "Error creating Basic Constraints extension") ||
        !addExtension(exts.get(), NID_key_usage,
                      "digitalSignature,nonRepudiation,keyEncipherment",
                      "Error creating Key Usage extension"))
        return TLCP_FAILED;
    // The list is encoded into the request, which does not take it over.
    if (X509_REQ_add_extensions(req.get(), exts.get()) != 1) {
        QLOG(TLCP, "Error adding extensions to CSR");
        return TLCP_FAILED;
    }
    // The signature covers the key, subject and extensions, so it comes after all of them; a later
    // change to any would make it invalid.
    if (!signRequest(req.get(), key.get())) {
        QLOG(TLCP, "Error signing CSR");
        return TLCP_FAILED;
    }
    BioPtr out(BIO_new(BIO_s_mem()));
    if (!out) {
        QLOG(TLCP, "Error creating BIO");
        return TLCP_FAILED;
    }
    if (PEM_write_bio_X509_REQ(out.get(), req.get()) != 1) {
        QLOG(TLCP, "Error writing CSR to BIO");
        return TLCP_FAILED;
    }
    char *text = nullptr;
    // The text pointer leads into the stream's own memory, so out must live until the copy below
    // is done.
    const long n = BIO_get_mem_data(out.get(), &text);
    // A text that fills the buffer exactly is accepted: with a capacity of 2048, 2048 bytes pass
    // and 2049 fail.
    if (n < 1 || static_cast<size_t>(n) > length || text == nullptr) {
        QLOG(TLCP, "Certificate request file length exception");
        return TLCP_FAILED;
    }
    std::memcpy(buffer, text, static_cast<size_t>(n));
    // No terminating zero is written, so callers must use this length. It replaces the capacity,
    // which has to be set again before another call with the same variable.
    length = static_cast<size_t>(n);
    return TLCP_OK;
}
