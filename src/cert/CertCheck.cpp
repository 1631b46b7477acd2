/*
 * Decides whether a PEM certificate is acceptable by combining field checks, name lists, chain
 * building and a revocation test. verifyCertificateChain drives the work: it decodes the text,
 * copies the anchors out of the shared certStore, runs checkCert, lets buildMiddleChain extend
 * that private copy with intermediates, and has findRootCa pick the issuer whose text
 * checkRevocation needs. Chain building and the issuer search both rest on verifyByCaCert, which
 * tests one certificate against one CA. The locks taken here are released before any signature is
 * verified. The order of the checks matters, since it decides which code a certificate with
 * several defects gets.
 */
#include "cert/CertCheck.h"

#include <openssl/x509v3.h>

#include <ctime>
#include <mutex>

#include "Logger/Logger.h"
#include "cert/CertLimits.h"
#include "cert/CertStore.h"

namespace {

// Both ends of the period are inclusive, but a period whose start equals its end is refused. A
// time that cannot be converted counts as not valid.
bool validNow(X509 *cert) {
    int64_t notBefore = 0, notAfter = 0;
    if (!asn1TimeToEpoch(X509_get0_notBefore(cert), notBefore) ||
        !asn1TimeToEpoch(X509_get0_notAfter(cert), notAfter)) {
        return false;
    }
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    return notBefore < notAfter && notBefore <= now && now <= notAfter;
}

// The common names of the name are in the list (tested under the list's mutex).
// A name with several common names passes only when the list holds every one
// of them: programs that read the first or the last one must not see a name
// the list does not hold.
// A list the last reload could not read from the key names nothing: an empty
// list in memory would let through every certificate the key's list refuses.
enum class ListTest { Passed, NoCommonName, NotListed, NotLoaded };
// The mutex covers the load result as well as the list, so both are read in one consistent state.
// notLoaded is written only for NotLoaded. A list that loaded but is empty passes every name, even
// one without a common name. With a list holding only "a", a name with the common names "a" and
// "b" gives NotListed at "b".
ListTest testList(const X509_NAME *name, NameList &list, std::mutex &mutex,
                  const ResultCode &loadResult, ResultCode &notLoaded) {
    std::lock_guard<std::mutex> lock(mutex);
    if (loadResult != RESULT_OK) {
        notLoaded = loadResult;
        return ListTest::NotLoaded;
    }
    if (list.empty()) return ListTest::Passed;
    std::vector<std::string> names;
    if (!commonNames(name, names)) return ListTest::NoCommonName;
    for (const std::string &cn : names) {
        if (!containsElement(list, cn)) return ListTest::NotListed;
    }
    return ListTest::Passed;
}

// A CA certificate's extensions: a CA by its basic constraints, allowed to
// sign certificates by its key usage, and no critical extension this check
// does not understand.
bool caExtensionsOk(X509 *cert) {
    uint32_t flags = X509_get_extension_flags(cert);
    if (flags & EXFLAG_INVALID) return false;
    if (!(flags & EXFLAG_BCONS) || !(flags & EXFLAG_CA)) return false;
    // The presence flag has to be tested first: X509_get_key_usage returns all bits set when the
    // extension is absent, so the bit test alone would accept a CA certificate without key usage.
    if (!(flags & EXFLAG_KUSAGE) || !(X509_get_key_usage(cert) & KU_KEY_CERT_SIGN)) return false;
    if (flags & EXFLAG_CRITICAL) return false;  // an unsupported critical extension
    return true;
}

}  // namespace

// Runs from the certificate's own fields to the name lists, so a list is consulted only for a
// certificate that is well formed and within its period. Signatures are not looked at here;
// callers establish the issuer separately.
ResultCode checkCert(const DerBytes &der, bool skipWhiteList, bool skipTrustedList,
                     bool *refusedForUnreadList) {
    X509Ptr cert = parseCertDer(der);
    if (!cert || !certDetailsOk(cert.get())) {
        QLOG(CERT, "x509_cert_get_details failed");
        return ERR_GENERIC;
    }
    size_t serial = serialContentLength(cert.get());
    if (serial == 0) {
        QLOG(CERT, "serial check failed");
        return ERR_GENERIC;
    }
    // The length counts encoded content octets, including a leading zero. Serial 0x7FFFFF takes
    // three octets and is refused, while 0x800000 is encoded as 00 80 00 00, four octets, and
    // passes.
    if (serial < 4) {
        QLOG(CERT, "serial len check failed");
        return ERR_GENERIC;
    }
    if (!validNow(cert.get())) {
        QLOG(CERT, "x509_validity_check failed");
        return ERR_CERT_VALIDITY;
    }
    if (!nameWellFormed(X509_get_issuer_name(cert.get()))) {
        QLOG(CERT, "x509_name_check issuer failed");
        return ERR_GENERIC;
    }
    if (!nameWellFormed(X509_get_subject_name(cert.get()))) {
        QLOG(CERT, "x509_name_check subject failed");
        return ERR_GENERIC;
    }
    ResultCode notLoaded = RESULT_OK;
    if (!skipWhiteList) {
        ListTest test = testList(X509_get_subject_name(cert.get()), certStore.whiteList,
                                 certStore.whiteListMutex, certStore.whiteListLoad, notLoaded);
        if (test == ListTest::NotLoaded) {
            QLOG(CERT, "white list not loaded from the key (0x%08x)", notLoaded);
            // The returned load code alone does not tell the caller that a list was the cause, so
            // the flag carries that. It is only ever set to true here, so the caller must
            // initialise it to false.
            if (refusedForUnreadList != nullptr) *refusedForUnreadList = true;
            return notLoaded;
        }
        if (test == ListTest::NoCommonName) {
            QLOG(CERT, "x509_name_get_common_name subject failed");
            return ERR_GENERIC;
        }
        if (test == ListTest::NotListed) {
            QLOG(CERT, "findSubjectInWhiteList failed");
            return ERR_NOT_IN_WHITE_LIST;
        }
    }
    // This list is matched against the issuer name written in the certificate, whereas the white
    // list is matched against the subject. It is a name test only and proves nothing about who
    // signed.
    if (!skipTrustedList) {
        ListTest test = testList(X509_get_issuer_name(cert.get()), certStore.trustedList,
                                 certStore.trustedListMutex, certStore.trustedListLoad, notLoaded);
        if (test == ListTest::NotLoaded) {
            QLOG(CERT, "trusted list not loaded from the key (0x%08x)", notLoaded);
            if (refusedForUnreadList != nullptr) *refusedForUnreadList = true;
            return notLoaded;
        }
        if (test == ListTest::NoCommonName) {
            QLOG(CERT, "x509_name_get_common_name issuer failed");
            return ERR_GENERIC;
        }
        if (test == ListTest::NotListed) {
            QLOG(CERT, "findIssuerInTrustList failed");
            return ERR_NOT_IN_TRUSTED_LIST;
        }
    }
    return RESULT_OK;
}

// Repeats the field checks of checkCert but reports most failures as ERR_CA_CHECK, then adds the
// CA-specific tests. The name lists are not consulted, which is why verifyMiddleCert calls both
// functions.
ResultCode checkCaCert(const DerBytes &der, CaCheckMode mode) {
    X509Ptr cert = parseCertDer(der);
    if (!cert || !certDetailsOk(cert.get())) {
        QLOG(CERT, "x509_cert_get_details failed");
        return ERR_CA_CHECK;
    }
    size_t serial = serialContentLength(cert.get());
    if (serial == 0) {
        QLOG(CERT, "serial check failed");
        return ERR_CA_CHECK;
    }
    if (serial < 4) {
        QLOG(CERT, "serial len check failed");
        return ERR_CA_CHECK;
    }
    if (!validNow(cert.get())) {
        QLOG(CERT, "x509_validity_check failed");
        return ERR_CERT_VALIDITY;
    }
    if (!nameWellFormed(X509_get_issuer_name(cert.get()))) {
        QLOG(CERT, "x509_name_check issuer failed");
        return ERR_CA_CHECK;
    }
    if (!nameWellFormed(X509_get_subject_name(cert.get()))) {
        QLOG(CERT, "x509_name_check subject failed");
        return ERR_CA_CHECK;
    }
    // X509_NAME_cmp returns 0 for equal names. Only an intermediate is refused for naming itself
    // as issuer; in TrustedCa mode a self-issued root passes this point.
    if (mode == CaCheckMode::Intermediate &&
        X509_NAME_cmp(X509_get_issuer_name(cert.get()), X509_get_subject_name(cert.get())) == 0) {
        QLOG(CERT, "x509_name_equ check not equal failed");
        return ERR_CA_SELF_ISSUED;
    }
    if (!caExtensionsOk(cert.get())) {
        QLOG(CERT, "x509_exts_check check CA failed");
        return ERR_CA_EXTENSIONS;
    }
    return RESULT_OK;
}

// Separates an unusable CA text (ERR_CERT_UNREADABLE) from a CA that did not sign the certificate
// (ERR_GENERIC). Callers that loop over CAs treat both as "try the next one".
ResultCode verifyByCaCert(const DerBytes &der, const std::string &caText) {
    DerBytes caDer;
    PemDecode decoded = decodeFirstPemCert(caText, MAX_CA_CERT_DER, caDer);
    if (decoded == PemDecode::CannotOpen) {
        QLOG(CERT, "Failed to open file in memory");
        return ERR_CERT_UNREADABLE;
    }
    X509Ptr ca = decoded == PemDecode::Ok ? parseCertDer(caDer) : nullptr;
    if (!ca) {
        QLOG(CERT, "Failed to read cert file in memory");
        return ERR_CERT_UNREADABLE;
    }
    X509Ptr cert = parseCertDer(der);
    // If der does not parse, cert is null and certSignedBy answers false, giving ERR_GENERIC. The
    // DER goes along with the parsed object because the signature is checked over the original
    // bytes.
    return certSignedBy(cert.get(), der, ca.get()) ? RESULT_OK : ERR_GENERIC;
}

// An intermediate must pass the CA checks and also the same name lists as the certificate under
// test, unless they are skipped. One signing CA in caList is enough; an empty caList gives false.
bool verifyMiddleCert(const PemList &caList, const std::string &intermediate, bool skipWhiteList,
                      bool skipTrustedList) {
    DerBytes der;
    PemDecode decoded = decodeFirstPemCert(intermediate, MAX_CA_CERT_DER, der);
    if (decoded == PemDecode::CannotOpen) {
        QLOG(CERT, "open file in memory failed");
        return false;
    }
    if (decoded != PemDecode::Ok) {
        QLOG(CERT, "read cert file in memory failed");
        return false;
    }
    if (checkCaCert(der, CaCheckMode::Intermediate) != RESULT_OK) {
        QLOG(CERT, "failed to check middle ca cert");
        return false;
    }
    if (checkCert(der, skipWhiteList, skipTrustedList) != RESULT_OK) {
        QLOG(CERT, "failed to check normal cert");
        return false;
    }
    for (const std::string &ca : caList) {
        if (verifyByCaCert(der, ca) == RESULT_OK) return true;
    }
    return false;
}

// Repeats passes until one accepts nothing, so the order of the intermediates does not matter.
// Given B (issued by A) and then A (issued by a root), the first pass skips B and accepts A, and
// the second accepts B. Each further pass requires that the previous one shortened the list, so
// the loop ends; eight in reverse order take 8+7+...+1 = 36 checks. Those that never chain are
// left out without an error.
ResultCode buildMiddleChain(const PemList &intermediates, PemList &caList, bool skipWhiteList,
                            bool skipTrustedList) {
    PemList remaining = intermediates;
    bool accepted = true;
    while (accepted && !remaining.empty()) {
        accepted = false;
        for (auto it = remaining.begin(); it != remaining.end();) {
            if (verifyMiddleCert(caList, *it, skipWhiteList, skipTrustedList)) {
                caList.push_back(*it);
                it = remaining.erase(it);
                accepted = true;
            } else {
                ++it;
            }
        }
    }
    return RESULT_OK;
}

// Returns the first match in list order. After buildMiddleChain the list holds anchors first and
// accepted intermediates behind them, so the issuer found may be an intermediate. issuer is left
// unchanged on failure.
ResultCode findRootCa(const PemList &caList, const DerBytes &der, std::string &issuer) {
    for (const std::string &ca : caList) {
        if (verifyByCaCert(der, ca) == RESULT_OK) {
            issuer = ca;
            return RESULT_OK;
        }
    }
    return ERR_CHAIN_VERIFY;
}

ResultCode verifyCertificateChain(const std::string &certText, const PemList &intermediates,
                                  bool skipWhiteList, bool skipTrustedList, bool useTrustedCa) {
    DerBytes der;
    PemDecode decoded = decodeFirstPemCert(certText, MAX_CERT_DER, der);
    if (decoded == PemDecode::CannotOpen) {
        QLOG(CERT, "Failed to open file in memory");
        return ERR_CERT_UNREADABLE;
    }
    if (decoded != PemDecode::Ok) {
        QLOG(CERT, "Failed to read cert file in memory");
        return ERR_CERT_UNREADABLE;
    }
    if (intermediates.size() > MAX_INTERMEDIATE_CERTS) {
        QLOG(CERT, "Too many intermediate certificates: %zu.", intermediates.size());
        return ERR_BAD_PARAM;
    }
    // The anchors are taken first: a list that could not be read refuses
    // below, and with no anchor at all nothing could have passed anyway.
    PemList caList;
    {
        // The flag selects the mutex and the map together, and the two choices must stay paired.
        // Copying the texts lets the lock go before the slow signature work starts.
        std::mutex &mutex = useTrustedCa ? certStore.trustedCertMutex : certStore.rootCaMutex;
        const CertTextMap &anchors = useTrustedCa ? certStore.trustedCertMap : certStore.rootCaMap;
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto &entry : anchors) caList.push_back(entry.second);
    }
    bool unreadList = false;
    ResultCode rv = checkCert(der, skipWhiteList, skipTrustedList, &unreadList);
    // When a list is unread and there are no anchors either, control falls through to the
    // empty-list test below, so the caller gets ERR_CHAIN_VERIFY instead of the load code. The
    // failed check still cannot lead to acceptance.
    if (rv != RESULT_OK && !(unreadList && caList.empty())) {
        QLOG(CERT, "Failed to check cert file");
        return rv;
    }
    if (caList.empty()) {
        QLOG(CERT, "Invalid initial root certs list");
        return ERR_CHAIN_VERIFY;
    }
    buildMiddleChain(intermediates, caList, skipWhiteList, skipTrustedList);

    std::string issuer;
    rv = findRootCa(caList, der, issuer);
    if (rv != RESULT_OK) {
        QLOG(CERT, "Failed to verify certificate chain");
        return rv;
    }
    // Comes last because it needs the issuer's text, which is known only once findRootCa has
    // succeeded.
    if (checkRevocation(der, issuer) != RESULT_OK) {
        QLOG(CERT, "Certificate has been revoked");
        return ERR_CERT_REVOKED;
    }
    return RESULT_OK;
}
