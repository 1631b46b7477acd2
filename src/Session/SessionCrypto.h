// The daemon's side of the payload conventions: payloads wrapped under a
// session's key, and the login ciphertexts made under a key derived from an
// account name and its password.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "Payload/ByteArray.h"
#include "Session/SessionManager.h"
#include "skf/skf.h"
#include "util/ResultCode.h"

// Thrown when a name and a password together are too short to form a key.
// The RPC handler guard answers it with status UNKNOWN; nothing is counted.
class LoginKeyError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// 0 and the payload in out, or the SKF code (out untouched).
ResultCode decryptWithSessionKey(HANDLE sessionKey, const std::vector<uint8_t> &wrapped,
                                 std::vector<uint8_t> &out);
ResultCode encryptWithSessionKey(HANDLE sessionKey, const uint8_t *data, int length,
                                 std::vector<uint8_t> &out);

// Reads the stored password of an account: 0 and the password, or non-zero.
using AccountPasswordReader = int (*)(const std::string &name, std::string *password);
// The accounts module installs its reader here; null restores "no password".
void setAccountPasswordReader(AccountPasswordReader reader);

// Decrypts a LoginCipher field for userName (empty: the administrator). Throws
// LoginKeyError when no key can be formed from the name and the password.
ResultCode decryptLoginCiphertext(const uint32_t *elements, size_t count, std::vector<uint8_t> &out,
                                  const std::string &userName);

template <class RepeatedField>
ResultCode decryptLoginCiphertext(const RepeatedField &field, std::vector<uint8_t> &out,
                                  const std::string &userName) {
    return decryptLoginCiphertext(field.data(), static_cast<size_t>(field.size()), out, userName);
}
