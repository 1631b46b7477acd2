#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time
# (ctest label "fuzz"): the certificate and CRL parsers and the TLCP client's
# record and handshake parsing.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# Warnings are the normal builds' business; clang's differ from GCC's.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQELM_FUZZ=ON -DQELM_WERROR=OFF -DQELM_LINE_TABLES=ON >/dev/null
cmake --build build-fuzz -j"$jobs" --target cert_fuzz tlcp_fuzz_client
cd build-fuzz
if ! ctest -V -L fuzz >fuzz.log 2>&1; then
  tail -n 200 fuzz.log
  exit 1
fi
# libFuzzer's own count of executions, then ctest's summary.
grep -E 'Done [0-9]+ runs|tests passed|Test +#' fuzz.log
