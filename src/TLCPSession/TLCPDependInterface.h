// The TLCP client identity kept in the key application: the CA certificate the
// server must chain to, and the client's signing and encryption certificates
// with their keys. Key files are the raw 96-byte form d || x || y (each 32
// bytes, big-endian). Results are 0 or TLCP_FAILED (3), every failure logged.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "skf/skf.h"

enum TLCPSessionFileType : int {
    CA_CERT = 0,
    SIGN_CERT = 1,
    SIGN_KEY = 2,
    ENC_CERT = 3,
    ENC_KEY = 4,
};

constexpr size_t TLCP_KEY_FILE_SIZE = 96;
constexpr size_t TLCP_CSR_MAX = 2048;

// The subject of a certificate request; an empty entry is left out.
struct TLCPCertSubject {
    std::string mCountry;
    std::string mStateName;
    std::string mLocality;
    std::string mOrganization;
    std::string mOrganizationUnit;
    std::string mCommonName;
};

class TLCPDependInterface {
public:
    // Files in the key application.
    static int getSessionFileName(int type, std::string &name);
    // "CA Certificate", "Signature Key", ...; "UNKNOWN" for other values.
    static std::string getSessionFileTypeName(int type);
    static int sessionFileExists(int type, int &exists);
    // True when all five files exist.
    static bool checkSessionFiles();
    // Key files need the administrator login on the application.
    static int readSessionFile(int type, std::string &out);
    // Replaces the file; certificates readable by anyone, keys by the
    // administrator only, every file writable by the administrator only.
    static int writeSessionFile(int type, const std::string &content);

    // Key material.
    static int genRandomBytes(size_t length, std::vector<uint8_t> &out);
    static int genSM2KeyPair(ECCPRIVATEKEYBLOB *privateKey, ECCPUBLICKEYBLOB *publicKey);
    // The 96-byte key file made from the blobs' low 32 bytes of each field.
    static std::string keyFileFromBlobs(const ECCPRIVATEKEYBLOB &privateKey,
                                        const ECCPUBLICKEYBLOB &publicKey);
    // An SM2 key object, or null (wrong length, point not on the curve).
    static EVP_PKEY *createSM2PKey(const std::string &keyFile);
    // The first PEM certificate of the text, or null.
    static X509 *loadCertificate(const std::string &pem);
    static EVP_PKEY *getCertPublicKey(const std::string &pem);
    // 1 success, 0 failure; the library's SM2 signature (DER) with SM3 and its
    // default signer ID. Only verifyTestMessage checks it.
    static int signTestMessage(EVP_PKEY *key, const uint8_t *data, size_t length,
                               std::vector<uint8_t> &signature);
    // 1 when the signature verifies, 0 otherwise.
    static int verifyTestMessage(EVP_PKEY *publicKey, const uint8_t *data, size_t length,
                                 const std::vector<uint8_t> &signature);
    // 0 when the certificate's public key belongs to key.
    static int verifyKeyCertMatch(EVP_PKEY *key, const std::string &certPem);
    // A PKCS#10 request in PEM, signed SM2-with-SM3; length is the capacity on
    // entry and the text's length on success.
    static int generateCSR(const std::string &keyFile, const TLCPCertSubject &subject,
                           size_t &length, char *buffer);
};
