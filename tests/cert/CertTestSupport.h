// Shared helpers of the certificate-store tests: the test PKI made at build
// time, damaged copies of its files, and a simulated key holding the module's
// application.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "SimulatedKey.h"
#include "skf/skf.h"

namespace certtest {

using Bytes = std::vector<uint8_t>;

// The bytes of a file of the test PKI (CERT_PKI_DIR); fails the test when missing.
std::string pkiText(const std::string &name);
Bytes pkiBytes(const std::string &name);
// Seconds since the PKI file was last written.
long pkiAge(const std::string &name);

// DER and PEM forms of a certificate text.
Bytes pemToDer(const std::string &pem);
std::string derToPem(const Bytes &der);
// The certificate with the last byte of its signature changed.
std::string withBrokenSignature(const std::string &pem);
// The common name of the certificate's subject.
std::string subjectCn(const std::string &pem);

// Empties every member of the store.
void clearStore();
// Removes every file of the key application but the PIN archives: the store's
// files an earlier test of the same process left.
void removeStoreFiles();

// A fresh simulated key in a temporary SKF_TOKEN_ROOT, holding the module's
// application with both PIN archives and no login open; deviceHandles point at
// it. One per test process (ctest runs each test in its own process).
using TestKey = SimulatedKey;
TestKey &testKey();
// Writes the key's PIN archives again, after a test removed or changed one.
void restorePinArchives();

// Puts a file into the application with the token tool (bypassing logins).
void putFile(const std::string &name, const Bytes &content, uint32_t readRights = 0xFF);
void putFile(const std::string &name, const std::string &content, uint32_t readRights = 0xFF);
void removeFile(const std::string &name);
// The file's content as the key shows it; false when it is missing.
bool getFile(const std::string &name, Bytes &content);
std::vector<std::string> fileNames();

}  // namespace certtest
