/*
 * Turns PEM and DER input into OpenSSL objects and answers narrow questions about them: algorithm,
 * key type, names, times, serial length and signatures. Parsing is strict for certificates, and
 * the signature checks work on the bytes as received: signedPart locates the signed range in the
 * DER, and verifySm2Signature checks it with the SM2 signer ID. Objects are therefore passed
 * together with the DER they were parsed from, and the two must belong together. Failures are
 * reported by return value, and the error queue is cleared after OpenSSL calls that may fill it,
 * so stale entries do not mislead later callers on the same thread.
 */
#include "cert/CertParse.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstring>
#include <ctime>

#include "cert/CertLimits.h"

namespace {

// These deleters let unique_ptr release the OpenSSL handles on early returns as well.
struct BioDeleter {
    void operator()(BIO *p) const { BIO_free(p); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX *p) const { EVP_MD_CTX_free(p); }
};
struct PkeyCtxDeleter {
    void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); }
};

// Compares the algorithm identifier only and ignores its parameters. oid points into alg and must
// not be freed.
bool isSm2WithSm3(const X509_ALGOR *alg) {
    if (alg == nullptr) return false;
    const ASN1_OBJECT *oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, alg);
    return oid != nullptr && OBJ_obj2nid(oid) == NID_SM2_with_SM3;
}

}  // namespace

// der is non-empty only when the result is Ok. Empty or overlong text gives CannotOpen; text
// without a usable certificate gives Unreadable.
PemDecode decodeFirstPemCert(const std::string &text, size_t maxDer, DerBytes &der) {
    der.clear();
    if (text.empty() || text.size() > MAX_CERT_PEM_TEXT) return PemDecode::CannotOpen;
    // The BIO reads text in place without copying it, so text must outlive it. The length fits an
    // int because of the bound tested above.
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) return PemDecode::CannotOpen;
    // The first block labelled as a certificate. Its whole content is the
    // certificate: a block larger than maxDer, or one with bytes after the
    // certificate, is refused rather than cut.
    for (;;) {
        char *name = nullptr;
        char *header = nullptr;
        unsigned char *data = nullptr;
        long length = 0;
        // Running out of blocks also ends here, so text that holds only other kinds of block is
        // Unreadable.
        if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
            ERR_clear_error();
            return PemDecode::Unreadable;
        }
        // The label must match exactly; a key block, for example, is freed and skipped, and the
        // search goes on.
        const bool isCertificate = std::strcmp(name, PEM_STRING_X509) == 0;
        // An oversized block leaves der empty, which the test after the frees turns into
        // Unreadable. With maxDer 1024, a block of 1025 bytes is refused even if a smaller
        // certificate follows it.
        if (isCertificate && length > 0 && static_cast<size_t>(length) <= maxDer) {
            der.assign(data, data + length);
        }
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
        if (!isCertificate) continue;
        if (der.empty() || !parseCertDer(der)) {
            der.clear();
            return PemDecode::Unreadable;
        }
        return PemDecode::Ok;
    }
}

// Gives null for empty, oversized or malformed input. The bound is MAX_CERT_DER for CA
// certificates too; their smaller limit is applied by decodeFirstPemCert through maxDer.
X509Ptr parseCertDer(const DerBytes &der) {
    if (der.empty() || der.size() > MAX_CERT_DER) return nullptr;
    const unsigned char *p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    ERR_clear_error();
    // d2i_X509 moves p past what it consumed, so any other position than the end means trailing
    // bytes.
    if (cert && p != der.data() + der.size()) return nullptr;
    return cert;
}

// Unlike parseCertDer, this accepts bytes after the object. A CRL whose encoding runs past
// MAX_CRL_DER is cut at the limit and so fails to parse.
X509CrlPtr parseCrlDer(const uint8_t *data, size_t size) {
    if (data == nullptr || size == 0) return nullptr;
    // Only the first object counts; the bound applies to what is looked at.
    long limit = static_cast<long>(size > MAX_CRL_DER ? MAX_CRL_DER : size);
    const unsigned char *p = data;
    X509CrlPtr crl(d2i_X509_CRL(nullptr, &p, limit));
    ERR_clear_error();
    return crl;
}

// OpenSSL may present an SM2 key under its own type or as an EC key on the SM2 curve, so both
// forms are accepted. An EC key on another curve, or one without a named group, is refused.
bool isSm2Key(EVP_PKEY *key) {
    if (key == nullptr) return false;
    if (EVP_PKEY_is_a(key, "SM2")) return true;
    if (!EVP_PKEY_is_a(key, "EC")) return false;
    char group[64] = {};
    size_t length = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                       &length) != 1) {
        ERR_clear_error();
        return false;
    }
    return std::strcmp(group, "SM2") == 0;
}

bool certDetailsOk(X509 *cert) {
    if (cert == nullptr) return false;
    const ASN1_BIT_STRING *signature = nullptr;
    const X509_ALGOR *outer = nullptr;
    X509_get0_signature(&signature, &outer, cert);
    const X509_ALGOR *inner = X509_get0_tbs_sigalg(cert);
    // The outer algorithm lies outside the signed bytes, while the inner one is covered by the
    // signature. Requiring them to be identical, parameters included, keeps the unsigned copy from
    // saying something else.
    if (!isSm2WithSm3(outer) || !isSm2WithSm3(inner) || X509_ALGOR_cmp(outer, inner) != 0) {
        return false;
    }
    if (signature == nullptr || signature->length <= 0) return false;
    // The key is borrowed from the certificate and must not be freed. It is null when the key
    // cannot be decoded, which isSm2Key then refuses.
    EVP_PKEY *key = X509_get0_pubkey(cert);
    ERR_clear_error();
    if (!isSm2Key(key)) return false;
    if (X509_get_issuer_name(cert) == nullptr || X509_get_subject_name(cert) == nullptr) return false;
    // Extensions that contradict each other or repeat make the certificate invalid.
    if (X509_get_extension_flags(cert) & EXFLAG_INVALID) return false;
    return true;
}

// Finds the first element of the outer SEQUENCE, header included, because the signature covers the
// header too. If the outer header takes 4 bytes and the inner one 3 with a content length of 192,
// tbs is der + 4 and tbsSize is 195. The result points into der and lives no longer than it. Bytes
// after the outer object are ignored.
bool signedPart(const uint8_t *der, size_t size, const uint8_t **tbs, size_t *tbsSize) {
    if (der == nullptr || size == 0 || size > static_cast<size_t>(LONG_MAX)) return false;
    const unsigned char *p = der;
    long length = 0;
    int tag = 0, cls = 0;
    int rv = ASN1_get_object(&p, &length, &tag, &cls, static_cast<long>(size));
    // 0x80: error; 0x21: indefinite length, which DER does not allow.
    if ((rv & 0x80) || rv != V_ASN1_CONSTRUCTED || tag != V_ASN1_SEQUENCE || cls != 0) {
        ERR_clear_error();
        return false;
    }
    const unsigned char *start = p;
    long remaining = static_cast<long>(size - static_cast<size_t>(p - der));
    if (length > remaining) return false;
    // The outer content length is the limit here, so the inner element cannot reach beyond its
    // parent. Afterwards p stands behind the inner header, which makes p - start the header size.
    rv = ASN1_get_object(&p, &length, &tag, &cls, length);
    if ((rv & 0x80) || rv != V_ASN1_CONSTRUCTED || tag != V_ASN1_SEQUENCE || cls != 0) {
        ERR_clear_error();
        return false;
    }
    *tbs = start;
    *tbsSize = static_cast<size_t>(p - start) + static_cast<size_t>(length);
    return true;
}

// Takes the raw message and not a digest, since SM2 hashes the signer ID and the public key in
// ahead of the data.
bool verifySm2Signature(EVP_PKEY *key, const uint8_t *data, size_t dataSize,
                        const uint8_t *signature, size_t signatureSize) {
    if (!isSm2Key(key) || data == nullptr || signature == nullptr || signatureSize == 0) return false;
    // The digest context borrows the key context (it does not free it), so
    // the key context is declared first and outlives it.
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> pctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> md(EVP_MD_CTX_new());
    bool ok = md && pctx &&
              EVP_PKEY_CTX_set1_id(pctx.get(), SM2_SIGNER_ID, SM2_SIGNER_ID_LENGTH) > 0;
    if (ok) {
        // The key context must be attached before the init call; otherwise the digest context
        // would create its own, without the signer ID set above.
        EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
        // Only 1 means verified. OpenSSL can also return negative values for errors, so a plain
        // truth test would take those for success.
        ok = EVP_DigestVerifyInit(md.get(), nullptr, EVP_sm3(), nullptr, key) == 1 &&
             EVP_DigestVerify(md.get(), signature, signatureSize, data, dataSize) == 1;
    }
    ERR_clear_error();
    return ok;
}

// The issuer name must equal the CA's subject before the costlier signature check runs. The CA's
// own validity and extensions are not examined here. certDer must be the encoding cert was parsed
// from.
bool certSignedBy(X509 *cert, const DerBytes &certDer, X509 *ca) {
    if (cert == nullptr || ca == nullptr) return false;
    if (X509_NAME_cmp(X509_get_issuer_name(cert), X509_get_subject_name(ca)) != 0) return false;
    const ASN1_BIT_STRING *signature = nullptr;
    const X509_ALGOR *alg = nullptr;
    X509_get0_signature(&signature, &alg, cert);
    if (!isSm2WithSm3(alg) || signature == nullptr) return false;
    const uint8_t *tbs = nullptr;
    size_t tbsSize = 0;
    if (!signedPart(certDer.data(), certDer.size(), &tbs, &tbsSize)) return false;
    EVP_PKEY *key = X509_get0_pubkey(ca);
    ERR_clear_error();
    return verifySm2Signature(key, tbs, tbsSize, signature->data,
                              static_cast<size_t>(signature->length));
}

// Follows certSignedBy for a CRL. size may include bytes after the CRL, because signedPart looks
// only at the first object.
bool crlSignedBy(X509_CRL *crl, const uint8_t *der, size_t size, X509 *ca) {
    if (crl == nullptr || ca == nullptr) return false;
    if (X509_NAME_cmp(X509_CRL_get_issuer(crl), X509_get_subject_name(ca)) != 0) return false;
    const ASN1_BIT_STRING *signature = nullptr;
    const X509_ALGOR *alg = nullptr;
    X509_CRL_get0_signature(crl, &signature, &alg);
    if (!isSm2WithSm3(alg) || signature == nullptr) return false;
    const uint8_t *tbs = nullptr;
    size_t tbsSize = 0;
    if (!signedPart(der, size, &tbs, &tbsSize)) return false;
    EVP_PKEY *key = X509_get0_pubkey(ca);
    ERR_clear_error();
    return verifySm2Signature(key, tbs, tbsSize, signature->data,
                              static_cast<size_t>(signature->length));
}

// Returns 0 when the serial is missing or cannot be encoded. For the value 0x800102 OpenSSL keeps
// three octets, but the encoding is 00 80 01 02 and the result is 4.
size_t serialContentLength(X509 *cert) {
    const ASN1_INTEGER *serial = cert == nullptr ? nullptr : X509_get0_serialNumber(cert);
    if (serial == nullptr || serial->length <= 0) return 0;
    // The content octets as encoded: a positive number whose top bit is set
    // carries a leading zero octet that OpenSSL does not keep.
    unsigned char *encoded = nullptr;
    int total = i2d_ASN1_INTEGER(serial, &encoded);
    if (total <= 0) return 0;
    const unsigned char *p = encoded;
    long length = 0;
    int tag = 0, cls = 0;
    // Reads the header back to get the content length. Only that number is used once the buffer is
    // freed.
    int rv = ASN1_get_object(&p, &length, &tag, &cls, total);
    OPENSSL_free(encoded);
    ERR_clear_error();
    return (rv & 0x80) ? 0 : static_cast<size_t>(length);
}

bool asn1TimeToEpoch(const ASN1_TIME *time, int64_t &seconds) {
    struct tm parts {};
    // The null test is needed because ASN1_TIME_to_tm converts the current time when given null,
    // so a missing time would look valid.
    if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) {
        ERR_clear_error();
        return false;
    }
    // The broken-down time is in UTC, hence timegm; mktime would shift it by the local time zone.
    seconds = static_cast<int64_t>(timegm(&parts));
    return true;
}

// Refuses a name without entries, and one bad entry fails the whole name.
bool nameWellFormed(const X509_NAME *name) {
    if (name == nullptr) return false;
    int count = X509_NAME_entry_count(name);
    if (count <= 0) return false;
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY *entry = X509_NAME_get_entry(name, i);
        const ASN1_STRING *value = entry == nullptr ? nullptr : X509_NAME_ENTRY_get_data(entry);
        // The limit counts octets, not characters: a BMPString uses two per character, so 128
        // characters reach 256 and still pass.
        if (value == nullptr || value->length <= 0 ||
            static_cast<size_t>(value->length) > MAX_NAME_ATTRIBUTE) {
            return false;
        }
        switch (ASN1_STRING_type(value)) {
            case V_ASN1_PRINTABLESTRING:
            case V_ASN1_UTF8STRING:
            case V_ASN1_IA5STRING:
            case V_ASN1_T61STRING:
            case V_ASN1_BMPSTRING:
            case V_ASN1_UNIVERSALSTRING:
                break;
            default:
                return false;
        }
    }
    return true;
}

// On false, values may already hold the names read before the failing one, so callers must not use
// it then.
bool commonNames(const X509_NAME *name, std::vector<std::string> &values) {
    values.clear();
    if (name == nullptr) return false;
    // The search resumes after the given position, so -1 includes the first entry and passing
    // index moves on to the next match.
    for (int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1); index >= 0;
         index = X509_NAME_get_index_by_NID(name, NID_commonName, index)) {
        const ASN1_STRING *data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
        if (data == nullptr || data->length < 0) return false;
        // Building the string with an explicit length keeps embedded zero bytes, so "a", zero, "b"
        // does not compare equal to "a". The bytes are taken as encoded, without conversion
        // between string types.
        values.emplace_back(reinterpret_cast<const char *>(ASN1_STRING_get0_data(data)),
                            static_cast<size_t>(data->length));
    }
    return !values.empty();
}

// Reads only the first common name, so commonNames is the one to use where every value must be
// tested. value keeps its old content on failure.
bool commonName(const X509_NAME *name, std::string &value) {
    int index = name == nullptr ? -1 : X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (index < 0) return false;
    const ASN1_STRING *data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    if (data == nullptr || data->length < 0) return false;
    value.assign(reinterpret_cast<const char *>(ASN1_STRING_get0_data(data)),
                 static_cast<size_t>(data->length));
    return true;
}
