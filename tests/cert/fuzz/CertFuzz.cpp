// Feeds one input to every certificate and CRL parsing entry: as PEM text
// (its later certificate blocks as the intermediates sent with it), as a DER
// certificate to the checks and, wrapped in PEM, as a leaf and as an
// intermediate of a chain, and as a CRL to the revocation test and the
// printer; and as a trusted CA text and a name list of the store. The store
// holds the test root and a CRL of the test intermediate, and its name lists
// name the test hierarchy, so chain building, the list tests and the
// revocation check run too.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cert/CertCheck.h"
#include "cert/CertLimits.h"
#include "cert/CertStore.h"
#include "cert/CrlManagement.h"
#include "util/Constants.h"

namespace {

std::string readPki(const char *name) {
    std::ifstream in(std::string(CERT_PKI_DIR) + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Fixture {
    std::string inter = readPki("inter.pem");
    DerBytes leafDer;
    Fixture() {
        certStore.trustedCertMap[TRUSTED_CA_FILE] = readPki("root.pem");
        const std::string crl = readPki("inter.crl");
        certStore.crlMap[std::string(CRL_FILE_PREFIX) + "inter"] = {crl.begin(), crl.end()};
        certStore.whiteList = {"leaf.example", "revoked.example", "sub-leaf.example",
                               "Store Test Inter", "Store Test Sub"};
        certStore.trustedList = {"Store Test Root", "Store Test Inter", "Store Test Sub"};
        decodeFirstPemCert(readPki("leaf-revoked.pem"), MAX_CERT_DER, leafDer);
    }
};

// The certificate blocks after the first, as a chain file sends them: at most
// one more than a chain may have, so that the refusal of too many is reached.
PemList laterCertBlocks(const std::string &text) {
    static const std::string end = "-----END CERTIFICATE-----";
    PemList blocks;
    size_t from = text.find(end);
    while (from != std::string::npos && blocks.size() <= MAX_INTERMEDIATE_CERTS) {
        from += end.size();
        const size_t next = text.find(end, from);
        if (next == std::string::npos) break;
        blocks.push_back(text.substr(from, next + end.size() - from));
        from = next;
    }
    return blocks;
}

// The PEM text of DER bytes, as a caller would send the certificate, so that
// mutations of the DER form (far likelier to stay a certificate than those of
// base64 text) reach chain building too.
std::string pemOf(const uint8_t *data, size_t size) {
    std::string base64(4 * ((size + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&base64[0]), data,
                                       static_cast<int>(size));
    base64.resize(length > 0 ? static_cast<size_t>(length) : 0);
    std::string text = "-----BEGIN CERTIFICATE-----\n";
    for (size_t at = 0; at < base64.size(); at += 64) text += base64.substr(at, 64) + "\n";
    return text + "-----END CERTIFICATE-----\n";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The checks log every refusal; the fuzzer's own output matters here.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Fixture fixture;
    const std::string text(reinterpret_cast<const char *>(data), size);
    const DerBytes bytes(data, data + size);

    // Each entry below also parses the fixture's certificates, which costs far
    // more (OpenSSL's key decoders) than refusing the input: the entries that
    // read the input as PEM run only for text with a PEM block, those that
    // read it as DER only for bytes that begin as a SEQUENCE does.
    if (text.find("-----BEGIN") != std::string::npos) {
        verifyCertificateChain(text, laterCertBlocks(text), false, false, true);
        verifyCertificateChain(fixture.inter, {text}, true, true, true);
        verifyByCaCert(fixture.leafDer, text);
    }
    if (size > 0 && data[0] == 0x30) {
        const std::string pem = pemOf(data, size);
        verifyCertificateChain(pem, {fixture.inter}, false, false, true);
        verifyCertificateChain(fixture.inter, {pem}, true, true, true);
        checkCert(bytes, false, false);
        checkCaCert(bytes, CaCheckMode::Intermediate);
        checkCaCert(bytes, CaCheckMode::TrustedCa);
        verifyByCaCert(bytes, fixture.inter);
        isRevokedByCrl(fixture.leafDer, fixture.inter, bytes);
        std::string printed;
        printCrl(bytes, printed);
    }

    // A trusted CA text and a name list as the key hands them back (the
    // key-file target checks what the lists read).
    isStoredCaText(bytes);
    isWholeListFile(bytes);
    splitListFile(bytes);
    return 0;
}
