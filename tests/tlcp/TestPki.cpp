/*
 * Builds throwaway SM2 certificates and keys in memory for the tests. Issuing runs through one
 * builder that fills in names, validity, key and extensions and signs last; a root is the same
 * build with itself as issuer. Look-alike certificates take another path: an existing certificate
 * is duplicated, given a fresh key and signed again. Failed checks throw, so a test does not go on
 * with a half-made identity.
 */
#include "TestPki.h"

#include <openssl/x509v3.h>

#include <stdexcept>

#include "tlcp/Protocol.h"

namespace tlcptest {

namespace {

void check(bool ok, const char *what) {
    if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

// The context names issuer and subject because some values are computed from them: "hash" for the
// subject key identifier needs the public key already set in cert.
void addExtension(X509 *cert, X509 *issuer, int nid, const char *value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr && X509_add_ext(cert, ext, -1) == 1, "extension");
    // X509_add_ext stored its own copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
}

// Certificates carry SM2-with-SM3 signatures made with the protocol's signer ID.
void signCert(X509 *cert, EVP_PKEY *issuerKey) {
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new(issuerKey, nullptr);
    check(md != nullptr && pctx != nullptr, "alloc");
    // SM2 hashes the signer ID ahead of the message, so the ID must be set before signing starts.
    // A verifier using another ID would reject the signature.
    check(EVP_PKEY_CTX_set1_id(pctx, tlcp::kSm2Id, tlcp::kSm2IdLen) > 0, "set id");
    // md only borrows pctx here, which is why both are freed below.
    EVP_MD_CTX_set_pkey_ctx(md, pctx);
    check(EVP_DigestSignInit(md, nullptr, EVP_sm3(), nullptr, issuerKey) == 1, "sign init");
    check(X509_sign_ctx(cert, md) > 0, "sign");
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(pctx);
}

tlcp::X509Ptr buildCert(const std::string &cn, EVP_PKEY *subjectKey, X509 *issuerCert,
                        EVP_PKEY *issuerKey, const Usage &usage, int notBeforeDays,
                        int notAfterDays) {
    // Shared by all calls, so each certificate built in this process gets the next serial number;
    // twins keep the one they copy.
    static long serial = 1;
    tlcp::X509Ptr cert(X509_new());
    check(cert != nullptr, "X509_new");
    X509 *c = cert.get();
    // The version field counts from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
    // Offsets are in seconds from now: -1 day becomes -86400, so the certificate is already valid
    // when built.
    X509_gmtime_adj(X509_getm_notBefore(c), static_cast<long>(notBeforeDays) * 86400);
    X509_gmtime_adj(X509_getm_notAfter(c), static_cast<long>(notAfterDays) * 86400);
    X509_NAME *name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("CN"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1, 0);
    // The name is copied, so both entries must be in place before a self-signed certificate takes
    // its own subject as issuer.
    X509_set_issuer_name(c, issuerCert ? X509_get_subject_name(issuerCert) : name);
    check(X509_set_pubkey(c, subjectKey) == 1, "pubkey");
    X509 *issuer = issuerCert ? issuerCert : c;
    addExtension(c, issuer, NID_basic_constraints, usage.ca ? "critical,CA:TRUE" : "CA:FALSE");
    if (usage.keyUsage != nullptr) addExtension(c, issuer, NID_key_usage, usage.keyUsage);
    if (usage.extendedKeyUsage != nullptr)
        addExtension(c, issuer, NID_ext_key_usage, usage.extendedKeyUsage);
    if (usage.netscapeCertType != nullptr)
        addExtension(c, issuer, NID_netscape_cert_type, usage.netscapeCertType);
    addExtension(c, issuer, NID_subject_key_identifier, "hash");
    // The signature covers everything set above; a later change to the certificate would
    // invalidate it.
    signCert(c, issuerKey);
    return cert;
}

// Subject, serial, issuer name, validity and extensions come from the original, including its
// subject key identifier; only the key and signature are new. With a null issuer key the copy
// signs itself with its new key.
Identity twin(X509 *original, EVP_PKEY *issuerKeyOrNull) {
    Identity id;
    id.key = tlcp::generateSm2Key();
    id.cert.reset(X509_dup(original));
    check(id.key != nullptr && id.cert != nullptr, "twin");
    check(X509_set_pubkey(id.cert.get(), id.key.get()) == 1, "twin pubkey");
    signCert(id.cert.get(), issuerKeyOrNull != nullptr ? issuerKeyOrNull : id.key.get());
    return id;
}

}  // namespace

Usage usageOf(KeyUse use) {
    switch (use) {
    case KeyUse::kCa: return {"critical,keyCertSign,cRLSign", nullptr, true};
    case KeyUse::kSign: return {"critical,digitalSignature", nullptr, false};
    case KeyUse::kEncrypt:
        return {"critical,keyEncipherment,dataEncipherment,keyAgreement", nullptr, false};
    }
    return {};
}

Identity makeRootCa(const std::string &commonName) {
    Identity id;
    id.key = tlcp::generateSm2Key();
    check(id.key != nullptr, "keygen");
    id.cert = buildCert(commonName, id.key.get(), nullptr, id.key.get(), usageOf(KeyUse::kCa),
                        -1, 3650);
    return id;
}

// Takes over key, which goes into the certificate only as the subject's public key. The signature
// is made with the issuer's key, so the subject key may be of another type, such as P-256.
Identity issueForKey(const Identity &issuer, const std::string &commonName, const Usage &usage,
                     tlcp::PkeyPtr key, int notBeforeDays, int notAfterDays) {
    Identity id;
    id.key = std::move(key);
    check(id.key != nullptr, "key");
    id.cert = buildCert(commonName, id.key.get(), issuer.cert.get(), issuer.key.get(), usage,
                        notBeforeDays, notAfterDays);
    return id;
}

Identity issue(const Identity &issuer, const std::string &commonName, const Usage &usage,
               int notBeforeDays, int notAfterDays) {
    return issueForKey(issuer, commonName, usage, tlcp::generateSm2Key(), notBeforeDays,
                       notAfterDays);
}

// Only the issuer's key is used; the issuer name stays as in the original. The twin therefore
// chains by name only to a CA of that same name, such as one from twinRootOf().
Identity twinOf(const Identity &original, const Identity &issuer) {
    return twin(original.cert.get(), issuer.key.get());
}

Identity twinRootOf(const Identity &ca) { return twin(ca.cert.get(), nullptr); }

// The CA comes first because its key signs the other four: separate signing and encryption
// certificates for server and client.
Pki makePki(const std::string &caName) {
    Pki pki;
    pki.ca = makeRootCa(caName);
    pki.serverSign = issue(pki.ca, "server sign", KeyUse::kSign);
    pki.serverEnc = issue(pki.ca, "server enc", KeyUse::kEncrypt);
    pki.clientSign = issue(pki.ca, "client sign", KeyUse::kSign);
    pki.clientEnc = issue(pki.ca, "client enc", KeyUse::kEncrypt);
    return pki;
}

}  // namespace tlcptest
