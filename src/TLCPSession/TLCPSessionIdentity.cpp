// The manager's operations on the client identity files.
#include <vector>

#include "KeyManager/KeyPrimitives.h"
#include "Logger/Logger.h"
#include "TLCPSession/TLCPSessionManager.h"
#include "util/WipeGuard.h"

namespace {

bool isKeyType(int type) { return type == SIGN_KEY || type == ENC_KEY; }

}  // namespace

// Whether connections are allowed is decided again from the complete set of files: importing the
// CA alone keeps the flag at 1 while any other file is absent. A failed write leaves the flag as
// it was.
int TLCPSessionManager::importCACertificate(const std::string &pem) {
    const int rv = TLCPDependInterface::writeSessionFile(CA_CERT, pem);
    if (rv != TLCP_OK) {
        QLOG(TLCP, "Failed to import CA certificate file");
        return rv;
    }
    setCertsMissing(TLCPDependInterface::checkSessionFiles() ? 0 : 1);
    return TLCP_OK;
}

// Generates a key pair, stores it under keyType and then builds the certificate request from the
// same key text. The key is stored before the request is made, so a failure in the request step
// leaves the new key on file and the missing flag set; request is then unchanged.
int TLCPSessionManager::generateClientKeyPair(const TLCPCertSubject &subject, int keyType,
                                              std::string &request) {
    const std::string typeName = TLCPDependInterface::getSessionFileTypeName(keyType);
    QLOG(TLCP, "Start to generate client key pair, type is %s", typeName.c_str());
    if (!isKeyType(keyType)) return TLCP_FAILED;
    ECCPRIVATEKEYBLOB privateKey{};
    ECCPUBLICKEYBLOB publicKey{};
    // The guards are set up before the blobs are filled, so the early returns below are covered
    // too.
    WipeGuard wipePrivate(&privateKey, sizeof privateKey);
    WipeGuard wipePublic(&publicKey, sizeof publicKey);
    if (TLCPDependInterface::genSM2KeyPair(&privateKey, &publicKey) != TLCP_OK) {
        QLOG(TLCP, "Failed to generate sign key pair");
        return TLCP_FAILED;
    }
    std::string keyFile = TLCPDependInterface::keyFileFromBlobs(privateKey, publicKey);
    WipeGuard wipeKeyFile(keyFile);
    if (TLCPDependInterface::writeSessionFile(keyType, keyFile) != TLCP_OK) {
        QLOG(TLCP, "Failed to import %s file", typeName.c_str());
        return TLCP_FAILED;
    }
    // The certificate on file belongs to the old key until a new one is imported.
    setCertsMissing(1);
    std::vector<char> text(TLCP_CSR_MAX, '\0');
    // Carries the buffer size in and the length of the request out; the assign below copies
    // exactly that many bytes.
    size_t length = text.size();
    if (TLCPDependInterface::generateCSR(keyFile, subject, length, text.data()) != TLCP_OK) {
        QLOG(TLCP, "Failed to generate signature certificate request file");
        return TLCP_FAILED;
    }
    request.assign(text.data(), length);
    return TLCP_OK;
}

// Stores a certificate only after checking it against the private key already on file, so the key
// has to be generated first. The key and certificate types must be of the same kind: SIGN_KEY with
// ENC_CERT is refused before any file is read.
int TLCPSessionManager::importClientCertificate(const std::string &pem, int keyType,
                                                int certType) {
    if (!(keyType == SIGN_KEY && certType == SIGN_CERT) &&
        !(keyType == ENC_KEY && certType == ENC_CERT))
        return TLCP_FAILED;
    const std::string typeName = TLCPDependInterface::getSessionFileTypeName(keyType);
    std::string keyFile;
    // Bound to the still empty string, so the key text is covered from the moment it is read.
    WipeGuard wipeKeyFile(keyFile);
    int rv = TLCPDependInterface::readSessionFile(keyType, keyFile);
    if (rv != TLCP_OK) {
        QLOG(TLCP, "Failed to read %s file", typeName.c_str());
        return rv;
    }
    tlcp::PkeyPtr key(TLCPDependInterface::createSM2PKey(keyFile));
    if (!key) {
        QLOG(TLCP, "Failed to generate EVP_PKEY from %s", typeName.c_str());
        return TLCP_FAILED;
    }
    // Checked before the write, so a certificate that does not match leaves the stored one in
    // place.
    rv = TLCPDependInterface::verifyKeyCertMatch(key.get(), pem);
    if (rv != TLCP_OK) {
        QLOG(TLCP, "Failed to verify key and certificate match");
        return rv;
    }
    rv = TLCPDependInterface::writeSessionFile(certType, pem);
    if (rv != TLCP_OK) {
        QLOG(TLCP, "Failed to import signature certificate file");
        return rv;
    }
    // One matching pair is not enough: after the signing certificate is imported, the flag stays 1
    // while the encryption files or the CA are absent.
    setCertsMissing(TLCPDependInterface::checkSessionFiles() ? 0 : 1);
    return TLCP_OK;
}
