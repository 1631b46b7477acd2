#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "ContextData.h"
#include "tlcp/Protocol.h"

namespace tlcp {

namespace {

struct StoreFree { void operator()(X509_STORE *p) const { X509_STORE_free(p); } };
struct StoreCtxFree { void operator()(X509_STORE_CTX *p) const { X509_STORE_CTX_free(p); } };
struct StackFree { void operator()(STACK_OF(X509) *p) const { sk_X509_free(p); } };

int verifyCallbackBridge(int ok, X509_STORE_CTX *ctx) {
    const auto *data = static_cast<const Context::Data *>(X509_STORE_CTX_get_app_data(ctx));
    if (data == nullptr || !data->verifyCallback) return ok;
    return data->verifyCallback(ok, X509_STORE_CTX_get_current_cert(ctx),
                                X509_STORE_CTX_get_error_depth(ctx),
                                X509_STORE_CTX_get_error(ctx));
}

long verifyOne(const Context::Data &data, X509_STORE *store, X509 *leaf, STACK_OF(X509) *extra) {
    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store, leaf, extra) != 1)
        return X509_V_ERR_OUT_OF_MEM;
    X509_STORE_CTX_set_app_data(ctx.get(), const_cast<Context::Data *>(&data));
    X509_STORE_CTX_set_verify_cb(ctx.get(), verifyCallbackBridge);
    if (X509_verify_cert(ctx.get()) == 1) return X509_V_OK;
    long error = X509_STORE_CTX_get_error(ctx.get());
    return error == X509_V_OK ? X509_V_ERR_UNSPECIFIED : error;
}

}  // namespace

long verifyServerCertificates(const Context::Data &data, X509 *signCert, X509 *encCert,
                              const std::vector<X509Ptr> &extra) {
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    std::unique_ptr<STACK_OF(X509), StackFree> chain(sk_X509_new_null());
    if (!store || !chain) return X509_V_ERR_OUT_OF_MEM;
    for (const auto &ca : data.trustedCas) {
        if (X509_STORE_add_cert(store.get(), ca.get()) != 1) return X509_V_ERR_OUT_OF_MEM;
    }
    for (const auto &cert : extra) {
        if (sk_X509_push(chain.get(), cert.get()) <= 0) return X509_V_ERR_OUT_OF_MEM;
    }
    long result = verifyOne(data, store.get(), encCert, chain.get());
    if (result == X509_V_OK) result = verifyOne(data, store.get(), signCert, chain.get());
    return result;
}

namespace {

// An extendedKeyUsage, when present, must allow server authentication; a
// keyUsage, when present, must allow the certificate's part in the handshake.
long checkUse(X509 *cert, uint32_t keyUsageNeeded, long keyUsageError, uint8_t &alert) {
    const uint32_t flags = X509_get_extension_flags(cert);
    if ((flags & EXFLAG_XKUSAGE) != 0 && (X509_get_extended_key_usage(cert) & XKU_SSL_SERVER) == 0) {
        alert = kAlertUnsupportedCertificate;
        return X509_V_ERR_INVALID_PURPOSE;
    }
    if ((flags & EXFLAG_KUSAGE) != 0 && (X509_get_key_usage(cert) & keyUsageNeeded) == 0) {
        alert = kAlertBadCertificate;
        return keyUsageError;
    }
    return X509_V_OK;
}

}  // namespace

long checkServerCertificateUse(X509 *signCert, X509 *encCert, uint8_t &alert) {
    long result = checkUse(signCert, KU_DIGITAL_SIGNATURE, X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE,
                           alert);
    if (result == X509_V_OK)
        result = checkUse(encCert, KU_KEY_ENCIPHERMENT | KU_DATA_ENCIPHERMENT | KU_KEY_AGREEMENT,
                          X509_V_ERR_INVALID_PURPOSE, alert);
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
