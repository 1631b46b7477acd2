// The poker test and its numerics, and the quality-tested draws from the key.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "AutoTest/RandomQuality.h"
#include "AutoTestFixture.h"
#include "KeyManager/KeyPrimitives.h"

namespace {

// Q(1.5, x): the upper tail of chi-square with 3 degrees of freedom at 2x.
double chiSquare3Tail(double v) {
    // Closed form for a = 3/2 with x = v/2: erfc(sqrt(x)) + 2 * sqrt(x / pi) * exp(-x). For v =
    // 11.3449 the terms are about 0.0008 and 0.0092, which gives the 0.01 limit.
    return std::erfc(std::sqrt(v / 2)) + 2 * std::sqrt(v / 2 / M_PI) * std::exp(-v / 2);
}

// Tests the bytes as 2-bit patterns, four to a byte. The bits array holds one bit per element,
// hence eight times the byte count: 32 bytes become 256 elements and 128 patterns.
bool pokerOnBytes(const std::vector<uint8_t> &bytes) {
    std::vector<uint8_t> bits(bytes.size() * 8);
    bytesToBits(bytes.data(), static_cast<int>(bytes.size()), bits.data());
    return pokerTest(2, static_cast<int>(bits.size()), bits.data());
}

}  // namespace

// A wrong coefficient in either series shows as a difference from the C
// library's lgamma / the closed form of the chi-square tail.
TEST(RandomNumerics, GammaFunctionsAgreeWithReferences) {
    // The tolerance is relative for large results and absolute for small ones. At x = 2 the
    // reference is 0 and a purely relative bound would allow no error, while at 1e9 the result is
    // near 2e10 and the bound grows to about 20.
    for (double x : {0.25, 1.5, 2.0, 2.5, 7.3, 12.9, 13.0, 40.0, 999.0, 1500.0, 1e9, -2.5, -40.5}) {
        EXPECT_NEAR(lgam(x), std::lgamma(x), 1e-9 * std::max(1.0, std::fabs(std::lgamma(x))))
            << "x=" << x;
    }
    for (double v : {0.01, 0.5, 1.0, 3.0, 7.8, 11.3449, 30.0, 200.0}) {
        EXPECT_NEAR(igamc(1.5, v / 2), chiSquare3Tail(v), 1e-12) << "V=" << v;
    }
    // The pass limit of the poker test: V = 11.34 passes, 11.35 fails.
    EXPECT_GE(igamc(1.5, 11.34 / 2), 0.01);
    EXPECT_LT(igamc(1.5, 11.35 / 2), 0.01);
    // With either argument zero the tail is the whole distribution. The second case is what a
    // perfectly even sample gives: V = 0 yields 1.0 and passes.
    EXPECT_EQ(igamc(0, 1), 1.0);
    EXPECT_EQ(igamc(1.5, 0), 1.0);
}

// The first check fixes the bit order, highest bit first, so 0x1B reads as the patterns 00, 01,
// 10, 11. The expected V values in the rows rest on that.
TEST(PokerTest, FixedSequences) {
    uint8_t bits[8];
    bytesToBits(std::vector<uint8_t>{0x80}.data(), 1, bits);
    EXPECT_EQ(std::vector<uint8_t>(bits, bits + 8), (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));

    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        bool passes;
    } cases[] = {
        {"32 zero bytes: V = 384", std::vector<uint8_t>(32, 0x00), false},
        {"32 x 0x1B: every pattern 32 times, V = 0", std::vector<uint8_t>(32, 0x1B), true},
        {"alternating 01: only pattern 1", std::vector<uint8_t>(1250, 0x55), false},
        {"biased: 0x1B with every 8th byte zero", [] {
             // Zeroing 157 of the 1250 bytes gives pattern 00 a count of 1721 against 1093 for the
             // other three. V is then 4 / 5000 * (1721^2 + 3 * 1093^2) - 5000, about 237, far
             // above the limit of 11.34.
             std::vector<uint8_t> b(1250, 0x1B);
             for (size_t i = 0; i < b.size(); i += 8) b[i] = 0;
             return b;
         }(), false},
    };
    for (const Case &c : cases) EXPECT_EQ(pokerOnBytes(c.bytes), c.passes) << c.name;

    std::vector<uint8_t> someBits(64, 1);
    EXPECT_FALSE(pokerTest(9, 64, someBits.data()));
    EXPECT_FALSE(pokerTest(0, 64, someBits.data()));
}

// Under a good generator a sample fails with probability 0.01; a test whose
// threshold or numerics drifted shows a different rate. (Deterministic: the
// generator is seeded.)
TEST(PokerTest, FalseFailureRateOfGoodBytesIsOnePercent) {
    // The bounds used below leave room for chance: 40000 samples give about 400 failures with a
    // deviation near 20, and 8000 give about 80 with a deviation near 9, against limits of 240 to
    // 560 and 48 to 112.
    std::mt19937 engine(20240601);
    for (size_t sampleBytes : {size_t{32}, size_t{1250}}) {
        const int samples = sampleBytes == 32 ? 40000 : 8000;
        int failures = 0;
        std::vector<uint8_t> sample(sampleBytes);
        for (int i = 0; i < samples; ++i) {
            for (uint8_t &b : sample) b = static_cast<uint8_t>(engine());
            if (!pokerOnBytes(sample)) ++failures;
        }
        double rate = static_cast<double>(failures) / samples;
        EXPECT_GT(rate, 0.006) << sampleBytes;
        EXPECT_LT(rate, 0.014) << sampleBytes;
    }
}

// Types 0 to 2 have fixed sample sizes and ignore the size passed in. Type 3 takes one sample of
// the requested size, and the unknown type 9 falls back to the same row.
TEST(RandomMassInspection, RowsAndSizes) {
    struct Case {
        int type, size;
        const char *name;
        int allowed, samples, bytes;
    } cases[] = {
        {0, 100, "Factory Test", 0, 1, 32},
        {1, 7, "Power-up Test", 1, 20, 1250},
        {2, 7, "Cycle Test", 0, 5, 1250},
        {3, 64, "Single Test", 0, 1, 64},
        {9, 48, "Single Test", 0, 1, 48},
    };
    for (const Case &c : cases) {
        RandomTestParam p = randomTestParam(c.type, c.size);
        EXPECT_EQ(p.name, c.name);
        EXPECT_EQ(p.allowedFailures, c.allowed);
        EXPECT_EQ(p.samples, c.samples);
        EXPECT_EQ(p.sampleBytes, c.bytes);
    }
}

TEST(RandomMassInspection, KeyBytesPassAndOnlyTypeThreeHandsThemBack) {
    provisionedKey();
    for (int type : {0, 1, 2}) EXPECT_EQ(randomMassInspection(type, 32, nullptr), 0u) << type;

    std::vector<uint8_t> out(64, 0);
    ASSERT_EQ(randomMassInspection(3, 64, out.data()), 0u);
    EXPECT_NE(out, std::vector<uint8_t>(64, 0));
    // The poker test is deterministic, so bytes that passed the inspection must pass again here.
    EXPECT_TRUE(pokerOnBytes(out));

    // The type 4 run also succeeds, but the fill pattern must survive, which shows that success
    // alone does not mean the buffer was filled.
    std::vector<uint8_t> untouched(64, 0xA5);
    ASSERT_EQ(randomMassInspection(4, 64, untouched.data()), 0u);
    EXPECT_EQ(untouched, std::vector<uint8_t>(64, 0xA5));
}

// Type 1 tolerates one failed sample, so the constant modes are reported at the second failure,
// while a failing draw ends the run at loop 0. In 1b1b1b00 repeated, 7 of 16 patterns are 00,
// which puts V near 937 for 1250 bytes.
TEST(RandomMassInspection, BiasedOrFailingGeneratorFails) {
    TokenKey &key = provisionedKey();
    struct Case {
        const char *mode;
        const char *log;
    } cases[] = {
        {"constant 00", "M=2 failed twice."},
        {"constant 1b1b1b00", "M=2 failed twice."},
        {"fail", "genRandom failed, loop=0, rv=0x0a000012."},
    };
    for (const Case &c : cases) {
        token("rng " + key.serial + " " + c.mode);
        {
            LogCapture log;
            EXPECT_EQ(randomMassInspection(1, 32, nullptr), ERR_SELFTEST_RANDOM) << c.mode;
            EXPECT_TRUE(log.has("TEST", c.log)) << c.mode;
        }
        // genValidRandom goes through the same test and leaves the output alone.
        std::vector<uint8_t> out(40, 0xA5);
        EXPECT_EQ(genValidRandom(40, out.data()), ERR_SELFTEST_RANDOM) << c.mode;
        EXPECT_EQ(out, std::vector<uint8_t>(40, 0xA5));
    }
    // The key is shared with the other tests, so the generator is set back to normal, and the draw
    // after it shows that the earlier failures left no lasting effect.
    token("rng " + key.serial + " normal");
    std::vector<uint8_t> out(40, 0);
    EXPECT_EQ(genValidRandom(40, out.data()), 0u);
}
