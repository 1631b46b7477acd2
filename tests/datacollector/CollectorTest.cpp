// Every group of test data that the key makes, recomputed with OpenSSL: key
// pairs are pairs, ciphertexts decrypt to the plaintext, signatures verify,
// digests and SM4 outputs are equal.
#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>

#include "CollectorFixture.h"
#include "KeyManager/DeviceRandomLock.h"
#include "Session/RoleType.h"
#include "manager/Manager.h"
#include "manager/ModuleState.h"
#include "server/DataCollectorServiceImpl.h"
#include "util/ResultCode.h"

namespace {

using S = DataCollectorService::Stub;

// The SM2 key of (public, private) when OpenSSL accepts them as one pair, else null.
Pkey keyPairOf(const EccPublicKeyBlob &pubProto, const EccPrivateKeyBlob &privProto) {
    // The sizes are checked first, so the reads of bytes 32 to 63 below stay in range; a malformed
    // blob gives null, just as a mismatched pair does.
    if (pubProto.xcoordinate_size() != 64 || pubProto.ycoordinate_size() != 64 ||
        privProto.privatekey_size() != 64 || pubProto.bitlen() != 256 ||
        privProto.bitlen() != 256) {
        return nullptr;
    }
    // The 64-byte field holds the 32-byte scalar right-aligned, so its last half is taken.
    Bytes scalar;
    for (int i = 32; i < 64; ++i) scalar.push_back(static_cast<uint8_t>(privProto.privatekey(i)));
    return sm2KeyPair(blobOfProto(pubProto), scalar);
}

// The 96 + n byte image X | Y | HASH | C as the DER ciphertext OpenSSL reads.
Bytes cipherImageToDer(const Bytes &image) {
    // The area starts as zeros, which leaves the first 32 bytes of each 64-byte coordinate as
    // padding when the values are copied to offset 32.
    Bytes area(164 + image.size(), 0);
    auto *blob = reinterpret_cast<ECCCIPHERBLOB *>(area.data());
    std::memcpy(blob->XCoordinate + 32, image.data(), 32);
    std::memcpy(blob->YCoordinate + 32, image.data() + 32, 32);
    std::memcpy(blob->HASH, image.data() + 64, 32);
    // The image must hold at least 96 bytes, or this unsigned subtraction wraps. An image of 112
    // bytes gives a ciphertext of 16.
    blob->CipherLen = static_cast<ULONG>(image.size() - 96);
    std::memcpy(blob->Cipher, image.data() + 96, image.size() - 96);
    return cipherToDer(*blob);
}

// Expects r and s as 32 bytes each, one after the other, and right-aligns both in the wider blob
// fields.
Bytes signatureImageToDer(const Bytes &image) {
    ECCSIGNATUREBLOB blob{};
    std::memcpy(blob.r + 32, image.data(), 32);
    std::memcpy(blob.s + 32, image.data() + 32, 32);
    return signatureToDer(blob);
}

}  // namespace

// Type 1 returns a key pair alone, types 2 and 3 add a ciphertext, and types 4 and 5 add a
// signature, all delivered in the cipherdata field.
TEST_F(CollectorTest, Sm2GroupsCheckOutWithOpenSsl) {
    struct Case {
        uint32_t type;
        uint32_t dataLen;
        // A ciphertext is 96 bytes longer than its plaintext, so 16 gives 112 and 80 gives 176. A
        // signature has 64 bytes whatever the input.
        size_t cipherLength;
    } cases[] = {{1, 32, 0}, {2, 16, 112}, {3, 80, 176}, {4, 32, 64}, {5, 32, 64}};
    for (const Case &c : cases) {
        SCOPED_TRACE("collectType " + std::to_string(c.type));
        auto reply = call<Sm2DataCollectorReply>(&S::Sm2DataCollector,
                                                 request<Sm2DataCollectorReq>(c.type, c.dataLen));
        ASSERT_EQ(reply.ret(), 0u);
        Pkey key = keyPairOf(reply.pubkey(), reply.privkey());
        // Stops here on a bad pair, because the checks below use the key.
        ASSERT_NE(key, nullptr) << "public and private key do not form a pair";
        const Bytes plain = bytesOf(reply.plaindata());
        const Bytes cipher = bytesOf(reply.cipherdata());
        EXPECT_EQ(cipher.size(), c.cipherLength);
        if (c.type == 1) {
            EXPECT_TRUE(plain.empty());
            continue;
        }
        // Also guarantees that other[0] below exists, since the lengths in the table are not 0.
        ASSERT_EQ(plain.size(), c.dataLen);
        if (c.type <= 3) {
            EXPECT_EQ(opensslDecrypt(key.get(), cipherImageToDer(cipher)), plain);
        } else {
            // The collected data is passed as the digest itself, without hashing it first.
            EXPECT_TRUE(opensslVerifyDigest(key.get(), plain, signatureImageToDer(cipher)));
            // One flipped bit must make verification fail, which shows that the check above does
            // not accept just any input.
            Bytes other = plain;
            other[0] ^= 1;
            EXPECT_FALSE(opensslVerifyDigest(key.get(), other, signatureImageToDer(cipher)));
        }
    }
}

TEST_F(CollectorTest, Sm3DigestsMatchOpenSsl) {
    struct Case {
        uint32_t type;
        uint32_t dataLen;
        // Marks the type whose digest covers the signer's id and public key as well as the
        // message; the reply carries these two fields for that type and leaves them out for the
        // others.
        bool withId;
    } cases[] = {{10, 16, false}, {0, 48, false}, {12, 80, false}, {11, 32, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE("collectType " + std::to_string(c.type));
        auto reply = call<Sm3DataCollectorReply>(&S::Sm3DataCollector,
                                                 request<Sm3DataCollectorReq>(c.type, c.dataLen));
        ASSERT_EQ(reply.ret(), 0u);
        const Bytes message = bytesOf(reply.message());
        ASSERT_EQ(message.size(), c.dataLen);
        const Bytes id = bytesOf(reply.pubid());
        EXPECT_EQ(reply.has_pubkey(), c.withId);
        EXPECT_EQ(id.size(), c.withId ? 16u : 0u);
        Bytes expected = sm3(message);
        if (c.withId) {
            EXPECT_NE(keyPairOf(reply.pubkey(), reply.privkey()), nullptr);
            // The signer value depends on the public key and the id, so both are taken from the
            // reply that is being checked.
            expected = sm3WithSignerValue(blobOfProto(reply.pubkey()),
                                          std::string(id.begin(), id.end()), message);
        }
        EXPECT_EQ(bytesOf(reply.digest()), expected);
    }
}

// Device authentication encrypts the random value last drawn on the daemon's
// connection: the collector's draws wait while it holds the device-random lock.
TEST_F(CollectorTest, RandomDrawsWaitForTheDeviceRandomLock) {
    using namespace std::chrono_literals;
    // Taking the lock in the test stands in for device authentication. It can hold the service
    // back because the server runs in this same process.
    auto held = lockDeviceRandom();
    // The async policy puts the call on its own thread, so this thread stays free to release the
    // lock. A deferred call would not start until it was waited for.
    auto drawn = std::async(std::launch::async, [this] {
        return call<Sm3DataCollectorReply>(&S::Sm3DataCollector,
                                           request<Sm3DataCollectorReq>(10, 16));
    });
    // The timeout is the expected outcome: a reply within 300 ms would mean the draw did not wait.
    EXPECT_EQ(drawn.wait_for(300ms), std::future_status::timeout)
        << "the collector drew while device authentication held the lock";
    held.unlock();
    // Shows that the call was merely waiting and completes once the lock is free.
    ASSERT_EQ(drawn.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(drawn.get().ret(), 0u);
}

TEST_F(CollectorTest, Sm4OutputsMatchOpenSsl) {
    struct Case {
        uint32_t type;
        uint32_t dataLen;
        // Padding fills up to the next 16-byte block and adds a whole block to aligned input: 17
        // gives 32, 45 gives 48, and 32 gives 48. The MAC of type 20 is one block, and its 48
        // bytes of input are not padded.
        size_t outputLength;
    } cases[] = {{30, 32, 48}, {40, 17, 32}, {31, 32, 48}, {41, 45, 48}, {20, 48, 16}};
    for (const Case &c : cases) {
        SCOPED_TRACE("collectType " + std::to_string(c.type));
        auto reply = call<Sm4DataCollectorReply>(&S::Sm4DataCollector,
                                                 request<Sm4DataCollectorReq>(c.type, c.dataLen));
        ASSERT_EQ(reply.ret(), 0u);
        const Bytes key = bytesOf(reply.key());
        const Bytes iv = bytesOf(reply.iv());
        const Bytes plain = bytesOf(reply.plaindata());
        const Bytes output = bytesOf(reply.cipherdata());
        ASSERT_EQ(key.size(), 16u);
        ASSERT_EQ(iv.size(), 16u);  // also for ECB, where it is not used
        ASSERT_EQ(plain.size(), c.dataLen);
        EXPECT_EQ(output.size(), c.outputLength);
        Bytes expected;
        if (c.type == 20) {
            expected = cbcMacReference(key, iv, plain);
        } else {
            // The last digit picks the mode: 31 and 41 are CBC, 30 and 40 are ECB. For ECB the
            // reference gets an empty IV, although the reply carries one.
            const bool cbc = c.type % 10 == 1;
            expected = sm4Reference(cbc, true, true, key, cbc ? iv : Bytes{}, plain);
        }
        EXPECT_EQ(output, expected);
    }
}

TEST_F(CollectorTest, BadTypesAndLengthsAreRefused) {
    // Each call answers its code and whether anything was drawn from the key.
    using Collect = std::function<std::pair<uint32_t, bool>(uint32_t type, uint32_t dataLen)>;
    // The flag is true when the reply holds a key or data, so a refusal that comes too late shows
    // up even if its code is right.
    const Collect sm2 = [this](uint32_t type, uint32_t dataLen) {
        auto r = call<Sm2DataCollectorReply>(&S::Sm2DataCollector,
                                             request<Sm2DataCollectorReq>(type, dataLen));
        return std::make_pair(r.ret(), r.has_pubkey() || r.plaindata_size() > 0);
    };
    const Collect sm3 = [this](uint32_t type, uint32_t dataLen) {
        auto r = call<Sm3DataCollectorReply>(&S::Sm3DataCollector,
                                             request<Sm3DataCollectorReq>(type, dataLen));
        return std::make_pair(r.ret(), r.message_size() > 0 || r.has_pubkey());
    };
    const Collect sm4 = [this](uint32_t type, uint32_t dataLen) {
        auto r = call<Sm4DataCollectorReply>(&S::Sm4DataCollector,
                                             request<Sm4DataCollectorReq>(type, dataLen));
        return std::make_pair(r.ret(), r.key_size() > 0 || r.plaindata_size() > 0);
    };
    // The first length that must be refused; the last row of the table shows that the limit itself
    // is still accepted.
    const uint32_t overLimit = MAX_COLLECT_DATA_LENGTH + 1;
    struct Case {
        const char *what;
        // Refers to one of the three named functions above, which outlive the table.
        const Collect &collect;
        uint32_t type;
        uint32_t dataLen;
        uint32_t ret;
        // True beside an error code in one row: 20 bytes is not a multiple of 16, and the MAC is
        // refused after the key and data have been drawn. The other refusals must come before any
        // draw.
        bool drew;
    } cases[] = {
        {"SM2 type 6", sm2, 6, 32, SAR_FAIL, false},
        {"SM2 type 0", sm2, 0, 32, SAR_FAIL, false},
        {"SM4 type 21", sm4, 21, 32, SAR_FAIL, false},
        // Nothing to collect is refused before the key is asked for anything.
        {"SM2 encryption of nothing", sm2, 2, 0, ERR_BAD_PARAM, false},
        {"SM2 decryption of nothing", sm2, 3, 0, ERR_BAD_PARAM, false},
        {"SM2 signature of nothing", sm2, 4, 0, ERR_BAD_PARAM, false},
        {"SM2 verification of nothing", sm2, 5, 0, ERR_BAD_PARAM, false},
        {"SM2 key pair ignores the length", sm2, 1, 0xFFFFFFFFu, 0, true},
        {"SM2 key pair of length 0", sm2, 1, 0, 0, true},
        {"SM3 of nothing", sm3, 10, 0, ERR_BAD_PARAM, false},
        {"SM3 with signer id of nothing", sm3, 11, 0, ERR_BAD_PARAM, false},
        {"SM4 of nothing", sm4, 30, 0, ERR_BAD_PARAM, false},
        {"SM4 MAC of nothing", sm4, 20, 0, ERR_BAD_PARAM, false},
        {"SM2 signature of one byte", sm2, 4, 1, 0, true},
        {"SM3 of one byte", sm3, 10, 1, 0, true},
        {"SM4 MAC of a partial block", sm4, 20, 20, ERR_MAC_LENGTH, true},
        {"SM2 length over the limit", sm2, 4, overLimit, ERR_BAD_PARAM, false},
        {"SM3 length over the limit", sm3, 11, 0xFFFFFFFFu, ERR_BAD_PARAM, false},
        {"SM4 length over the limit", sm4, 31, overLimit, ERR_BAD_PARAM, false},
        {"SM2 encryption at the limit", sm2, 2, MAX_COLLECT_DATA_LENGTH, 0, true},
    };
    for (const Case &c : cases) {
        const auto [ret, drew] = c.collect(c.type, c.dataLen);
        EXPECT_EQ(ret, c.ret) << c.what;
        EXPECT_EQ(drew, c.drew) << c.what;
    }
}

// Each row departs from the served situation, a user's own session on a ready module, in one
// respect, so its code can be traced to that check. A session without a login answers differently
// from one with the wrong role.
TEST_F(CollectorTest, OnlyAUsersSessionOnAReadyModuleIsServed) {
    struct Case {
        const char *what;
        uint32_t role;
        int state;
        bool wrongSid;
        uint32_t ret;
    } cases[] = {
        {"administrator", ROLE_ADMIN, STATE_READY, false, ERR_WRONG_ROLE},
        {"not logged in", ROLE_NONE, STATE_READY, false, ERR_BAD_TOKEN},
        {"module in self-test", ROLE_USER, STATE_SELF_TEST, false, ERR_NOT_READY},
        {"unknown session", ROLE_USER, STATE_READY, true, ERR_SESSION_NOT_FOUND},
    };
    for (const Case &c : cases) {
        // Role and state persist between rows, so both are set each time.
        setRole(c.role);
        Manager::setState(c.state);
        // An id far from the one opened for this test, so that no session matches it.
        const uint32_t sid = c.wrongSid ? sid_ + 1000 : sid_;
        // Types and lengths are valid ones, so a refusal cannot come from the parameter checks.
        auto sm2 = request<Sm2DataCollectorReq>(1, 32);
        auto sm3 = request<Sm3DataCollectorReq>(10, 32);
        auto sm4 = request<Sm4DataCollectorReq>(30, 32);
        sm2.set_sid(sid);
        sm3.set_sid(sid);
        sm4.set_sid(sid);
        auto r2 = call<Sm2DataCollectorReply>(&S::Sm2DataCollector, sm2);
        auto r3 = call<Sm3DataCollectorReply>(&S::Sm3DataCollector, sm3);
        auto r4 = call<Sm4DataCollectorReply>(&S::Sm4DataCollector, sm4);
        EXPECT_EQ(r2.ret(), c.ret) << c.what;
        EXPECT_EQ(r3.ret(), c.ret) << c.what;
        EXPECT_EQ(r4.ret(), c.ret) << c.what;
        // A refused caller must not receive key material or data along with the error code.
        EXPECT_FALSE(r2.has_pubkey() || r3.message_size() > 0 || r4.key_size() > 0) << c.what;
    }
    // The state belongs to the whole process and SetUp does not set it here, so later tests need
    // it back at ready.
    Manager::setState(STATE_READY);
}
