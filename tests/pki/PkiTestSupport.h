// Small OpenSSL owners and SM2 helpers shared by the PKI tests.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace pkitest {

// The deleters have no state, so the owners below need no deleter argument. unique_ptr does not
// call them for a null pointer.
struct BioFree { void operator()(BIO *p) const { BIO_free(p); } };
struct X509Free { void operator()(X509 *p) const { X509_free(p); } };
struct PkeyFree { void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); } };
struct MdCtxFree { void operator()(EVP_MD_CTX *p) const { EVP_MD_CTX_free(p); } };
struct StoreFree { void operator()(X509_STORE *p) const { X509_STORE_free(p); } };
struct StoreCtxFree { void operator()(X509_STORE_CTX *p) const { X509_STORE_CTX_free(p); } };

using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, StoreCtxFree>;
using Bytes = std::vector<unsigned char>;

// The array has 17 bytes with its terminator, and the length of 16 leaves the terminator out.
// Signer and verifier must use the same ID, because it enters the hash that is signed.
inline const char kSm2Id[] = "1234567812345678";
constexpr int kSm2IdLen = 16;

// An unset variable and an empty one both give an empty string, so callers test with empty().
inline std::string env(const char *name) {
    const char *v = std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
}

// Decodes the first PEM certificate of a byte buffer and gives it the SM2
// signer ID, which OpenSSL otherwise leaves empty when checking its signature.
inline X509Ptr pemCert(const Bytes &pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return nullptr;
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (cert) {
        // set0 passes ownership of the string to the certificate, so it must not be freed here.
        ASN1_OCTET_STRING *id = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(id, reinterpret_cast<const unsigned char *>(kSm2Id), kSm2IdLen);
        X509_set0_distinguishing_id(cert.get(), id);
    }
    return cert;
}

// With a null pointer i2d_X509 allocates the buffer itself, which is why OPENSSL_free is needed. A
// failed encoding gives an empty vector.
inline Bytes derOf(X509 *cert) {
    unsigned char *der = nullptr;
    int len = i2d_X509(cert, &der);
    Bytes out;
    if (len > 0) out.assign(der, der + len);
    OPENSSL_free(der);
    return out;
}

// SM2-with-SM3 over `msg` under the signer ID, as the daemon checks it.
inline bool sm2Verify(EVP_PKEY *key, const Bytes &msg, const Bytes &sig) {
    MdCtxPtr md(EVP_MD_CTX_new());
    EVP_PKEY_CTX *pctx = nullptr;
    if (!md || EVP_DigestVerifyInit(md.get(), &pctx, EVP_sm3(), nullptr, key) != 1) return false;
    // The ID has to be set after the init call, which creates pctx, and before any data is hashed,
    // since SM2 hashes it ahead of the message. pctx is owned by md.
    if (EVP_PKEY_CTX_set1_id(pctx, kSm2Id, kSm2IdLen) != 1) return false;
    return EVP_DigestVerify(md.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

inline Bytes sm2Sign(EVP_PKEY *key, const Bytes &msg) {
    MdCtxPtr md(EVP_MD_CTX_new());
    EVP_PKEY_CTX *pctx = nullptr;
    // A DER signature of two 256-bit integers takes at most 2 + 2 x (2 + 33) = 72 bytes, so 80 are
    // enough. len goes in as the capacity and comes back as the real size; failure returns an
    // empty vector.
    Bytes sig(80);
    size_t len = sig.size();
    if (!md || EVP_DigestSignInit(md.get(), &pctx, EVP_sm3(), nullptr, key) != 1 ||
        EVP_PKEY_CTX_set1_id(pctx, kSm2Id, kSm2IdLen) != 1 ||
        EVP_DigestSign(md.get(), sig.data(), &len, msg.data(), msg.size()) != 1)
        return {};
    sig.resize(len);
    return sig;
}

// The buffer has room for the longest digest and is cut to the 32 bytes of SM3. Failure returns an
// empty vector.
inline Bytes sm3(const Bytes &data) {
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sm3(), nullptr) != 1) return {};
    digest.resize(len);
    return digest;
}

}  // namespace pkitest
