#!/usr/bin/env bash
# Installs what is needed, then four passes, each timed in the log:
#   normal  - the normal build; every test, each Google Test program in one
#             process with its cases in a shuffled order (the seed is printed);
#   asan    - AddressSanitizer and UndefinedBehaviorSanitizer: only the programs
#             its tests run (no benchmarks), every case in a process of its own;
#   tsan    - the RPC load test under ThreadSanitizer;
#   fuzz    - the parsers under libFuzzer, each for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)
echo "test.sh: $jobs cores"

# Wall-clock and CPU time (user and system, of every process the pass ran).
pass() {  # name command...
  local name=$1 TIMEFORMAT
  shift
  echo "== pass $name"
  TIMEFORMAT="== pass $name done: %0R s wall, %0U s user, %0S s system"
  time "$@"
}

normal_pass() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQELM_LINE_TABLES=ON
  cmake --build build -j"$jobs"
  scripts/shuffled-tests.py build -j"$jobs" -LE 'bench'
}

asan_pass() {
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQELM_SANITIZE=ON \
    -DQELM_LINE_TABLES=ON
  local targets
  targets=$(scripts/test-targets.py build-asan -LE 'bench|nosan')
  # shellcheck disable=SC2086 # one target a word
  cmake --build build-asan -j"$jobs" --target $targets
  # Full stacks, so that the suppressions match the frame they name.
  ASAN_OPTIONS="fast_unwind_on_malloc=0" LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp" \
    bash -c "cd build-asan && ctest --output-on-failure -j$jobs -LE 'bench|nosan'"
}

pass normal normal_pass
pass asan asan_pass
# The RPC load test once more under ThreadSanitizer (its own build of only that test).
pass tsan scripts/tsan-load.sh
pass fuzz scripts/fuzz.sh
