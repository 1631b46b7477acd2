/*
 * Makes the initialisation password from 16 bytes drawn by the key, or from the host's generator
 * when there is no device handle or the draw fails. Both ways pick from the same alphabet and wipe
 * their working string after copying it out.
 */
#include "manager/InitPassword.h"

#include <algorithm>
#include <random>

#include "KeyManager/DeviceHandles.h"
#include "KeyManager/DeviceRandomLock.h"
#include "util/WipeGuard.h"

const char INIT_PASSWORD_ALPHABET[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    "abcdefghijklmnopqrstuvwxyz"
    "0123456789"
    "!@#$%^&*()_+-=[]{}|;:',.<>?";
static_assert(sizeof(INIT_PASSWORD_ALPHABET) - 1 == INIT_PASSWORD_ALPHABET_SIZE,
              "the initialisation password alphabet has 89 characters");

namespace {
constexpr size_t kDrawnLength = 16;
}

std::string passwordFromRandomBytes(const uint8_t *bytes, size_t count) {
    std::string password;
    password.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        // One character per byte: 100 % 89 is 11, which picks 'L'.
        password += INIT_PASSWORD_ALPHABET[bytes[i] % INIT_PASSWORD_ALPHABET_SIZE];
    }
    return password;
}

void genFallbackPassword(std::string &password) {
    std::random_device device("default");
    std::mt19937 engine(device());
    std::uniform_int_distribution<int> lengthDistribution(12, 16);
    std::uniform_int_distribution<int> indexDistribution(
        0, static_cast<int>(INIT_PASSWORD_ALPHABET_SIZE) - 1);
    int length = lengthDistribution(engine);
    std::string drawn;
    // Reserved up front so that appending does not reallocate and leave partial passwords in freed
    // memory.
    drawn.reserve(static_cast<size_t>(length));
    for (int i = 0; i < length; ++i) drawn += INIT_PASSWORD_ALPHABET[indexDistribution(engine)];
    std::shuffle(drawn.begin(), drawn.end(), engine);
    secureWipe(password);
    password = drawn;
    secureWipe(drawn);
}

void genRandomPassword(std::string &password) {
    secureWipe(password);
    uint8_t bytes[kDrawnLength] = {};
    WipeGuard wipe(bytes);
    DEVHANDLE device = deviceHandles.hDev.load();
    // Starts as a failure, so a missing device takes the fallback path too.
    ULONG rv = 1;
    if (device != nullptr) {
        // Held for the draw alone; the block's end releases it before any fallback.
        auto lock = lockDeviceRandom();
        rv = SKF_GenRandom(device, bytes, kDrawnLength);
    }
    if (rv != SAR_OK) {
        genFallbackPassword(password);
        return;
    }
    std::string drawn = passwordFromRandomBytes(bytes, kDrawnLength);
    password = drawn;
    secureWipe(drawn);
}
