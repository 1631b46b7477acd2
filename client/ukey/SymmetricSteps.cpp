/*
 * Loads a raw key into the device, sets up padding and encrypts one buffer, stopping at the first
 * failed step and passing its text and code to the caller's reporter.
 */
#include "SymmetricSteps.h"

#include <cstring>

#include "SkfHandles.h"

namespace ClientCommand {

ULONG encryptUnderRawKey(DEVHANDLE device, BYTE *key, BYTE *in, ULONG inLength, BYTE *out,
                         ULONG *outLength, const SymmetricStepTexts &texts, CodeReporter report) {
    // Declared before the first return, so its destructor closes the key on each one.
    KeyHandle keyHandle;
    ULONG rv = SKF_SetSymmKey(device, key, SGD_SM1_ECB, keyHandle.out());
    if (rv != SAR_OK) {
        report(texts.setKey, rv);
        return rv;
    }
    BLOCKCIPHERPARAM parameters;
    std::memset(&parameters, 0, sizeof parameters);
    parameters.PaddingType = 1;
    rv = SKF_EncryptInit(keyHandle.get(), parameters);
    if (rv != SAR_OK) {
        report(texts.init, rv);
        return rv;
    }
    rv = SKF_Encrypt(keyHandle.get(), in, inLength, out, outLength);
    if (rv != SAR_OK) report(texts.encrypt, rv);
    return rv;
}

}  // namespace ClientCommand
