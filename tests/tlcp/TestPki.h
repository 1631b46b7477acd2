// A throw-away SM2 certificate hierarchy made at run time for the tests.
#pragma once

#include <string>

#include "tlcp/Crypto.h"

namespace tlcptest {

struct Identity {
    tlcp::PkeyPtr key;
    tlcp::X509Ptr cert;
};

enum class KeyUse { kCa, kSign, kEncrypt };

// What a certificate is for: the usage extensions in OpenSSL's configuration
// text ("critical,digitalSignature", "serverAuth,clientAuth"; null leaves the
// extension out) and whether it is a CA.
struct Usage {
    const char *keyUsage = nullptr;
    const char *extendedKeyUsage = nullptr;
    bool ca = false;
};
// What a CA, or a signing or encryption certificate of a TLCP peer, carries.
Usage usageOf(KeyUse use);

Identity makeRootCa(const std::string &commonName);
// Validity runs from now + notBeforeDays to now + notAfterDays.
Identity issue(const Identity &issuer, const std::string &commonName, const Usage &usage,
               int notBeforeDays = -1, int notAfterDays = 365);
// A certificate for a key of the caller's, for example one not on the SM2 curve.
Identity issueForKey(const Identity &issuer, const std::string &commonName, const Usage &usage,
                     tlcp::PkeyPtr key, int notBeforeDays = -1, int notAfterDays = 365);
inline Identity issue(const Identity &issuer, const std::string &commonName, KeyUse use,
                      int notBeforeDays = -1, int notAfterDays = 365) {
    return issue(issuer, commonName, usageOf(use), notBeforeDays, notAfterDays);
}

// The identities a server and a client need, all under one CA.
struct Pki {
    Identity ca;
    Identity serverSign;
    Identity serverEnc;
    Identity clientSign;
    Identity clientEnc;
};
Pki makePki(const std::string &caName = "Test TLCP CA");

}  // namespace tlcptest
