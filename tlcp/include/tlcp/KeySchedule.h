// Secrets derived during the handshake: master secret, key block and Finished.
#pragma once

#include <cstdint>
#include <string>

#include "tlcp/Crypto.h"

namespace tlcp {

// Keys of one direction of the record layer.
struct TrafficKeys {
    SecretBytes macKey;   // CBC suite only
    SecretBytes key;
    SecretBytes fixedIv;  // GCM: the 4-byte implicit nonce; CBC: derived, unused on the wire
};

bool isSupportedSuite(uint16_t suite);
// The suite's name as the configuration text uses it, or null.
const char *suiteName(uint16_t suite);
// 0 when the name is not one of the two suites.
uint16_t suiteFromName(const std::string &name);

bool deriveMasterSecret(const Bytes &preMaster, const Bytes &clientRandom,
                        const Bytes &serverRandom, SecretBytes &master);
// Splits the key block of the suite into the client's and the server's write keys.
bool deriveTrafficKeys(uint16_t suite, const Bytes &master, const Bytes &clientRandom,
                       const Bytes &serverRandom, TrafficKeys &client, TrafficKeys &server,
                       Bytes *keyBlockOut = nullptr);
// verify_data = PRF(master, label, SM3(transcript)); label "client finished"/"server finished".
bool computeVerifyData(const Bytes &master, const char *label, const Bytes &transcriptHash,
                       Bytes &verifyData);

}  // namespace tlcp
