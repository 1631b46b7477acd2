// SM4 done inside a USB key through the SKF calls: the session-key wrapping of
// payloads (zero IV, PKCS#7 padding, one update) and the CBC cipher of login
// secrets under a key and IV derived from a name and a password.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "skf/skf.h"

namespace payload {

// Owns a key handle made by SKF_SetSymmKey and closes it on every path.
class SkfKey {
  public:
    SkfKey() = default;
    explicit SkfKey(HANDLE handle) : handle_(handle) {}
    ~SkfKey() { reset(); }
    SkfKey(const SkfKey &) = delete;
    SkfKey &operator=(const SkfKey &) = delete;
    HANDLE get() const { return handle_; }
    HANDLE *out() {
        reset();
        return &handle_;
    }
    void reset();

  private:
    HANDLE handle_ = nullptr;
};

// Wrapped size of an n-byte payload: always one to sixteen bytes of padding.
constexpr size_t wrappedLength(size_t n) { return 16 * (n / 16 + 1); }

// SM4 with the mode bound to key, IV zero, PaddingType 1, in one update.
// 0 and the result in out, or the SKF code (out untouched).
int wrapPayload(HANDLE key, const uint8_t *data, size_t length, std::vector<uint8_t> *out);
int unwrapPayload(HANDLE key, const uint8_t *data, size_t length, std::vector<uint8_t> *out);

// SM4-CBC under the derived key and IV (16 bytes each) on the given device.
// Plaintexts above MAX_LOGIN_PLAINTEXT answer SAR_INVALIDPARAMERR.
int loginCipherEncrypt(DEVHANDLE dev, const std::string &key, const std::string &iv,
                       const uint8_t *plain, size_t length, std::vector<uint8_t> *out);
int loginCipherDecrypt(DEVHANDLE dev, const std::string &key, const std::string &iv,
                       const uint8_t *cipher, size_t length, std::vector<uint8_t> *out);

// Zeroes a byte vector or string and empties it.
void wipeBytes(std::vector<uint8_t> *bytes);
void wipeString(std::string *text);

}  // namespace payload
