/*
 * Names the two cipher suites and derives the secrets of a connection. The pre-master secret and
 * both randoms give the master secret, which in turn gives the keys for each direction and the
 * Finished values. Each derivation is one call of prfSm3 with a label that sets it apart, and a
 * failure there comes back as false.
 */
#include "tlcp/KeySchedule.h"

#include "tlcp/Protocol.h"

namespace tlcp {

bool isSupportedSuite(uint16_t suite) {
    return suite == kEccSm2Sm4CbcSm3 || suite == kEccSm2Sm4GcmSm3;
}

const char *suiteName(uint16_t suite) {
    switch (suite) {
    case kEccSm2Sm4CbcSm3: return "ECC-SM2-SM4-CBC-SM3";
    case kEccSm2Sm4GcmSm3: return "ECC-SM2-SM4-GCM-SM3";
    default: return nullptr;
    }
}

uint16_t suiteFromName(const std::string &name) {
    for (uint16_t suite : {kEccSm2Sm4CbcSm3, kEccSm2Sm4GcmSm3}) {
        if (name == suiteName(suite)) return suite;
    }
    return 0;
}

bool deriveMasterSecret(const Bytes &preMaster, const Bytes &clientRandom,
                        const Bytes &serverRandom, SecretBytes &master) {
    Bytes seed(clientRandom);
    // The client random comes first here and the server random first in deriveTrafficKeys;
    // swapping either gives keys the server does not share.
    seed.insert(seed.end(), serverRandom.begin(), serverRandom.end());
    return prfSm3(preMaster, "master secret", seed, kMasterSecretLen, master.get());
}

bool deriveTrafficKeys(uint16_t suite, const Bytes &master, const Bytes &clientRandom,
                       const Bytes &serverRandom, TrafficKeys &client, TrafficKeys &server,
                       Bytes *keyBlockOut) {
    const bool cbc = suite == kEccSm2Sm4CbcSm3;
    if (!isSupportedSuite(suite)) return false;
    // GCM authenticates by itself, so it takes no MAC keys and both macKey fields end up empty.
    const size_t macLen = cbc ? kMacKeyLen : 0;
    const size_t ivLen = cbc ? kSm4BlockLen : kGcmFixedIvLen;
    Bytes seed(serverRandom);
    seed.insert(seed.end(), clientRandom.begin(), clientRandom.end());
    SecretBytes block;
    if (!prfSm3(master, "key expansion", seed, 2 * (macLen + kSm4KeyLen + ivLen), block.get()))
        return false;
    const uint8_t *p = block.data();
    auto take = [&p](SecretBytes &dst, size_t n) {
        dst.get().assign(p, p + n);
        p += n;
    };
    // The block is cut in this fixed order, client before server for each kind. With CBC the
    // client's key starts at offset 2 * macLen.
    take(client.macKey, macLen);
    take(server.macKey, macLen);
    take(client.key, kSm4KeyLen);
    take(server.key, kSm4KeyLen);
    take(client.fixedIv, ivLen);
    take(server.fixedIv, ivLen);
    if (keyBlockOut != nullptr) *keyBlockOut = block.get();
    return true;
}

bool computeVerifyData(const Bytes &master, const char *label, const Bytes &transcriptHash,
                       Bytes &verifyData) {
    return prfSm3(master, label, transcriptHash, kVerifyDataLen, verifyData);
}

}  // namespace tlcp
