/*
 * Random bytes from the key are spread into one byte per bit, cut into 2-bit patterns and counted.
 * The counts give a chi-square statistic whose tail probability comes from igamc, which needs lgam
 * for its scale factor. randomMassInspection drives this: it looks up the run's parameters, draws
 * and judges the samples, and repeats the whole attempt once when too many fail. A generator error
 * ends the run at once, with no second attempt.
 */
#include "AutoTest/RandomQuality.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "KeyManager/KeyPrimitives.h"
#include "Logger/Logger.h"
#include "util/WipeGuard.h"

namespace {

// 2^-53: the loops in igamc stop once a further step changes the result by no more than this
// share.
constexpr double MACHEP = 1.11022302462515654042e-16;
constexpr double MAXLOG = 709.782712893384;
// BIG is 2^52 and BIGINV its exact reciprocal, a power of two, so scaling by it normally costs no
// precision.
constexpr double BIG = 4503599627370496.0;
constexpr double BIGINV = 2.22044604925031308085e-16;
constexpr double LOGPI = 1.14472988584940017414;
constexpr double LS2PI = 0.91893853320467274178;
constexpr double MAXLGM = 2.556348e305;
constexpr double MAXNUM = 1.7976931348623157e308;
constexpr double PI = 3.14159265358979323846;

// A sample passes when the poker statistic's tail probability is at least this.
constexpr double POKER_ALPHA = 0.01;
// Must stay within 1 to MAX_POKER_PATTERN_BITS, or pokerTest fails each sample.
constexpr int POKER_PATTERN_BITS = 2;
constexpr int MAX_POKER_PATTERN_BITS = 8;

const double A[] = {8.11614167470508450300E-4, -5.95061904284301438324E-4,
                    7.93650340457716943945E-4, -2.77777777730099687205E-3,
                    8.33333333333331927722E-2};
// B over C approximates the logarithm on the reduced range in lgam. C leaves out its leading 1, so
// it must go through p1evl, not polevl.
const double B[] = {-1.37825152569120859100E3, -3.88016315134637840924E4,
                    -3.31612992738871184744E5, -1.16237097492762307383E6,
                    -1.72173700820839662146E6, -8.53555664245765465627E5};
const double C[] = {-3.51815701436523470549E2, -1.70642106651881159223E4,
                    -2.20528590553854454839E5, -1.13933444367982507207E6,
                    -2.53252307177582951285E6, -2.01889141433532773231E6};

// Polynomial with coefficients coef[0..degree], highest power first.
double polevl(double x, const double *coef, int degree) {
    double ans = coef[0];
    for (int i = 1; i <= degree; ++i) ans = ans * x + coef[i];
    return ans;
}

// The same with an implied leading coefficient 1.
double p1evl(double x, const double *coef, int degree) {
    double ans = x + coef[0];
    for (int i = 1; i < degree; ++i) ans = ans * x + coef[i];
    return ans;
}

double lgamOverflow(int sign) {
    QLOG(TEST, "lgam: OVERFLOW.");
    return sign * MAXNUM;
}

// Built once, on first use. A power-up run, for example, takes 20 samples of 1250 bytes (10000
// bits each) and tolerates one failure.
const std::map<int, RandomTestParam> &testTable() {
    static const std::map<int, RandomTestParam> table = {
        {0, {"Factory Test", 0, 1, 32}},
        {1, {"Power-up Test", 1, 20, 1250}},
        {2, {"Cycle Test", 0, 5, 1250}},
    };
    return table;
}

// A zero-filled byte buffer that is wiped when released.
struct WipedBuffer {
    // Sized once and never grown, so no earlier storage with sample data is left behind unwiped.
    std::vector<uint8_t> bytes;
    explicit WipedBuffer(size_t size) : bytes(size, 0) {}
    ~WipedBuffer() { secureWipe(bytes); }
};

}  // namespace

// Chooses a method by range: reflection below -34, reduction to 2..3 below 13, and Stirling's
// series above. Zero and negative integers, where Gamma has poles, answer MAXNUM rather than
// infinity.
double lgam(double x) {
    int sign = 1;
    if (x < -34.0) {
        double q = -x;
        double w = lgam(q);
        double p = std::floor(q);
        if (p == q) return lgamOverflow(sign);
        long i = static_cast<long>(p);
        sign = (i & 1) == 0 ? -1 : 1;
        double z = q - p;
        // Measures from the nearest integer to keep the sine's argument within half a turn: q =
        // 35.7 gives z = 0.3 instead of 0.7.
        if (z > 0.5) {
            p += 1.0;
            z = p - q;
        }
        z = q * std::sin(PI * z);
        if (z == 0.0) return lgamOverflow(sign);
        return LOGPI - std::log(z) - w;
    }
    if (x < 13.0) {
        double z = 1.0;
        double p = 0.0;
        double u = x;
        // Gamma(x) = (x-1)Gamma(x-1) moves the argument into 2..3 while z collects the factors.
        // For x = 5, u runs 4, 3, 2 and z becomes 24, so the answer is ln 24.
        while (u >= 3.0) {
            p -= 1.0;
            u = x + p;
            z *= u;
        }
        // The same step upwards, dividing instead: x = 1.5, the value pokerTest needs for 2-bit
        // patterns, becomes u = 2.5 with z = 1/1.5.
        while (u < 2.0) {
            if (u == 0.0) return lgamOverflow(sign);
            z /= u;
            p += 1.0;
            u = x + p;
        }
        if (z < 0.0) z = -z;
        if (u == 2.0) return std::log(z);
        // Turns x into u - 2, the offset from 2 that the rational approximation expects.
        p -= 2.0;
        x = x + p;
        p = x * polevl(x, B, 5) / p1evl(x, C, 6);
        return std::log(z) + p;
    }
    if (x > MAXLGM) return lgamOverflow(sign);
    double q = (x - 0.5) * std::log(x) - x + LS2PI;
    // Beyond this the correction of about 1/(12x) is negligible beside q.
    if (x > 1.0e8) return q;
    double p = 1.0 / (x * x);
    if (x >= 1000.0) {
        q += ((7.9365079365079365079365e-4 * p - 2.7777777777777777777778e-3) * p +
              0.0833333333333333333333) /
             x;
    } else {
        q += polevl(p, A, 4) / x;
    }
    return q;
}

// Uses the power series of the lower function for small x and a continued fraction otherwise, each
// where it converges quickly. A non-positive argument answers 1, so a poker statistic of 0 passes.
double igamc(double a, double x) {
    if (x <= 0 || a <= 0) return 1.0;
    if (x < 1.0 || x < a) {
        // 1 - igam(a, x), igam by its power series.
        double ax = a * std::log(x) - x - lgam(a);
        double igam = 0.0;
        if (ax < -MAXLOG) {
            QLOG(TEST, "igamc: UNDERFLOW as < -MAXLOG(%f<%f)", ax, MAXLOG);
        } else {
            ax = std::exp(ax);
            double r = a, c = 1.0, sum = 1.0;
            do {
                r += 1.0;
                c *= x / r;
                sum += c;
            } while (c / sum > MACHEP);
            igam = sum * ax / a;
        }
        return 1.0 - igam;
    }
    double ax = a * std::log(x) - x - lgam(a);
    if (ax < -MAXLOG) {
        QLOG(TEST, "igamc1: UNDERFLOW ax < -MAXLOG (%f < %f)", ax, -MAXLOG);
        return 0.0;
    }
    ax = std::exp(ax);
    double y = 1.0 - a;
    double z = x + y + 1.0;
    double c = 0.0;
    double pkm2 = 1.0, qkm2 = x, pkm1 = x + 1.0, qkm1 = z * x;
    double ans = pkm1 / qkm1;
    double t;
    do {
        c += 1.0;
        y += 1.0;
        z += 2.0;
        double yc = y * c;
        double pk = pkm1 * z - pkm2 * yc;
        double qk = qkm1 * z - qkm2 * yc;
        // A zero denominator gives no convergent: the last answer stays and t = 1 forces another
        // round.
        if (qk != 0) {
            double r = pk / qk;
            t = std::fabs((ans - r) / r);
            ans = r;
        } else {
            t = 1.0;
        }
        pkm2 = pkm1;
        pkm1 = pk;
        qkm2 = qkm1;
        qkm1 = qk;
        // Numerators and denominators grow with each round. Scaling all four together prevents
        // overflow and leaves their ratios unchanged.
        if (std::fabs(pk) > BIG) {
            pkm2 *= BIGINV;
            pkm1 *= BIGINV;
            qkm2 *= BIGINV;
            qkm1 *= BIGINV;
        }
    } while (t > MACHEP);
    return ans * ax;
}

// bits must have room for count * 8 bytes. 0xA0 becomes 1,0,1,0,0,0,0,0.
int bytesToBits(const uint8_t *input, int count, uint8_t *bits) {
    for (int i = 0; i < count; ++i) {
        for (int bit = 7; bit >= 0; --bit) *bits++ = (input[i] >> bit) & 1;
    }
    return 1;
}

bool pokerTest(int m, int n, const uint8_t *bits) {
    if (m > MAX_POKER_PATTERN_BITS || m <= 0 || n <= 0) return false;
    const int patterns = 1 << m;
    // Left-over bits that do not fill a pattern are ignored; fewer than m bits fail the test.
    const int blocks = n / m;
    if (blocks == 0) return false;
    std::vector<long> counts(patterns, 0);
    for (int i = 0; i < blocks; ++i) {
        int value = 0;
        for (int j = 0; j < m; ++j) value = (value << 1) | (bits[i * m + j] & 1);
        ++counts[value];
    }
    double sum = 0.0;
    for (long count : counts) sum += static_cast<double>(count) * static_cast<double>(count);
    // Zero when all patterns are equally frequent, growing with imbalance. With 32 bytes there are
    // 128 blocks: counts 44, 28, 28, 28 give sum 4288 and v = 4/128 * 4288 - 128 = 6, whose p of
    // about 0.11 passes.
    double v = (static_cast<double>(patterns) / blocks) * sum - blocks;
    // Chi-square with patterns - 1 degrees of freedom; igamc takes both halved.
    double p = igamc((patterns - 1) / 2.0, v / 2.0);
    return p >= POKER_ALPHA;
}

RandomTestParam randomTestParam(int autoTestType, int size) {
    auto row = testTable().find(autoTestType);
    if (row != testTable().end()) return row->second;
    return {"Single Test", 0, 1, size};
}

ResultCode randomMassInspection(const int &autoTestType, int size, uint8_t *output) {
    const RandomTestParam param = randomTestParam(autoTestType, size);
    QLOG(TEST, "Process random number mass inspect, type is %s", param.name.c_str());
    // The bit buffer holds 8 bytes per sample byte: refuse sizes it cannot hold.
    if (param.sampleBytes <= 0 || param.sampleBytes > INT_MAX / 8) return ERR_SELFTEST_RANDOM;
    const size_t sampleBytes = static_cast<size_t>(param.sampleBytes);

    for (int attempt = 0; attempt < 2; ++attempt) {
        // Declared inside the loop so that each attempt starts with zeroed buffers and each exit
        // wipes them.
        WipedBuffer sample(sampleBytes);
        WipedBuffer bits(sampleBytes * 8);
        int failures = 0;
        for (int i = 0; i < param.samples; ++i) {
            ResultCode rv = genRandom(static_cast<ULONG>(sampleBytes), sample.bytes.data());
            if (rv != 0) {
                QLOG(TEST, "genRandom failed, loop=%d, rv=0x%08x.", attempt, rv);
                return ERR_SELFTEST_RANDOM;
            }
            bytesToBits(sample.bytes.data(), param.sampleBytes, bits.bytes.data());
            if (!pokerTest(POKER_PATTERN_BITS, param.sampleBytes * 8, bits.bytes.data())) {
                ++failures;
            }
        }
        if (failures <= param.allowedFailures) {
            // Type 3 has no table row, so it draws one sample and allows no failure: the bytes
            // copied are the ones that passed. output must hold size bytes.
            if (output != nullptr && autoTestType == 3) {
                std::memcpy(output, sample.bytes.data(), sampleBytes);
            }
            return 0;
        }
        QLOG(TEST, "Random number quality test failed, loop=%d", attempt);
    }
    QLOG(TEST, "M=2 failed twice.");
    return ERR_SELFTEST_RANDOM;
}

ResultCode randomNumCheck(const int &autoTestType) {
    // The 32 counts only for types without a table row; the others use their row's size.
    ResultCode rv = randomMassInspection(autoTestType, 32, nullptr);
    if (rv == 0) QLOG(TEST, "PASS!");
    return rv;
}
