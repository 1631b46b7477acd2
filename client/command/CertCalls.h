// The console's certificate-service calls: the white and trusted name lists,
// the CRLs, the trusted CA slots and chain verification. Each answers 0, the
// gRPC status code of a failed call, the daemon's ret when it refused, or -1
// for a local failure before the call.
#pragma once

#include <string>
#include <vector>

#include "Client.h"

namespace ClientCommand {

int addWhiteList(Client &client, const std::string &commonName);
int delWhiteList(Client &client, const std::string &commonName);
int listWhiteList(Client &client);
int addTrustList(Client &client, const std::string &commonName);
int delTrustList(Client &client, const std::string &commonName);
int listTrustList(Client &client);

// CRLs travel under the base name of the path typed: import and delete take
// the bare name, export and info the stored name the listing shows.
int importCRL(Client &client, const std::string &path);
int delCRL(Client &client, const std::string &name);
// The CRL named like the output file is written to it.
int exportCRL(Client &client, const std::string &outPath);
int infoCRL(Client &client, const std::string &name);
int listCRL(Client &client);

// slot: 0 root CA, 1 device root, 2 civil root.
int importTrustedCert(Client &client, int slot, const std::string &path);
// An empty output path prints the certificate instead.
int exportTrustedCert(Client &client, int slot, const std::string &outPath);
int delTrustedCert(Client &client, int slot);

// Prints the verdict: passed, expired, revoked or failed.
int verifyCertificateChain(Client &client, const std::string &certPath,
                           const std::vector<std::string> &middlePaths);

}  // namespace ClientCommand
