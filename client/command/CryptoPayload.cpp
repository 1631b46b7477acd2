/*
 * Converts payloads between byte strings and the 32-bit elements used on the wire, one byte per
 * element, and wraps or unwraps them with the session key of the client's USB key. Failures are
 * printed here, so callers need only stop on false.
 */
#include "command/CryptoPayload.h"

#include <iostream>

#include "util/WipeGuard.h"

namespace ClientCommand {
namespace CryptoPayload {

std::vector<uint32_t> elementsOf(const std::string &bytes) {
    std::vector<uint32_t> elements;
    elements.reserve(bytes.size());
    // Reading through unsigned char matters: byte 0xFF becomes 255, where a signed char would turn
    // into 4294967295.
    for (unsigned char byte : bytes) elements.push_back(byte);
    return elements;
}

std::vector<uint32_t> elementsOf(const std::vector<uint8_t> &bytes) {
    return std::vector<uint32_t>(bytes.begin(), bytes.end());
}

std::string bytesOf(const std::vector<uint32_t> &elements) {
    std::string bytes;
    bytes.reserve(elements.size());
    for (uint32_t element : elements) bytes.push_back(static_cast<char>(element & 0xFFu));
    return bytes;
}

void wipeElements(std::vector<uint32_t> &elements) {
    // The length is in bytes, four for each element; the vector keeps its size.
    secureWipe(elements.data(), elements.size() * sizeof(uint32_t));
}

bool wrap(Client &client, const std::vector<uint32_t> &in, std::vector<uint32_t> &out,
          const char *failureLine) {
    USBKey *key = client.usbKey();
    // The null test comes first, so a client without a key fails with the same line as a failed
    // encryption.
    if (key == nullptr || key->sessionKeyEncrypt(in, out) != 0) {
        std::cout << failureLine << std::endl;
        return false;
    }
    return true;
}

bool unwrapElements(Client &client, const std::vector<uint32_t> &in, std::vector<uint32_t> &out) {
    USBKey *key = client.usbKey();
    if (key == nullptr || key->sessionKeyDecrypt(in, out) != 0) {
        std::cout << "Failed to decrypt data" << std::endl;
        return false;
    }
    return true;
}

bool checkInputLength(std::size_t length, std::size_t maxBytes) {
    // A length equal to maxBytes is accepted.
    if (length > maxBytes) {
        std::cout << "The input file has " << length << " bytes, at most " << maxBytes
                  << " bytes are accepted." << std::endl;
        return false;
    }
    return true;
}

}  // namespace CryptoPayload
}  // namespace ClientCommand
