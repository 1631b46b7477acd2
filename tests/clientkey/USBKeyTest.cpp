// Opening the client's key and wrapping payloads with the session key.
#include <openssl/evp.h>

#include "TokenFixture.h"
#include "USBKey.h"

using ClientCommand::USBKey;
using namespace clienttest;

namespace {

// Checks how USBKey opens a prepared key and how it wraps and unwraps payloads with an imported
// session key. The fixtures build on each other: one creates the token root, the next prepares the
// key with kPin, and the last also opens it. The state reported by getState follows the same path,
// from 0 when closed to 1 when open and 2 once a session key is imported. Wrapped output is
// compared with the same cipher computed by OpenSSL, so the key is not merely checked against
// itself.
const char *kPin = "123456";
const std::string kClientApp = "corvane-client-application";

class PreparedKeyTest : public TokenRootTest {
protected:
    void SetUp() override {
        TokenRootTest::SetUp();
        createKey();
        // The range stops after 16 characters, which leaves out the terminating zero of the
        // literal.
        std::vector<uint8_t> auth(kDefaultAuth, kDefaultAuth + 16);
        ASSERT_EQ(USBKey::initDevice(USBKey::INIT, kSerial, auth, kPin, ""), 0u);
    }

    void putMarker(const std::string &content) {
        // Goes through the token tool and not through USBKey, so a test can store contents that
        // the class itself would not write.
        writeAll(path("marker"), content);
        ASSERT_EQ(tool(std::string("file put ") + kSerial + " " + kClientApp +
                       " corvane-cert-req-generate < " + path("marker")),
                  0);
    }
};

// Only a key whose marker holds exactly "Initialized" opens.
TEST_F(PreparedKeyTest, MarkerContentDecidesOpen) {
    // "Initialised" has the same 11 characters in length as the valid text and "Initialize" is a
    // prefix of it, so neither a length check nor a prefix comparison would be enough to pass
    // these rows.
    struct Case {
        const char *content;  // nullptr: marker removed
        ULONG expected;
        const char *printed;
    } cases[] = {
        {"Initialized", 0, ""},
        {"Initialised", SAR_FAIL, "Failed to check USB Key flag file content"},
        {"Initialize", SAR_FAIL, "Failed to check USB Key flag file content"},
        {"", SAR_FAIL, "Failed to check USB Key flag file content"},
        {nullptr, SAR_FILE_NOT_EXIST, "Initialization marker file not found [0x0A000031]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content ? c.content : "(removed)");
        if (c.content) {
            putMarker(c.content);
        } else {
            ASSERT_EQ(tool(std::string("file rm ") + kSerial + " " + kClientApp +
                           " corvane-cert-req-generate"),
                      0);
        }
        // A new object for each row, so no state is carried over from an earlier open. The PIN is
        // correct throughout, which leaves the marker as the only reason for a refusal.
        USBKey key;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        ULONG rv = key.open(kSerial, kPin);
        std::string printed = testing::internal::GetCapturedStdout();
        printed += testing::internal::GetCapturedStderr();
        EXPECT_EQ(rv, c.expected);
        EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
        // A refused marker must leave the object closed even though the PIN was accepted.
        EXPECT_EQ(key.getState(), c.expected == 0 ? 1 : 0);
        EXPECT_EQ(key.checkValidity(), c.expected == 0);
    }
}

// Wrong PINs count down the user PIN's tries; a failed open forgets the device.
TEST_F(PreparedKeyTest, WrongPinCountsDownAndLocks) {
    USBKey key;
    testing::internal::CaptureStderr();
    EXPECT_EQ(key.open(kSerial, "000000"), static_cast<ULONG>(SAR_PIN_INCORRECT));
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("Failed to verify USB Key pin [0x0A000024]"), std::string::npos);
    EXPECT_EQ(key.getState(), 0);
    EXPECT_TRUE(key.getDeviceName().empty());
    EXPECT_EQ(key.getDeviceHandle(), nullptr);

    // The counter is read through the key library on a separate connection, because it is kept on
    // the key and not in the USBKey object. One wrong PIN has taken it from 5 to 4.
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    ASSERT_EQ(SKF_ConnectDev(text(kSerial), &dev), 0u);
    ASSERT_EQ(SKF_OpenApplication(dev, text(kClientApp), &app), 0u);
    ULONG maxTries = 0, remaining = 0;
    BOOL isDefault = 0;
    ASSERT_EQ(SKF_GetPINInfo(app, USER_TYPE, &maxTries, &remaining, &isDefault), 0u);
    EXPECT_EQ(maxTries, 5u);
    EXPECT_EQ(remaining, 4u);
    SKF_CloseApplication(app);
    SKF_DisConnectDev(dev);

    // Setting the counter to 1 saves using up the tries one by one. The next wrong PIN takes it to
    // 0, after which even the correct PIN is answered with SAR_PIN_LOCKED.
    ASSERT_EQ(tool(std::string("pin ") + kSerial + " " + kClientApp + " user --remaining 1"), 0);
    testing::internal::CaptureStderr();
    EXPECT_NE(key.open(kSerial, "000000"), 0u);
    EXPECT_EQ(key.open(kSerial, kPin), static_cast<ULONG>(SAR_PIN_LOCKED));
    testing::internal::GetCapturedStderr();
}

TEST_F(TokenRootTest, OpenOfUnknownOrUnpreparedKeyFails) {
    // The key exists but holds only an unrelated application, so the two opens fail at different
    // stages: the unknown serial at connecting, this key at opening the client application.
    createKey("--app Other");
    USBKey key;
    testing::internal::CaptureStderr();
    EXPECT_NE(key.open("NOSUCHKEY0000000", kPin), 0u);
    EXPECT_NE(key.open(kSerial, kPin), 0u);
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("Failed to connect USB Key device"), std::string::npos);
    EXPECT_NE(printed.find("Failed to open USB Key application"), std::string::npos);
    EXPECT_EQ(key.getState(), 0);
    // Closing an object that never opened successfully counts as success.
    EXPECT_EQ(key.close(), 0u);
}

// Software SM4-ECB with PKCS#7 padding: what the key must produce.
std::vector<uint8_t> referenceWrap(const uint8_t *key, const std::vector<uint8_t> &plain) {
    // PKCS#7 adds between 1 and 16 bytes, so 16 extra bytes are enough for every length. The
    // buffer is cut to the real size afterwards: 20 bytes of input become 32.
    std::vector<uint8_t> out(plain.size() + 16);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n1 = 0, n2 = 0;
    EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, key, nullptr);
    EVP_EncryptUpdate(ctx, out.data(), &n1, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

class SessionKeyTest : public PreparedKeyTest {
protected:
    USBKey key;
    const uint8_t sessionKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                    0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};

    void SetUp() override {
        // The base class must run first, since it creates and prepares the key that is opened
        // next.
        PreparedKeyTest::SetUp();
        ASSERT_EQ(key.open(kSerial, kPin), 0u);
    }
    void TearDown() override {
        // Closed before the base class deletes the token root, so the key's files are still there
        // while the handles are released.
        key.close();
        PreparedKeyTest::TearDown();
    }

    // The session key as the daemon's key would send it: wrapped to `to`.
    std::vector<uint8_t> wrapSessionKey(ECCPUBLICKEYBLOB to) {
        // ECCCIPHERBLOB ends in a ciphertext of variable length, so it is placed at the start of a
        // larger byte area and not declared as a plain local variable.
        std::vector<uint8_t> area(1024, 0);
        // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and cannot be used
        // in a function that returns a vector.
        EXPECT_EQ(SKF_ExtECCEncrypt(key.getDeviceHandle(), &to, const_cast<uint8_t *>(sessionKey),
                                    16, reinterpret_cast<ECCCIPHERBLOB *>(area.data())),
                  0u);
        return area;
    }
    // Wraps the fixed session key to this key's own public key, as only the matching private key
    // can unwrap it. Tests can then predict the ciphertext, because sessionKey is known on both
    // sides.
    void importKnownKey() {
        ECCPUBLICKEYBLOB encryptionKey{};
        ASSERT_EQ(key.exportEncryptPublicKey(&encryptionKey), 0u);
        auto blob = wrapSessionKey(encryptionKey);
        ASSERT_EQ(key.importSessionKey(reinterpret_cast<ECCCIPHERBLOB *>(blob.data())), 0u);
        ASSERT_EQ(key.getState(), 2);
    }
};

TEST_F(SessionKeyTest, WrapMatchesSm4EcbAndUnwraps) {
    importKnownKey();
    // The lengths sit around the block limits. A full block still gains a whole block of padding,
    // so 15 bytes become 16 but 16 become 32, and 4096 become 4112.
    struct Case {
        size_t length;
        size_t wrapped;
    } cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {4080, 4096}, {4096, 4112}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        std::vector<uint8_t> plain(c.length);
        // The pattern differs from byte to byte, so swapped or repeated blocks would be noticed:
        // 3, 10, 17 and so on, up to 255 at index 36 and then 6 after wrapping round.
        for (size_t i = 0; i < c.length; ++i) plain[i] = static_cast<uint8_t>(i * 7 + 3);
        // Payloads travel as one byte per 32-bit element, so the vectors are widened here and
        // narrowed again for the comparison with the reference.
        std::vector<uint32_t> in(plain.begin(), plain.end()), out, back;
        ASSERT_EQ(key.sessionKeyEncrypt(in, out), 0);
        ASSERT_EQ(out.size(), c.wrapped);
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), referenceWrap(sessionKey, plain));
        for (uint32_t element : out) EXPECT_LE(element, 255u);
        // Replies unwrapped by the client never exceed 4096 wrapped bytes.
        if (out.size() > 4096) continue;
        ASSERT_EQ(key.sessionKeyDecrypt(out, back), 0);
        EXPECT_EQ(back, in);
    }
}

TEST_F(SessionKeyTest, ElementsKeepOnlyTheirLowByte) {
    importKnownKey();
    // Masking with 0xFF turns 0x1FF into 0xFF, 0x141 into 0x41 and 0xFFFFFF00 into 0x00, so both
    // vectors must give the same ciphertext.
    std::vector<uint32_t> wide = {0x1FF, 0x141, 0xFFFFFF00}, narrow = {0xFF, 0x41, 0x00};
    std::vector<uint32_t> a, b;
    ASSERT_EQ(key.sessionKeyEncrypt(wide, a), 0);
    ASSERT_EQ(key.sessionKeyEncrypt(narrow, b), 0);
    EXPECT_EQ(a, b);
}

TEST_F(SessionKeyTest, RefusesOversizeAndForeignPayloads) {
    importKnownKey();
    // The length is one element above the largest payload that the wrapping test accepts. The 7 in
    // out is a sentinel: a refused call must leave the caller's vector as it was.
    std::vector<uint32_t> tooLong(4097, 1), out = {7};
    testing::internal::CaptureStdout();
    EXPECT_EQ(key.sessionKeyEncrypt(tooLong, out), -1);
    EXPECT_EQ(key.sessionKeyDecrypt(tooLong, out), -1);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("Bad data length"), std::string::npos);
    EXPECT_EQ(out, std::vector<uint32_t>{7});

    // Wrapped under another key: the padding check fails, nothing comes out.
    const uint8_t otherKey[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    // 20 bytes wrap to 32, a whole number of blocks, so the length is acceptable and the refusal
    // can only come from decrypting with the wrong key.
    auto foreign = referenceWrap(otherKey, std::vector<uint8_t>(20, 0x55));
    testing::internal::CaptureStdout();
    EXPECT_EQ(key.sessionKeyDecrypt({foreign.begin(), foreign.end()}, out), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Failed to do sm4 decrypt["),
              std::string::npos);
    EXPECT_EQ(out, std::vector<uint32_t>{7});
}

TEST_F(SessionKeyTest, WithoutSessionKeyNothingIsWrapped) {
    std::vector<uint32_t> out;
    testing::internal::CaptureStderr();
    // The fixture has opened the key but imported nothing, so this fails when the cipher is set up
    // and not because the key is closed.
    EXPECT_EQ(key.sessionKeyEncrypt({1, 2, 3}, out), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to init sm4 encrypt [0x"),
              std::string::npos);
    EXPECT_TRUE(out.empty());
}

// A session key wrapped to some other public key cannot be imported.
TEST_F(SessionKeyTest, ImportOfKeyWrappedToAnotherKeyFails) {
    ECCPRIVATEKEYBLOB otherPrivate{};
    ECCPUBLICKEYBLOB otherPublic{};
    // A fresh key pair generated outside the token's containers: its public half is valid for
    // wrapping, but the key under test does not hold the private half.
    ASSERT_EQ(SKF_GenExtECCKey(key.getDeviceHandle(), 256, &otherPrivate, &otherPublic), 0u);
    auto blob = wrapSessionKey(otherPublic);
    testing::internal::CaptureStderr();
    EXPECT_NE(key.importSessionKey(reinterpret_cast<ECCCIPHERBLOB *>(blob.data())), 0u);
    // A CipherLen beyond any session key is refused before the key reads it.
    reinterpret_cast<ECCCIPHERBLOB *>(blob.data())->CipherLen = 100000;
    EXPECT_EQ(key.importSessionKey(reinterpret_cast<ECCCIPHERBLOB *>(blob.data())),
              static_cast<ULONG>(SAR_INDATALENERR));
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("Failed to import session key [0x"), std::string::npos);
    // Neither failure may cost the open key its state: it stays at 1, ready for another import,
    // and does not drop to 0.
    EXPECT_EQ(key.getState(), 1);
    EXPECT_TRUE(key.checkValidity());
}

TEST_F(SessionKeyTest, CloseEndsEverything) {
    // Starts from state 2, so the close has a session key to give up as well as the open key.
    importKnownKey();
    EXPECT_EQ(key.close(), 0u);
    EXPECT_EQ(key.getState(), 0);
    EXPECT_FALSE(key.checkValidity());
    // This message is expected on standard output, unlike the errors from open and
    // importSessionKey, which are captured from standard error.
    testing::internal::CaptureStdout();
    ECCPUBLICKEYBLOB blob{};
    EXPECT_EQ(key.exportEncryptPublicKey(&blob), static_cast<ULONG>(-1));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Failed to check validity"),
              std::string::npos);
}

}  // namespace
