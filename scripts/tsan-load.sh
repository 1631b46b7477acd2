#!/usr/bin/env bash
# Builds the RPC load test with ThreadSanitizer and runs it (30 s by default,
# QELM_TSAN_LOAD_SECONDS to change); any data race or lock-order report in
# the project's code fails the run. Only the load test and what it links are
# built, in build-tsan.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
seconds=${QELM_TSAN_LOAD_SECONDS:-30}
started=$(date +%s)

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQELM_TSAN=ON \
      -DQELM_LINE_TABLES=ON -DQELM_LOAD_SECONDS="$seconds"
cmake --build build-tsan -j"$jobs" --target rpc_load_test skf-token
built=$(date +%s)

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 history_size=4 suppressions=$PWD/tests/load/tsan.supp"
# GCC 12's ThreadSanitizer cannot map its shadow memory under the wide address
# randomisation of recent kernels; the run goes without it.
norandom=()
if setarch "$(uname -m)" -R true 2>/dev/null; then norandom=(setarch "$(uname -m)" -R); fi
(cd build-tsan && "${norandom[@]}" ctest --output-on-failure -R '^load\.rpc$')
finished=$(date +%s)
echo "tsan-load: build $((built - started)) s, run $((finished - built)) s"
