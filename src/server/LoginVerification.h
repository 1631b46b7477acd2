// The daemon's check of a login: the account and its tries, the login token
// sent under a key derived from the account's password, and the session key
// made for the client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Session/SessionManager.h"
#include "skf/skf.h"
#include "util/ResultCode.h"

// Room for the exported session key blob: 164 bytes of header and up to 256
// bytes of wrapped key.
constexpr size_t SESSION_KEY_CIPHER_ROOM = 256;
struct SessionKeyBlob {
    alignas(ECCCIPHERBLOB) uint8_t bytes[sizeof(ECCCIPHERBLOB) + SESSION_KEY_CIPHER_ROOM];
    ECCCIPHERBLOB *blob() { return reinterpret_cast<ECCCIPHERBLOB *>(bytes); }
};

// state: the module state the login runs in. retries receives the account's
// (or the initialisation password's) remaining tries. ERR_AUTH_FAILED means a
// wrong password (or a token that is not this session's); a right password in
// a token outside its time window answers ERR_TIME_PARAM. An administrator's
// lock that has run out is lifted first (AdminLock.h). Unless noSessKey, the
// session's key is replaced by a fresh one exported into cipher. The caller
// holds session.keyUseMutex.
ResultCode verifyLoginToken(Session &session, int state, bool noSessKey,
                            const std::string &userName, uint32_t keyLength,
                            const uint32_t *tokenElements, size_t tokenCount, uint32_t &retries,
                            ECCCIPHERBLOB *cipher);
