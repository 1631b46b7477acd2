#include "cert/CrlManagement.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <memory>
#include <mutex>

#include "FileManager/FileRewrite.h"
#include "FileManager/ModuleFile.h"
#include "KeyManager/DeviceHandles.h"
#include "Logger/Logger.h"
#include "cert/CertCheck.h"
#include "cert/CertLimits.h"
#include "cert/CertStore.h"
#include "cert/StoreLogin.h"
#include "util/Constants.h"
#include "util/WipeGuard.h"

namespace {

// Held by every CRL import and deletion for its whole change, key write
// included (taken before certStore.crlMutex).
std::mutex crlChangeMutex;

struct BioDeleter {
    void operator()(BIO *p) const { BIO_free(p); }
};

bool isTrustedSlotFile(const std::string &fileName) {
    return fileName == TRUSTED_CA_FILE || fileName == DEVICE_ROOT_FILE || fileName == CIVIL_ROOT_FILE;
}

// Deletes a store file; a file that is not there is a failure, as the caller
// asked to delete something stored.
ResultCode deleteStoreFile(const std::string &fileName, ContentCheck whole,
                           ReplaceOutcome &outcome) {
    return removeReplacedFile(fileName, deviceHandles.hApp.load(), whole, &outcome);
}

// The cache follows what the key shows after a change, whatever its result.
// When the key could not be read afterwards a CRL stays (it only ever refuses
// more) and a trusted CA goes (it only ever trusts more).
template <class Map, class Value>
void follow(Map &map, const std::string &fileName, ReplaceOutcome outcome, const Value &content,
            bool keepWhenUnknown) {
    switch (outcome) {
        case ReplaceOutcome::Replaced:
            map[fileName] = content;
            break;
        case ReplaceOutcome::Removed:
            map.erase(fileName);
            break;
        case ReplaceOutcome::Unknown:
            if (!keepWhenUnknown) map.erase(fileName);
            break;
        case ReplaceOutcome::Unchanged:
            break;
    }
}

}  // namespace

ResultCode printCrl(const std::vector<uint8_t> &der, std::string &text) {
    text.clear();
    X509CrlPtr crl = parseCrlDer(der.data(), der.size());
    if (!crl) {
        QLOG(CERT, "Crl from der failure");
        return ERR_CRL_UNPARSABLE;
    }
    std::unique_ptr<BIO, BioDeleter> out(BIO_new(BIO_s_mem()));
    if (!out) {
        QLOG(CERT, "open file in memory failed");
        return ERR_GENERIC;
    }
    if (BIO_puts(out.get(), "CRL\n") <= 0 || X509_CRL_print(out.get(), crl.get()) != 1) {
        ERR_clear_error();
        QLOG(CERT, "crl print failed");
        return ERR_GENERIC;
    }
    char *printed = nullptr;
    long length = BIO_get_mem_data(out.get(), &printed);
    if (length < 0 || printed == nullptr) length = 0;
    // The printout of an enormous CRL is cut, as a fixed text buffer would cut it.
    size_t kept = static_cast<size_t>(length) < CRL_TEXT_BUFFER ? static_cast<size_t>(length)
                                                                : CRL_TEXT_BUFFER - 1;
    text.assign(printed == nullptr ? "" : printed, kept);
    return RESULT_OK;
}

std::string trustedSlotFileName(int slot) {
    switch (slot) {
        case 0:
            return TRUSTED_CA_FILE;
        case 1:
            return DEVICE_ROOT_FILE;
        case 2:
            return CIVIL_ROOT_FILE;
        default:
            return std::string();
    }
}

ResultCode importCRL(const std::string &name, const std::vector<uint8_t> &content) {
    const std::string fileName = CRL_FILE_PREFIX + name;
    // The count and the key write form one step: imports of several callers
    // at once cannot all see room for one more. Readers of the store take
    // only crlMutex and are not held up by a write.
    std::lock_guard<std::mutex> change(crlChangeMutex);
    {
        std::lock_guard<std::mutex> lock(certStore.crlMutex);
        if (certStore.crlMap.size() >= MAX_CRL_COUNT) {
            QLOG(CERT, "CRL count no more than %d.", static_cast<int>(MAX_CRL_COUNT));
            return ERR_CRL_COUNT;
        }
    }
    ApplicationLoginScope login;
    ResultCode rv = storeAdminLogin(login);
    if (rv != RESULT_OK) return rv;
    if (content.empty()) {
        QLOG(CERT, "Failed to write crl into application '%s'", fileName.c_str());
        return ERR_CRL_WRITE;
    }
    ReplaceOutcome outcome = ReplaceOutcome::Unchanged;
    rv = saveFile(fileName, std::string(content.begin(), content.end()), nullptr, &outcome);
    {
        std::lock_guard<std::mutex> lock(certStore.crlMutex);
        follow(certStore.crlMap, fileName, outcome, content, true);
    }
    if (rv != RESULT_OK) {
        QLOG(CERT, "Failed to write crl into application '%s'", fileName.c_str());
        return ERR_CRL_WRITE;
    }
    return RESULT_OK;
}

ResultCode delCRL(const std::string &name) {
    const std::string fileName = CRL_FILE_PREFIX + name;
    std::lock_guard<std::mutex> change(crlChangeMutex);
    ApplicationLoginScope login;
    ResultCode rv = storeAdminLogin(login);
    if (rv != RESULT_OK) return rv;
    ReplaceOutcome outcome = ReplaceOutcome::Unchanged;
    rv = deleteStoreFile(fileName, nullptr, outcome);
    {
        std::lock_guard<std::mutex> lock(certStore.crlMutex);
        follow(certStore.crlMap, fileName, outcome, std::vector<uint8_t>(), true);
    }
    if (rv != RESULT_OK) {
        QLOG(CERT, "Failed to delete CRL from application '%s'", name.c_str());
        return ERR_STORE_DELETE;
    }
    return RESULT_OK;
}

ResultCode infoCRL(const std::string &fileName, std::string &text) {
    text.clear();
    std::vector<uint8_t> content;
    WipeGuard wipe(content);
    // Read as the store reads it: a CRL in the middle of a replacement that was
    // cut short is read from its copy.
    ResultCode rv = readReplacedFile(fileName, content, deviceHandles.hApp.load(), nullptr);
    if (rv != RESULT_OK) {
        QLOG(CERT, "Failed to open crl file: %s", fileName.c_str());
        return rv;
    }
    rv = printCrl(content, text);
    if (rv != RESULT_OK) return rv;
    QLOG(CERT, "crl print successful");
    return RESULT_OK;
}

ResultCode importTrustedCert(const std::string &fileName, const std::string &pemText) {
    std::lock_guard<std::mutex> lock(certStore.trustedCertMutex);
    DerBytes der;
    PemDecode decoded = decodeFirstPemCert(pemText, MAX_CA_CERT_DER, der);
    if (decoded == PemDecode::CannotOpen) {
        QLOG(CERT, "Failed to open file in memory");
        return ERR_CA_EXTENSIONS;
    }
    if (decoded != PemDecode::Ok) {
        QLOG(CERT, "Failed to read cert file in memory");
        return ERR_CA_EXTENSIONS;
    }
    ResultCode rv = checkCaCert(der, CaCheckMode::TrustedCa);
    if (rv != RESULT_OK) {
        QLOG(CERT, "Failed to check root ca cert");
        return rv;
    }
    ApplicationLoginScope login;
    rv = storeAdminLogin(login);
    if (rv != RESULT_OK) return rv;
    // Only the three slots are written: any other name fails like a refused write.
    ReplaceOutcome outcome = ReplaceOutcome::Unchanged;
    rv = isTrustedSlotFile(fileName) ? saveFile(fileName, pemText, isStoredCaText, &outcome)
                                     : ERR_GENERIC;
    follow(certStore.trustedCertMap, fileName, outcome, pemText, false);
    if (rv != RESULT_OK) {
        QLOG(CERT, "Failed to write root ca into application '%s'", fileName.c_str());
        return ERR_ROOT_CA_CHECK;
    }
    return RESULT_OK;
}

ResultCode delTrustedCert(const std::string &fileName) {
    ApplicationLoginScope login;
    ResultCode rv = storeAdminLogin(login);
    if (rv != RESULT_OK) return rv;
    ReplaceOutcome outcome = ReplaceOutcome::Unchanged;
    rv = isTrustedSlotFile(fileName) ? deleteStoreFile(fileName, isStoredCaText, outcome)
                                     : ERR_GENERIC;
    {
        std::lock_guard<std::mutex> lock(certStore.trustedCertMutex);
        follow(certStore.trustedCertMap, fileName, outcome, std::string(), false);
    }
    if (rv != RESULT_OK) {
        QLOG(CERT, "Failed to delete trusted CA from application '%s'", fileName.c_str());
        return ERR_STORE_DELETE;
    }
    return RESULT_OK;
}
