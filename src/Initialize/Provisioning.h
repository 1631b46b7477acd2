// Turning a blank key into the module's key (INIT) and back (RESET).
//
// INIT creates the workspace application with two generated PINs kept only
// in the key, copies the installed certificate and integrity files into it,
// creates the user container with its signing and encryption key pairs and
// records the administrator's account. Any failure once the application
// exists deletes it again, so the key is always either blank or complete
// (unless the deletion itself fails, or a kill or a pulled key cuts it off:
// the next INIT then replaces what is left, and a RESET removes it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "util/ResultCode.h"

// The values of InitializeReq.InitType; every other value is refused.
enum InitType : int { INIT = 0, RESET = 1 };

// "initialization", "reset", "reinitialize" (2, refused) or "UNKNOWN".
const char *getInitTypeName(const int &type);

// SKF's code for an operation the module does not offer.
constexpr ResultCode ERR_UNSUPPORTED_OPERATION = 0x0A000003;  // SAR_NOTSUPPORTYETERR
// SKF's code for a failed random-number generator.
constexpr ResultCode ERR_RANDOM_FAILED = 0x0A000012;  // SAR_GENRANDERR

// deviceAuthKey: DEVICE_AUTH_KEY_LENGTH (16) bytes. newPassword: the
// administrator's first password (INIT), ignored for RESET. An INIT of a key
// that holds a whole provisioning (ProvisioningCheck.h) changes nothing and
// answers 0, with skipped (when given) set to true.
ResultCode initializeModule(const int &type, const std::string &adminName,
                            const uint8_t *deviceAuthKey, const std::string &newPassword,
                            bool *skipped = nullptr);

// The generated application PINs: 16 characters of PIN_CHARSET.
constexpr size_t APPLICATION_PIN_LENGTH = 16;
// One character per random byte: PIN_CHARSET[byte % 62].
std::string pinFromRandomBytes(const uint8_t *bytes, size_t count);
// A fresh PIN drawn from the key; pin is left as it was on failure.
ResultCode genValidPinCode(std::string &pin);
