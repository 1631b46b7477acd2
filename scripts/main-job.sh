#!/usr/bin/env bash
# Installs what is needed, builds, and runs the daemon on a simulated key:
# a blank key in a folder of its own, the daemon with its own lock file, audit
# sink and a free port; prints the module-state records, then stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)

cmake -S . -B build-main -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-main -j"$jobs" --target qelm-daemon skf-token

daemon=build-main/src/qelm-daemon
token=build-main/skftoken/skf-token
work=$(mktemp -d /tmp/qelm-main-job-XXXXXX)
daemon_pid=""
cleanup() {
  if [[ -n "$daemon_pid" ]] && kill -0 "$daemon_pid" 2>/dev/null; then
    kill -KILL "$daemon_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

export SKF_TOKEN_ROOT="$work/tokens"
export QELM_LOCK_FILE="$work/qelm-daemon.lock"
export QELM_AUDIT_LOG="$work/audit.log"
export QELM_AUDIT_SINK=file
export QELM_DAEMON_PATH="$(realpath "$daemon")"
export QELM_CERT_DIR="$work/certs"
mkdir -p "$SKF_TOKEN_ROOT"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
serial=MAINJOBKEY000001
admin=MAINJOBADMIN0001

echo "== simulated key $serial in $SKF_TOKEN_ROOT"
"$token" create "$serial"
"$token" list

echo "== qelm-daemon on port $port"
"$daemon" -A "$admin" -s "$serial" -p "$port" >"$work/daemon.out" 2>&1 &
daemon_pid=$!

wait_for() {  # pattern [count]
  local count=${2:-1}
  for _ in $(seq 1 200); do
    if (( $(grep -c -- "$1" "$work/daemon.out" || true) >= count )); then return 0; fi
    if ! kill -0 "$daemon_pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "daemon output so far:"; cat "$work/daemon.out"
  echo "missing: $1" >&2
  return 1
}

wait_for "I create a thread wait for device event."
wait_for "启动rpc服务"
echo "-- key blank: module state 1 (uninitialised)"
grep -E '\[(INIT|DEVICE|INFO)\]|启动rpc服务' "$work/daemon.out"

echo "-- key pulled: module state 0"
"$token" pull "$serial"
wait_for "event: pull"
grep -E '\[HARDWARE\]' "$work/daemon.out"

echo "-- key inserted again: connected anew, state 1"
"$token" insert "$serial"
wait_for "Device is not initialized" 2
grep -E '\[HARDWARE\]|Connect device OK|Device is not initialized' "$work/daemon.out" | tail -3

echo "-- audit trail ($QELM_AUDIT_LOG), password masked:"
grep -o "msg='[^']*Device is not initialized[^']*exe=" "$QELM_AUDIT_LOG" | head -1

echo "== SIGTERM"
kill -TERM "$daemon_pid"
status=0
wait "$daemon_pid" || status=$?
daemon_pid=""
tail -2 "$work/daemon.out"
echo "daemon exit status: $status"
[[ ! -e "$QELM_LOCK_FILE" ]] && echo "lock file removed"
exit "$status"
