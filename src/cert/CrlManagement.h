// Changes of the store for the certificate service: CRLs and the three
// trusted CA slots. The key file changes first, then the cache.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/ResultCode.h"

// The file of a trusted CA slot (0, 1, 2), an empty name for any other value.
std::string trustedSlotFileName(int slot);

// CRLs are imported and deleted under their bare name; the key file and the
// cache key are CRL_FILE_PREFIX + name. The name goes to the key as given:
// the certificate service checks what its callers send. With MAX_CRL_COUNT
// CRLs stored, an import (a replacement too) answers 0x4017 and changes nothing.
ResultCode importCRL(const std::string &name, const std::vector<uint8_t> &content);
ResultCode delCRL(const std::string &name);
// The text form of a CRL in DER: 0x5003 when it is none.
ResultCode printCrl(const std::vector<uint8_t> &der, std::string &text);
// The text form of a stored CRL, named by its stored file name.
ResultCode infoCRL(const std::string &fileName, std::string &text);

// A file name that is not one of the three slots fails like a refused key
// write (0x4004) or delete (0x5002).
ResultCode importTrustedCert(const std::string &fileName, const std::string &pemText);
ResultCode delTrustedCert(const std::string &fileName);
