#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "ContextData.h"
#include "tlcp/Protocol.h"

namespace tlcp {

namespace {

struct StoreFree { void operator()(X509_STORE *p) const { X509_STORE_free(p); } };
struct StoreCtxFree { void operator()(X509_STORE_CTX *p) const { X509_STORE_CTX_free(p); } };
struct StackFree { void operator()(STACK_OF(X509) *p) const { sk_X509_free(p); } };
struct BitStringFree { void operator()(ASN1_BIT_STRING *p) const { ASN1_BIT_STRING_free(p); } };

// The part a server certificate plays in the handshake.
enum class Role { kSign, kEnc };

// Whether the Netscape cert type, when present, names an SSL server. One that
// cannot be read (the library then leaves its flag unset) is refused.
bool netscapeTypeAllowsServer(X509 *cert) {
    if (X509_get_ext_by_NID(cert, NID_netscape_cert_type, -1) < 0) return true;
    std::unique_ptr<ASN1_BIT_STRING, BitStringFree> type(static_cast<ASN1_BIT_STRING *>(
        X509_get_ext_d2i(cert, NID_netscape_cert_type, nullptr, nullptr)));
    // NS_SSL_SERVER (0x40) is bit 1 of the BIT STRING.
    return type && ASN1_BIT_STRING_get_bit(type.get(), 1) == 1;
}

// Whether the certificate was issued for its part in a server's handshake: an
// extendedKeyUsage or Netscape cert type, when present, must allow server
// authentication; a keyUsage, when present, must allow the part.
long checkUse(X509 *cert, Role role) {
    const uint32_t flags = X509_get_extension_flags(cert);
    if ((flags & EXFLAG_XKUSAGE) != 0 && (X509_get_extended_key_usage(cert) & XKU_SSL_SERVER) == 0)
        return X509_V_ERR_INVALID_PURPOSE;
    if (!netscapeTypeAllowsServer(cert)) return X509_V_ERR_INVALID_PURPOSE;
    if ((flags & EXFLAG_KUSAGE) == 0) return X509_V_OK;
    const uint32_t keyUsage = X509_get_key_usage(cert);
    if (role == Role::kSign)
        return (keyUsage & KU_DIGITAL_SIGNATURE) != 0 ? X509_V_OK
                                                       : X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE;
    return (keyUsage & (KU_KEY_ENCIPHERMENT | KU_DATA_ENCIPHERMENT | KU_KEY_AGREEMENT)) != 0
               ? X509_V_OK
               : X509_V_ERR_INVALID_PURPOSE;
}

// One certificate's verification: what the callback bridge needs and learns.
struct Run {
    const Context::Data *data;
    Role role;
    bool leafJudged = false;
    long unfit = X509_V_OK;
};

// Once the chain holds up to the server's own certificate (the library's
// success call at depth 0), the certificate is judged for its part; a refusal
// becomes the verification's error and reaches the callback as one, as the
// library's own purpose check would.
int verifyCallbackBridge(int ok, X509_STORE_CTX *ctx) {
    auto *run = static_cast<Run *>(X509_STORE_CTX_get_app_data(ctx));
    if (run == nullptr) return 0;
    X509 *cert = X509_STORE_CTX_get_current_cert(ctx);
    const int depth = X509_STORE_CTX_get_error_depth(ctx);
    if (ok == 1 && depth == 0 && cert != nullptr && !run->leafJudged) {
        run->leafJudged = true;
        run->unfit = checkUse(cert, run->role);
        if (run->unfit != X509_V_OK) {
            X509_STORE_CTX_set_error(ctx, static_cast<int>(run->unfit));
            ok = 0;
        }
    }
    if (!run->data->verifyCallback) return ok;
    return run->data->verifyCallback(ok, cert, depth, X509_STORE_CTX_get_error(ctx));
}

long verifyOne(const Context::Data &data, X509_STORE *store, X509 *leaf, Role role,
               STACK_OF(X509) *extra, bool &unsuitable) {
    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store, leaf, extra) != 1)
        return X509_V_ERR_OUT_OF_MEM;
    Run run{&data, role};
    X509_STORE_CTX_set_app_data(ctx.get(), &run);
    X509_STORE_CTX_set_verify_cb(ctx.get(), verifyCallbackBridge);
    const bool chainHolds = X509_verify_cert(ctx.get()) == 1;
    // A refusal for the certificate's part stands whatever the callback answered,
    // and a certificate the library did not show the bridge is judged here.
    if (!run.leafJudged && chainHolds) run.unfit = checkUse(leaf, role);
    if (run.unfit != X509_V_OK) {
        unsuitable = true;
        return run.unfit;
    }
    if (chainHolds) return X509_V_OK;
    long error = X509_STORE_CTX_get_error(ctx.get());
    return error == X509_V_OK ? X509_V_ERR_UNSPECIFIED : error;
}

}  // namespace

long verifyServerCertificates(const Context::Data &data, X509 *signCert, X509 *encCert,
                              const std::vector<X509Ptr> &extra, bool &unsuitable) {
    unsuitable = false;
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    std::unique_ptr<STACK_OF(X509), StackFree> chain(sk_X509_new_null());
    if (!store || !chain) return X509_V_ERR_OUT_OF_MEM;
    for (const auto &ca : data.trustedCas) {
        if (X509_STORE_add_cert(store.get(), ca.get()) != 1) return X509_V_ERR_OUT_OF_MEM;
    }
    for (const auto &cert : extra) {
        if (sk_X509_push(chain.get(), cert.get()) <= 0) return X509_V_ERR_OUT_OF_MEM;
    }
    long result = verifyOne(data, store.get(), encCert, Role::kEnc, chain.get(), unsuitable);
    if (result == X509_V_OK)
        result = verifyOne(data, store.get(), signCert, Role::kSign, chain.get(), unsuitable);
    return result;
}

uint8_t alertForVerifyError(long error) {
    switch (error) {
    case X509_V_ERR_INVALID_PURPOSE:
        return kAlertUnsupportedCertificate;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
        return kAlertUnknownCa;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return kAlertCertificateExpired;
    default:
        return kAlertBadCertificate;
    }
}

}  // namespace tlcp
