// Revocation of a certificate by the cached CRLs.
#include <ctime>
#include <mutex>

#include "cert/CertCheck.h"
#include "cert/CertLimits.h"
#include "cert/CertStore.h"

namespace {

// Well formed and current: thisUpdate <= now and, with a nextUpdate, now < nextUpdate.
bool crlCurrent(X509_CRL *crl) {
    int64_t thisUpdate = 0;
    if (!asn1TimeToEpoch(X509_CRL_get0_lastUpdate(crl), thisUpdate)) return false;
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    if (thisUpdate > now) return false;
    const ASN1_TIME *next = X509_CRL_get0_nextUpdate(crl);
    if (next == nullptr) return true;
    int64_t nextUpdate = 0;
    // With a nextUpdate of 1000 the CRL still counts at 999 and no longer at 1000. A nextUpdate
    // that cannot be converted gives false, unlike an absent one.
    return asn1TimeToEpoch(next, nextUpdate) && now < nextUpdate;
}

bool listsSerial(X509_CRL *crl, const ASN1_INTEGER *serial) {
    // A CRL without revoked entries gives a null stack here; its count is then -1, so the loop
    // does not run and the answer is false.
    STACK_OF(X509_REVOKED) *revoked = X509_CRL_get_REVOKED(crl);
    for (int i = 0; i < sk_X509_REVOKED_num(revoked); ++i) {
        const ASN1_INTEGER *listed = X509_REVOKED_get0_serialNumber(sk_X509_REVOKED_value(revoked, i));
        if (listed != nullptr && ASN1_INTEGER_cmp(listed, serial) == 0) return true;
    }
    return false;
}

}  // namespace

bool crlContainsCert(const DerBytes &der, X509 *issuer, const std::vector<uint8_t> &crlDer) {
    X509CrlPtr crl = parseCrlDer(crlDer.data(), crlDer.size());
    // A CRL that does not parse or is not current is passed over, and checkRevocation goes on to
    // the next one.
    if (!crl || !crlCurrent(crl.get())) return false;
    X509Ptr cert = parseCertDer(der);
    if (!cert || X509_get0_serialNumber(cert.get()) == nullptr) return false;
    // Serial numbers are unique only within one issuer, so a CRL of another CA could list the same
    // number for a different certificate.
    if (X509_NAME_cmp(X509_get_issuer_name(cert.get()), X509_CRL_get_issuer(crl.get())) != 0) {
        return false;
    }
    size_t size = crlDer.size() > MAX_CRL_DER ? MAX_CRL_DER : crlDer.size();
    // The list is read only after the issuer's signature on the CRL has been verified; the name
    // comparison above proves nothing about who made it.
    if (!crlSignedBy(crl.get(), crlDer.data(), size, issuer)) return false;
    return listsSerial(crl.get(), X509_get0_serialNumber(cert.get()));
}

bool isRevokedByCrl(const DerBytes &der, const std::string &issuerText,
                    const std::vector<uint8_t> &crlContent) {
    DerBytes issuerDer;
    // Only the first certificate in the text is taken as the issuer.
    if (decodeFirstPemCert(issuerText, MAX_CA_CERT_DER, issuerDer) != PemDecode::Ok) return false;
    X509Ptr issuer = parseCertDer(issuerDer);
    return issuer && crlContainsCert(der, issuer.get(), crlContent);
}

ResultCode checkRevocation(const DerBytes &der, const std::string &issuerText) {
    std::vector<std::vector<uint8_t>> crls;
    {
        std::lock_guard<std::mutex> lock(certStore.crlMutex);
        // The contents are copied so that parsing and signature checks run without holding
        // crlMutex. A CRL cached after this point is not seen by the current call.
        for (const auto &entry : certStore.crlMap) crls.push_back(entry.second);
    }
    for (const auto &crl : crls) {
        if (isRevokedByCrl(der, issuerText, crl)) return ERR_CERT_REVOKED;
    }
    return RESULT_OK;
}
