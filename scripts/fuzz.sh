#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time
# (ctest label "fuzz"), as many at once as there are cores: the certificate
# and CRL parsers (90 s), the TLCP client's record and handshake parsing
# (60 s), the audit-log search (45 s), the account files and PIN archives read
# back from the key (30 s) and the console's key, signature and ciphertext
# files (45 s). Each target links instrumented copies of the code it covers.
set -euo pipefail
cd "$(dirname "$0")/.."
# FUZZ_JOBS bounds the build and the fuzzers run at once on a shared machine.
jobs=${FUZZ_JOBS:-$(nproc)}
targets=(cert_fuzz tlcp_fuzz_client auditsearch_fuzz keyfiles_fuzz clientfiles_fuzz)
# Warnings are the normal builds' business; clang's differ from GCC's.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQELM_FUZZ=ON -DQELM_WERROR=OFF -DQELM_LINE_TABLES=ON >/dev/null
cmake --build build-fuzz -j"$jobs" --target "${targets[@]}"
cd build-fuzz
status=0
ctest -V -j"$jobs" -L fuzz >fuzz.log 2>&1 || status=$?
# Per target, from libFuzzer's own lines (ctest prefixes each with the test's
# number): the counters loaded, the edges reached at the end, the runs.
for target in "${targets[@]}"; do
  number=$(sed -nE "s/^ *[0-9]+\/[0-9]+ Test +#([0-9]+): ${target} .*/\1/p" fuzz.log | head -n 1)
  [[ -n "$number" ]] || { echo "fuzz: $target did not run"; status=1; continue; }
  counters=$(sed -nE "s/^${number}: INFO: Loaded [0-9]+ modules +\(([0-9]+) inline.*/\1/p" fuzz.log | head -n 1)
  edges=$(sed -nE "s/^${number}: #[0-9]+[[:space:]]+DONE +cov: ([0-9]+) .*/\1/p" fuzz.log | tail -n 1)
  runs=$(sed -nE "s/^${number}: Done ([0-9]+) runs in ([0-9]+) .*/\1 runs in \2 s/p" fuzz.log | tail -n 1)
  echo "fuzz: $target: ${counters:-?} counters, ${edges:-?} edges, ${runs:-no runs}"
done
grep -E 'tests passed|Test +#' fuzz.log
if [[ $status -ne 0 ]]; then
  tail -n 200 fuzz.log
  exit 1
fi
