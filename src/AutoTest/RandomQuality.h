// Statistical tests of the key's random-number generator: each sample is
// expanded into bits and put to the poker test with pattern length 2; a run
// passes when no more samples fail than its kind allows, and a failing run is
// repeated once with fresh samples.
#pragma once

#include <cstdint>
#include <string>

#include "util/ResultCode.h"

struct RandomTestParam {
    std::string name;
    int allowedFailures;  // failing samples that still pass
    int samples;          // samples per attempt
    int sampleBytes;      // bytes per sample
};

// The parameters of a run of the given AutoTestType; types without a row of
// their own are a single test of `size` bytes.
RandomTestParam randomTestParam(int autoTestType, int size);

// 0 when the run passed, ERR_SELFTEST_RANDOM otherwise. For type 3 with an
// output, the tested bytes of the last sample (sampleBytes of them) are copied
// there on success; the output is never written on failure.
ResultCode randomMassInspection(const int &autoTestType, int size, uint8_t *output);

// The self-test item: randomMassInspection(type, 32, none), "PASS!" on success.
ResultCode randomNumCheck(const int &autoTestType);

// One byte per bit, most significant bit first; always 1.
int bytesToBits(const uint8_t *input, int count, uint8_t *bits);

// Poker test with pattern length m over n bits (one per byte): true when the
// sequence passes (P >= 0.01). m above 8 fails.
bool pokerTest(int m, int n, const uint8_t *bits);

// ln |Gamma(x)|.
double lgam(double x);
// The regularised upper incomplete gamma function Q(a, x).
double igamc(double a, double x);
