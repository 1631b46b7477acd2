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
// text ("critical,digitalSignature", "serverAuth,clientAuth", the Netscape
// cert type "client"; null leaves the extension out) and whether it is a CA.
struct Usage {
    const char *keyUsage = nullptr;
    const char *extendedKeyUsage = nullptr;
    bool ca = false;
    const char *netscapeCertType = nullptr;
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
// The same certificate (subject, serial, issuer name, extensions) for a new key,
// signed by issuer: a twin that only its key and signature tell apart.
Identity twinOf(const Identity &original, const Identity &issuer);
// A root CA of the same name and serial as ca, with a key of its own.
Identity twinRootOf(const Identity &ca);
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
