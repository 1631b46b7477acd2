/*
 * Drives the payload and login ciphers against a simulated SKF key and checks sizes, round trips
 * and refusals. The suite set-up makes a temporary token root, has the command line tool create a
 * token there and connects to it; the tests share that device handle until the tear-down. The
 * payload tests import SM4 keys through the handle, while the login test derives key and IV from a
 * name and a password.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Payload/LoginCrypto.h"
#include "Payload/SkfCipher.h"

namespace {

// One simulated USB key in a temp token root for the whole program.
class SimulatedKey : public ::testing::Test {
  protected:
    // SKF_TOKEN_ROOT is set before the tool starts, because the child process inherits it and has
    // to create the token under the root this process uses. The serial is copied into a
    // std::string since LPSTR points to writable characters and kSerial does not.
    static void SetUpTestSuite() {
        const char *cli = std::getenv("QELM_SKF_TOKEN_CLI");
        ASSERT_NE(cli, nullptr) << "QELM_SKF_TOKEN_CLI names the token tool";
        char pattern[] = "/tmp/qelm-payload-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        setenv("SKF_TOKEN_ROOT", root_.c_str(), 1);
        const std::string command = std::string(cli) + " create " + kSerial + " >/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0);
        std::string serial = kSerial;
        ASSERT_EQ(SKF_ConnectDev(reinterpret_cast<LPSTR>(&serial[0]), &dev_), SAR_OK);
    }
    // Copes with a set-up that stopped half-way: a null handle is not disconnected and an empty
    // root_ is not removed. The error_code overload keeps a failed removal from throwing.
    static void TearDownTestSuite() {
        if (dev_ != nullptr) SKF_DisConnectDev(dev_);
        dev_ = nullptr;
        std::error_code ignored;
        if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
    }

    // A fresh SM4-ECB key on the device, as a session key would be.
    static void makeEcbKey(uint8_t fill, payload::SkfKey *key) {
        // The 16 key bytes share one value, so two different fills are enough to get two different
        // keys.
        uint8_t bytes[16];
        for (auto &b : bytes) b = fill;
        ASSERT_EQ(SKF_SetSymmKey(dev_, bytes, SGD_SM4_ECB, key->out()), SAR_OK);
    }

    static constexpr const char *kSerial = "PAYLOADTEST00001";
    static inline std::string root_;
    static inline DEVHANDLE dev_ = nullptr;
};

TEST_F(SimulatedKey, WrappedPayloadSizesAndRoundTrip) {
    payload::SkfKey key;
    makeEcbKey(0x11, &key);
    // The sizes sit on both sides of the 16-byte block: empty, one short of a block, exactly one,
    // one over, and a long input.
    for (size_t n : {0u, 1u, 15u, 16u, 17u, 1000u}) {
        std::vector<uint8_t> plain(n);
        for (size_t i = 0; i < n; ++i) plain[i] = static_cast<uint8_t>(i * 7);
        std::vector<uint8_t> wrapped;
        ASSERT_EQ(payload::wrapPayload(key.get(), plain.data(), plain.size(), &wrapped), 0) << n;
        EXPECT_EQ(wrapped.size(), payload::wrappedLength(n)) << n;
        std::vector<uint8_t> back;
        ASSERT_EQ(payload::unwrapPayload(key.get(), wrapped.data(), wrapped.size(), &back), 0);
        EXPECT_EQ(back, plain) << n;
    }
    // Padding is added even when the input already fills its blocks: 0 bytes wrap to 16, and 16
    // bytes wrap to 32.
    EXPECT_EQ(payload::wrappedLength(0), 16u);
    EXPECT_EQ(payload::wrappedLength(16), 32u);
}

TEST_F(SimulatedKey, PayloadWrappedUnderAnotherKeyIsRefusedAndOutputKept) {
    payload::SkfKey sessionKey;
    payload::SkfKey otherKey;
    makeEcbKey(0x11, &sessionKey);
    makeEcbKey(0x22, &otherKey);
    const std::vector<uint8_t> plain(40, 0x5A);
    std::vector<uint8_t> wrapped;
    ASSERT_EQ(payload::wrapPayload(otherKey.get(), plain.data(), plain.size(), &wrapped), 0);
    // The two bytes are a marker: a refused unwrap has to leave the caller's vector as it was.
    std::vector<uint8_t> out{9, 9};
    int rv = payload::unwrapPayload(sessionKey.get(), wrapped.data(), wrapped.size(), &out);
    // A wrong key almost always leaves bad padding; a lucky valid pad still must not give the
    // plaintext.
    if (rv == 0) {
        EXPECT_NE(out, plain);
    } else {
        EXPECT_EQ(out, (std::vector<uint8_t>{9, 9}));
    }
    // A length that is no whole number of blocks cannot be unwrapped.
    EXPECT_NE(payload::unwrapPayload(sessionKey.get(), wrapped.data(), 20, &out), 0);
    EXPECT_NE(payload::wrapPayload(nullptr, plain.data(), plain.size(), &out), 0);
}

TEST_F(SimulatedKey, LoginCipherDecryptsOnlyWithTheSameNameAndPassword) {
    const std::string name = kSerial;
    std::string key;
    std::string iv;
    ASSERT_TRUE(payload::deriveKeyIv(name, "right password", &key, &iv));
    const std::string secret = "device-auth-code-16+more";
    std::vector<uint8_t> cipher;
    ASSERT_EQ(
        payload::loginCipherEncrypt(dev_, key, iv, reinterpret_cast<const uint8_t *>(secret.data()),
                                    secret.size(), &cipher),
        0);
    // The secret has 24 characters, a block and a half, so the last block is partly padding.
    EXPECT_EQ(cipher.size(), payload::wrappedLength(secret.size()));

    std::vector<uint8_t> plain;
    ASSERT_EQ(payload::loginCipherDecrypt(dev_, key, iv, cipher.data(), cipher.size(), &plain), 0);
    EXPECT_EQ(std::string(plain.begin(), plain.end()), secret);

    std::string wrongKey;
    // This overwrites iv too, so the decryption below runs with both values of the wrong password.
    ASSERT_TRUE(payload::deriveKeyIv(name, "wrong password", &wrongKey, &iv));
    std::vector<uint8_t> wrong;
    int rv = payload::loginCipherDecrypt(dev_, wrongKey, iv, cipher.data(), cipher.size(), &wrong);
    // Either outcome is accepted, since wrong bytes can end in valid padding by chance; what must
    // not come back is the secret.
    EXPECT_TRUE(rv != 0 || std::string(wrong.begin(), wrong.end()) != secret);

    // The output area holds 1024 bytes: longer plaintexts are refused, not overrun.
    const std::vector<uint8_t> huge(payload::MAX_LOGIN_PLAINTEXT + 1, 'x');
    EXPECT_EQ(payload::loginCipherEncrypt(dev_, key, iv, huge.data(), huge.size(), &cipher),
              static_cast<int>(SAR_INVALIDPARAMERR));
    // A length of 1 is within the limit, so the null device alone has to cause this refusal.
    EXPECT_EQ(payload::loginCipherEncrypt(nullptr, key, iv, huge.data(), 1, &cipher),
              static_cast<int>(SAR_INVALIDPARAMERR));
}

}  // namespace
