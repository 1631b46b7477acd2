// One encryption in the key under a raw symmetric key: the steps that device
// authentication and the encryption key's envelope share.
#pragma once

#include <cstdint>
#include <string>

#include "skf/skf.h"

namespace ClientCommand {

// What each step reports when it fails, and how (the two callers print in
// different forms).
struct SymmetricStepTexts {
    const char *setKey;
    const char *init;
    const char *encrypt;
};
using CodeReporter = void (*)(const std::string &message, uint32_t code);

// SKF_SetSymmKey with the 16-byte key (SM1-ECB), SKF_EncryptInit with PKCS#7
// padding, SKF_Encrypt of `in` into `out` (room for the input and a padding
// block). The key object is closed on every path. The first failing step's
// code, after its report.
ULONG encryptUnderRawKey(DEVHANDLE device, BYTE *key, BYTE *in, ULONG inLength, BYTE *out,
                         ULONG *outLength, const SymmetricStepTexts &texts, CodeReporter report);

}  // namespace ClientCommand
