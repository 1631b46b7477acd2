#!/usr/bin/env bash
# Installs what is needed, builds, and runs the daemon on a simulated key:
# a blank key in a folder of its own, the daemon with its own lock file, audit
# sink and a free port; prints the module-state records, then stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)

cmake -S . -B build-main -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-main -j"$jobs" --target qelm-daemon qelm-client skf-token qelm_test_pki qelm_integrity_signature

daemon=build-main/src/qelm-daemon
token=build-main/skftoken/skf-token
client=build-main/client/qelm-client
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
export QELM_CERT_DIR="$(realpath build-main/share/corvane-key-module)"
mkdir -p "$SKF_TOKEN_ROOT"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
serial=DAEMONKEY0000001

admin_key=ADMINKEY00000001
user_key=USERKEY000000001
pin=246810
auth_code=1234567812345678
admin_password='Qx7#mP2$vL9!'
user_password='Ub4&kR8*wN3@'

echo "== simulated keys: daemon $serial, administrator $admin_key, user $user_key"
for key in "$serial" "$admin_key" "$user_key"; do "$token" create "$key"; done
"$token" list

echo "== qelm-daemon on port $port (administrator account $admin_key)"
"$daemon" -A "$admin_key" -s "$serial" -p "$port" >"$work/daemon.out" 2>&1 &
daemon_pid=$!
wait_for() {  # pattern
  for _ in $(seq 1 300); do
    grep -q -- "$1" "$work/daemon.out" && return 0
    kill -0 "$daemon_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$work/daemon.out"; echo "missing: $1" >&2; return 1
}
wait_for "启动rpc服务"
grep -E '\[(INFO|DEVICE)\]' "$work/daemon.out"
init_password=$(sed -n 's/.*The password used to initialize the module is: \(.\{16\}\)$/\1/p' "$work/daemon.out" | head -1)
echo "-- blank key: module state 1; the initialisation password is on the daemon's console"

# One console session, driven through standard input: each line is typed at
# the prompt as a user would. After each step a marker line (an unknown
# command) separates that step's output from the next one's.
printf 'road of a new user: key setup, provisioning, an account, one SM4 round trip\n' >"$work/plain.txt"
steps=(
  "client init -d $admin_key -k $auth_code -p $pin"
  "client init -d $user_key -k $auth_code -p $pin"
  "open -p $port -d $admin_key --pin $pin"
  "login -i -p \"$init_password\""
  "init -i 0 -p \"$init_password\" -n \"$admin_password\" -d $auth_code"
  "close"
  "open -p $port -d $admin_key --pin $pin"
  "login -p \"$admin_password\""
  "info -m"
  "usermgr add -u $user_key -p \"$user_password\""
  "close"
  "open -p $port -d $user_key --pin $pin"
  "login -p \"$user_password\""
  "sm4encrypt -i $work/plain.txt -o $work/cipher.bin -k 0123456789abcdeffedcba9876543210 --key-hex"
  "sm4decrypt -i $work/cipher.bin -o $work/decrypted.txt -k 0123456789abcdeffedcba9876543210 --key-hex"
  "close"
)
echo "== qelm-client session (passwords shown as ********)"
client_status=0
{ for i in "${!steps[@]}"; do printf '%s\n@step%d\n' "${steps[$i]}" "$i"; done; echo quit; } |
  "$client" >"$work/client.out" 2>&1 || client_status=$?
python3 - "$work/client.out" "${steps[@]}" <<'PY'
import re, sys
out = open(sys.argv[1], encoding="utf-8", errors="replace").read()
parts = re.split(r"Command '@step\d+' not found\.\n", out)
first = parts[0]
parts[0] = first[first.rfind("\tclient\n") + len("\tclient\n"):] if "\tclient\n" in first else first
for command, printed in zip(sys.argv[2:], parts):
    print("qelm-client> " + re.sub(r'(-[pn]) "[^"]*"', r'\1 "********"', command))
    for line in printed.splitlines():
        print("    " + line)
PY
echo "client exit status: $client_status"

echo "-- SM4 round trip through files:"
echo "   plain:     $(cat "$work/plain.txt")"
echo "   cipher:    $(od -An -tx1 "$work/cipher.bin" | tr -d ' \n' | cut -c1-64)..."
echo "   decrypted: $(cat "$work/decrypted.txt")"
cmp -s "$work/plain.txt" "$work/decrypted.txt" && echo "   round trip OK" || { echo "   round trip FAILED"; exit 1; }
expected=$(openssl enc -sm4-ecb -K 0123456789abcdeffedcba9876543210 -in "$work/plain.txt" | od -An -tx1 | tr -d ' \n')
actual=$(od -An -tx1 "$work/cipher.bin" | tr -d ' \n')
[[ "$expected" == "$actual" ]] && echo "   ciphertext equals openssl enc -sm4-ecb" || { echo "   ciphertext differs from openssl"; exit 1; }

echo "-- daemon records of the session:"
grep -E '\[(SESSION|AUTH|CRYPTO|INIT|TEST)\]' "$work/daemon.out" | tail -n 25

echo "== SIGTERM"
kill -TERM "$daemon_pid"
status=0
wait "$daemon_pid" || status=$?
daemon_pid=""
tail -2 "$work/daemon.out"
echo "daemon exit status: $status"
[[ $client_status == 0 && $status == 0 ]]
