// Feeds one input to every certificate and CRL parsing entry: as PEM text and
// as DER certificate to the checks, and as a CRL to the revocation test and
// the printer. The store holds the test root, so chain building runs too.
#include <cstddef>
#include <cstdint>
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
        decodeFirstPemCert(readPki("leaf-revoked.pem"), MAX_CERT_DER, leafDer);
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The checks log every refusal; the fuzzer's own output matters here.
    std::freopen("/dev/null", "w", stdout);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Fixture fixture;
    const std::string text(reinterpret_cast<const char *>(data), size);
    const DerBytes bytes(data, data + size);

    verifyCertificateChain(text, {fixture.inter}, false, false, true);
    verifyCertificateChain(fixture.inter, {text}, true, true, true);
    checkCert(bytes, false, false);
    checkCaCert(bytes, CaCheckMode::Intermediate);
    verifyByCaCert(bytes, fixture.inter);
    verifyByCaCert(fixture.leafDer, text);

    isRevokedByCrl(fixture.leafDer, fixture.inter, bytes);
    std::string printed;
    printCrl(bytes, printed);
    return 0;
}
