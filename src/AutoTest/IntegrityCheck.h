// The software integrity item: the certificate chain stored in the key
// application (top root -> vendor root -> device certificate) and the SM2
// signature, stored beside it, over the SM3 digest of the daemon executable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "util/ResultCode.h"

// Room for one DER certificate; a longer one is refused.
constexpr size_t CERT_DER_BUFFER = 2048;
// The signer ID of the chain's signatures and of the integrity signature.
constexpr const char *INTEGRITY_SIGNER_ID = "1234567812345678";

// 0 when the daemon executable's signature verifies with the device
// certificate that the stored chain vouches for; else the failing step's code
// (ERR_SELFTEST_INTEGRITY for a bad chain, digest or signature).
ResultCode integrityVerify();

// Reads and checks the chain; the device certificate's DER form is left in
// deviceCert (CERT_DER_BUFFER bytes) and its length.
ResultCode certChainVerify(const char *id, int idLength, uint8_t *deviceCert, size_t &deviceCertLength);

// The first PEM certificate of the bytes as DER: 0, or 1 when none decodes or
// its DER form exceeds CERT_DER_BUFFER.
int loadPemCert(const std::vector<uint8_t> &pem, uint8_t *der, size_t &derLength);

// The SM3 digest (32 bytes) of the daemon executable: 0, or 1 when it cannot be read.
int sm3FileDigest(uint8_t *out);
