// Whether a certificate is acceptable to the module: its own checks and the
// name lists, a chain to a CA of the store, and no cached CRL revoking it.
// Signatures are SM2 with the signer ID; nothing here uses the key.
#pragma once

#include <string>
#include <vector>

#include "cert/CertParse.h"
#include "util/ResultCode.h"

enum class CaCheckMode { Intermediate, TrustedCa };

using PemList = std::vector<std::string>;

// 0, 1 (malformed), 0x4010, 0x400E, 0x400F, 0x4011, 0x4012, 0x5000,
// or 0x1001 for more than MAX_INTERMEDIATE_CERTS intermediates; while a list
// it tests is not loaded from the key, the code that kept it from loading
// (0x4012 when no anchor is cached either).
ResultCode verifyCertificateChain(const std::string &certText, const PemList &intermediates,
                                  bool skipWhiteList, bool skipTrustedList, bool useTrustedCa);

// 0, 1, 0x4010, 0x400E, 0x400F, or the load code of a list not loaded (with
// refusedForUnreadList, when given, set to true).
ResultCode checkCert(const DerBytes &der, bool skipWhiteList, bool skipTrustedList,
                     bool *refusedForUnreadList = nullptr);
// 0, 0x4005, 0x4007, 0x4009, 0x4010.
ResultCode checkCaCert(const DerBytes &der, CaCheckMode mode);
// 0 verified, 1 not verified, 0x5000 when the CA text is unreadable.
ResultCode verifyByCaCert(const DerBytes &der, const std::string &caText);
bool verifyMiddleCert(const PemList &caList, const std::string &intermediate, bool skipWhiteList,
                      bool skipTrustedList);
// Appends every intermediate that chains onto the list; always 0.
ResultCode buildMiddleChain(const PemList &intermediates, PemList &caList, bool skipWhiteList,
                            bool skipTrustedList);
// 0 with the issuing CA's text, or 0x4012.
ResultCode findRootCa(const PemList &caList, const DerBytes &der, std::string &issuer);
// 0 or 0x4011, over copies of the cached CRLs.
ResultCode checkRevocation(const DerBytes &der, const std::string &issuerText);
bool isRevokedByCrl(const DerBytes &der, const std::string &issuerText,
                    const std::vector<uint8_t> &crlContent);
bool crlContainsCert(const DerBytes &der, X509 *issuer, const std::vector<uint8_t> &crlDer);
