// Random numbers, the quality-tested draw, and the handle checks that come
// before any call reaches the key.
#include <cstdlib>
#include <functional>

#include "KeyManager/DeviceHandles.h"
#include "KeyManager/KeyPrimitives.h"
#include "TokenFixture.h"

namespace {

// Both stub checks below count into this variable and the constructor of QualityCheckScope sets it
// to 0, so a value read inside a scope covers just the calls made since that scope began.
int qualityCalls = 0;
// Leaves the buffer alone and answers a fixed code, which genValidRandom has to hand back
// unchanged.
ResultCode failingQualityCheck(ULONG, BYTE *) {
    ++qualityCalls;
    return ERR_SELFTEST_RANDOM;
}
// Fills the buffer through genRandom, so a draw under this check can still succeed with real
// random bytes while the counter shows whether the check ran at all.
ResultCode countingQualityCheck(ULONG length, BYTE *buffer) {
    ++qualityCalls;
    return genRandom(length, buffer);
}

// Installs a quality check for one test.
struct QualityCheckScope {
    // The check that was active before. setRandomQualityCheck returns it while installing the new
    // one, so swap and save are one step.
    RandomQualityCheck previous;
    explicit QualityCheckScope(RandomQualityCheck check) : previous(setRandomQualityCheck(check)) {
        qualityCalls = 0;
    }
    // Runs on every way out of the block, including an ASSERT that returns early, so a stub does
    // not stay installed for later tests.
    ~QualityCheckScope() { setRandomQualityCheck(previous); }
};

TEST(Random, DrawsDifferentBytesFromTheKey) {
    tokenKey();
    Bytes first(64, 0), second(64, 0);
    ASSERT_EQ(genRandom(64, first.data()), 0u);
    ASSERT_EQ(genValidRandom(64, second.data()), 0u);
    // A buffer the draw did not touch would still be all zero. With 64 random bytes a chance
    // match, here or between the two draws, has odds of about 1 in 2^512.
    EXPECT_NE(first, Bytes(64, 0));
    EXPECT_NE(first, second);
}

// Below 32 bytes the draw is plain; from 32 on it passes the quality test, and
// a failing test leaves the caller's buffer as it was.
TEST(Random, QualityTestGuardsRequestsFrom32Bytes) {
    tokenKey();
    {
        // The inner braces end this scope before the failing check is installed, so each
        // destructor puts back the check that its own constructor replaced.
        QualityCheckScope scope(&countingQualityCheck);
        Bytes out(31, 0);
        EXPECT_EQ(genValidRandom(31, out.data()), 0u);
        // 31 is the largest length that skips the check and 32 the smallest that takes it. The
        // count going from 0 to 1 pins the limit from both sides.
        EXPECT_EQ(qualityCalls, 0);
        out.assign(32, 0);
        EXPECT_EQ(genValidRandom(32, out.data()), 0u);
        EXPECT_EQ(qualityCalls, 1);
        EXPECT_NE(out, Bytes(32, 0));
    }
    QualityCheckScope scope(&failingQualityCheck);
    // A pattern other than zero is needed here: with a zero-filled buffer, one that was cleared on
    // failure would look the same as one left untouched.
    Bytes out(40, 0xA5);
    LogCapture log;
    EXPECT_EQ(genValidRandom(40, out.data()), ERR_SELFTEST_RANDOM);
    EXPECT_EQ(out, Bytes(40, 0xA5));
    EXPECT_TRUE(log.has("CRYPTO", "randomMassInspection failed, rv=0x00003000."));
}

TEST(Random, FailingGeneratorCodePassesThrough) {
    TokenKey &key = tokenKey();
    // The generator stays in failing mode until it is set back further down. The checks in between
    // are EXPECT for that reason: an ASSERT would return early and leave it failing for the tests
    // that follow.
    ASSERT_EQ(tokenTool("rng " + key.serial + " fail"), 0);
    Bytes out(16, 0);
    LogCapture log;
    EXPECT_EQ(genRandom(16, out.data()), static_cast<ResultCode>(SAR_GENRANDERR));
    // From 32 bytes on the draw goes through the quality test, which answers its own code.
    EXPECT_EQ(genValidRandom(64, out.data()), ERR_SELFTEST_RANDOM);
    EXPECT_EQ(tokenTool("rng " + key.serial + " normal"), 0);
    EXPECT_TRUE(log.has("CRYPTO", "SKF_GenRandom Error, rv=0x0a000012."));
}

// Which handle each operation needs, in which order it checks them, and the
// code and text of the first one missing.
TEST(Handles, MissingHandlesAreReportedBeforeAnyCall) {
    TokenKey &key = tokenKey();
    Bytes data = randomBytes(32);
    ECCSIGNATUREBLOB signature{};
    Bytes area(1024, 0);
    auto *cipher = reinterpret_cast<ECCCIPHERBLOB *>(area.data());
    ECCPRIVATEKEYBLOB priv{};
    ECCPUBLICKEYBLOB pub{};
    BLOCKCIPHERPARAM param{};
    BYTE *out = nullptr;
    ULONG outLength = 0;
    HANDLE handle = nullptr;

    // Bit flags, so one case can take away several handles: DEVICE | USER_CONTAINER is 5 and
    // leaves the application in place.
    enum Missing { DEVICE = 1, APPLICATION = 2, USER_CONTAINER = 4 };
    struct Case {
        const char *name;
        int missing;
        std::function<ResultCode()> call;
        ResultCode expected;
    };
    // Cases with two handles missing pin the order of the checks. sm2SignData names the device
    // before the application and the application before the container, while sm2EncryptData
    // without device and container names the container. The admin cases with 0 clear nothing and
    // still expect ERR_NO_CONTAINER, so they depend on the fixture having no container open for a
    // first argument of 0.
    const Case cases[] = {
        {"genRandom", DEVICE, [&] { return genRandom(8, data.data()); }, ERR_NO_DEVICE},
        {"genValidRandom", DEVICE, [&] { return genValidRandom(32, data.data()); }, ERR_NO_DEVICE},
        {"sm2SignData", DEVICE | APPLICATION,
         [&] { return sm2SignData(1, data.data(), 32, &signature); }, ERR_NO_DEVICE},
        {"sm2SignData", APPLICATION | USER_CONTAINER,
         [&] { return sm2SignData(1, data.data(), 32, &signature); }, ERR_NO_APPLICATION},
        {"sm2SignData admin", 0, [&] { return sm2SignData(0, data.data(), 32, &signature); },
         ERR_NO_CONTAINER},
        {"sm2VerifyData admin", 0, [&] { return sm2VerifyData(0, data.data(), 32, &signature); },
         ERR_NO_CONTAINER},
        {"sm2EncryptData", DEVICE | USER_CONTAINER,
         [&] { return sm2EncryptData(data.data(), 32, cipher); }, ERR_NO_CONTAINER},
        {"sm2DecryptData", USER_CONTAINER,
         [&] { return sm2DecryptData(cipher, data.data(), &outLength); }, ERR_NO_CONTAINER},
        {"exportPublicKey", APPLICATION, [&] { return exportPublicKey(1, 1, &out, &outLength); },
         ERR_NO_APPLICATION},
        {"exportPublicKey admin", 0, [&] { return exportPublicKey(0, 1, &out, &outLength); },
         ERR_NO_CONTAINER},
        {"genExtEccKeyPair", DEVICE, [&] { return genExtEccKeyPair(256, &priv, &pub); },
         ERR_NO_DEVICE},
        {"sm2ExtSignData", DEVICE,
         [&] { return sm2ExtSignData(&priv, data.data(), 32, &signature); }, ERR_NO_DEVICE},
        {"sm2ExtDecryptData", DEVICE,
         [&] { return sm2ExtDecryptData(&priv, &out, &outLength, cipher); }, ERR_NO_DEVICE},
        {"exportSessionKey admin", APPLICATION,
         [&] { return exportSessionKey(0, SGD_SM4_ECB, &pub, cipher, &handle); }, ERR_NO_CONTAINER},
        {"importSessionKey", DEVICE,
         [&] { return importSessionKey(1, SGD_SM4_ECB, data.data(), 32, &handle); }, ERR_NO_DEVICE},
        {"sm2ImportKeyPair admin", 0, [&] { return sm2ImportKeyPair(0, &priv, &pub); },
         ERR_NO_CONTAINER},
        {"sm4Encrypt", DEVICE,
         [&] { return sm4Encrypt(handle, param, data.data(), 32, &out, &outLength, SINGLE, 0); },
         ERR_NO_DEVICE},
        {"sm4Decrypt", DEVICE,
         [&] { return sm4Decrypt(handle, param, &out, &outLength, data.data(), 32, SINGLE, 0); },
         ERR_NO_DEVICE},
        {"sm3Digest", DEVICE,
         [&] {
             return sm3Digest(data.data(), 32, &out, &outLength, SINGLE, 1, SGD_SM3, nullptr,
                              nullptr, 0);
         },
         ERR_NO_DEVICE},
        {"sm4Mac", DEVICE,
         [&] { return sm4Mac(handle, Bytes{}, data.data(), 20, &out, &outLength, SINGLE, 0); },
         ERR_NO_DEVICE},
    };
    for (const Case &c : cases) {
        // Made anew in each round and before any handle is cleared, so what one case takes away is
        // back for the next.
        HandlesRestorer restore;
        if (c.missing & DEVICE) deviceHandles.hDev = nullptr;
        if (c.missing & APPLICATION) deviceHandles.hApp = nullptr;
        if (c.missing & USER_CONTAINER) deviceHandles.hUserCntr = nullptr;
        LogCapture log;
        ResultCode rv = c.call();
        EXPECT_EQ(rv, c.expected) << c.name;
        // Turns the expected code into the word used in the log. Any code other than the first two
        // falls through to "container", so a case with a further code needs its own branch.
        const char *word = c.expected == ERR_NO_DEVICE        ? "device"
                           : c.expected == ERR_NO_APPLICATION ? "application"
                                                              : "container";
        EXPECT_TRUE(log.has("CRYPTO", std::string("No ") + word + " available.")) << c.name;
        // The cases share these two pointers, and both must still be null after each call: a
        // handle check that fails must come before any output is allocated or any key handle is
        // made.
        EXPECT_EQ(out, nullptr) << c.name;
        EXPECT_EQ(handle, nullptr) << c.name;
    }

    // Verification needs no application: it reaches the key, which refuses
    // only the zero signature.
    HandlesRestorer restore;
    deviceHandles.hApp = nullptr;
    LogCapture log;
    // The exact code is left open because it is the key's own answer. The SKF_ECCVerify line in
    // the log is what proves that the call got past the handle checks.
    EXPECT_NE(sm2VerifyData(1, data.data(), 32, &signature), ERR_NO_APPLICATION);
    EXPECT_TRUE(log.has("CRYPTO", "SKF_ECCVerify Error, rv=0x"));
    (void)key;
}

}  // namespace
