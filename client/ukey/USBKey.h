// The client's own USB key: the key the console logs in with. It holds the
// client application, a marker file that says the key was prepared, and a
// container with a signing and an encryption key pair. After login it also
// holds the session key that wraps every secret payload.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "skf/skf.h"

namespace ClientCommand {

class USBKey {
public:
    enum INIT_TYPE { INIT = 0, REINIT = 1, RESET = 2 };

    USBKey() = default;
    ~USBKey();
    USBKey(const USBKey &) = delete;
    USBKey &operator=(const USBKey &) = delete;

    // Connects, opens the client application, logs in with the user PIN, checks
    // the marker file and opens the container. Answers 0 or the failing code.
    ULONG open(const std::string &device, const std::string &userPin);
    // Releases every handle; answers the result of the last release made.
    ULONG close();
    bool checkValidity() const;
    const std::string &getDeviceName() const { return deviceName; }
    DEVHANDLE &getDeviceHandle() { return hDev; }
    int getState() const { return state; }

    // The public key of the container's encryption pair.
    ULONG exportEncryptPublicKey(ECCPUBLICKEYBLOB *blob);
    // Imports the session key wrapped to the encryption key (164 + CipherLen bytes).
    ULONG importSessionKey(const ECCCIPHERBLOB *cipher);

    // Wrap and unwrap payloads (one byte per element) with the session key.
    int sessionKeyEncrypt(const std::vector<uint32_t> &in, std::vector<uint32_t> &out);
    int sessionKeyDecrypt(const std::vector<uint32_t> &in, std::vector<uint32_t> &out);

    // Prepares (INIT), re-keys with a new PIN (REINIT) or clears (RESET) a key.
    static ULONG initDevice(INIT_TYPE type, const std::string &device,
                            const std::vector<uint8_t> &authCode, const std::string &pin,
                            const std::string &oldPin);
    // Makes an SM2 pair in software and imports it, enveloped under the
    // container's signing key, as the container's encryption pair.
    static ULONG genEncryptKeyPair(DEVHANDLE device, HCONTAINER container);

private:
    void forgetCredentials();

    DEVHANDLE hDev = nullptr;
    HAPPLICATION hApp = nullptr;
    HCONTAINER hContainer = nullptr;
    HANDLE hSessionKey = nullptr;
    std::string deviceName;
    std::string pin;
    int state = 0;
};

// Device authentication with the first 16 bytes of the code (zero-padded).
ULONG authenticateDevice(DEVHANDLE device, const std::vector<uint8_t> &authCode);
// Splits a list of zero-terminated names that ends with an empty name.
void splitNameList(const char *list, ULONG length, std::vector<std::string> &names);

}  // namespace ClientCommand
