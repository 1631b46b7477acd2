#!/usr/bin/env bash
# Installs what is needed, then builds and runs every test twice, in a normal
# build and in one with AddressSanitizer and UndefinedBehaviorSanitizer; then
# the RPC load test under ThreadSanitizer and the fuzzers for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
(cd build && ctest --output-on-failure -j"$jobs" -LE 'bench')

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQELM_SANITIZE=ON
cmake --build build-asan -j"$jobs"
# Full stacks, so that the suppressions below match the frame they name.
export ASAN_OPTIONS="fast_unwind_on_malloc=0"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp"
(cd build-asan && ctest --output-on-failure -j"$jobs" -LE 'bench|nosan')
unset ASAN_OPTIONS LSAN_OPTIONS

# The RPC load test once more under ThreadSanitizer (its own build of only that test).
scripts/tsan-load.sh

# The parsers under libFuzzer, each for a bounded time.
scripts/fuzz.sh
