#!/usr/bin/env bash
# The PKI scripts as a build or an administrator runs them: the chain checked
# link by link with the openssl command line (its -vfyopt ID applies to the
# certificate under test only), reruns, --force and refused arguments.
# Usage: make_test_pki_test.sh TOOLS_PKI_DIR BUILD_CERT_DIR
set -uo pipefail

tools="$1" built="$2"
ID="distid:1234567812345678"
tmp="$(mktemp -d /tmp/qelm-pki-script-XXXXXX)"
trap 'rm -rf "$tmp"' EXIT
passed=0 failed=0
check() {  # check DESCRIPTION COMMAND...
  local what="$1"; shift
  if "$@" >"$tmp/last.log" 2>&1; then passed=$((passed + 1))
  else failed=$((failed + 1)); echo "FAIL: $what"; sed 's/^/    /' "$tmp/last.log"; fi
}
refuse() { ! "$@"; }
pki() { bash "$tools/make-test-pki.sh" "$@"; }
link() {  # link ISSUER CERT [ID]: CERT's signature checks with ISSUER's key and the ID
  openssl verify -vfyopt "${3:-$ID}" -partial_chain -CAfile "$1" "$2"
}
fingerprints() {
  local f
  for f in "$1"/*.key; do openssl pkey -in "$f" -pubout; done | sha256sum
}

# The build-tree folder.
tc="$built/trusted-certificates" tr="$built/trusted-rootca"
dev="$built/integrity/certs/Corvane-DEV-SIGNATURE.pem"
check "module root issued by the top root" link "$tc/ROOTCA.pem" "$tc/Corvane-ROOT.pem"
check "device certificate issued by the module root" link "$tc/Corvane-ROOT.pem" "$dev"
check "whole chain with the top root as anchor" \
  openssl verify -vfyopt "$ID" -CAfile "$tc/ROOTCA.pem" "$tc/Corvane-ROOT.pem"
for root in "$tc/ROOTCA.pem" "$tr/ROOTCA.cer" "$tr/DeviceROOT.cer" "$tr/CivilServantROOT.cer"; do
  check "$(basename "$root") is a trusted root" openssl verify -vfyopt "$ID" -CAfile "$root" "$root"
done
check "the ID is part of the signatures" refuse link "$tc/Corvane-ROOT.pem" "$dev" distid:0
check "device certificate is no child of the device root" refuse link "$tr/DeviceROOT.cer" "$dev"

# A fresh hierarchy, then reruns.
out="$tmp/out" keys="$tmp/keys"
check "fresh run" pki "$out" "$keys"
check "keys are private" test "$(stat -c %a "$keys")" = 700 -a \
  "$(stat -c %a "$keys/device-signature.key")" = 600
check "no key in the certificate folder" refuse grep -rl "PRIVATE KEY" "$out"
cp -a "$out" "$tmp/first"
before="$(fingerprints "$keys")"
check "rerun" pki "$out" "$keys"
check "rerun changes nothing" diff -r "$tmp/first" "$out"

rm "$out/trusted-rootca/DeviceROOT.cer"
check "rerun after a lost certificate" pki "$out" "$keys"
check "it keeps the keys" test "$(fingerprints "$keys")" = "$before"
check "it issues the lost certificate again" link "$out/trusted-rootca/DeviceROOT.cer" "$out/trusted-rootca/DeviceROOT.cer"
check "and a chain that still holds" link "$out/trusted-certificates/Corvane-ROOT.pem" "$out/integrity/certs/Corvane-DEV-SIGNATURE.pem"

check "--force" pki --force "$out" "$keys"
check "--force makes new keys" test "$(fingerprints "$keys")" != "$before"
check "--force chain holds" link "$out/trusted-certificates/Corvane-ROOT.pem" "$out/integrity/certs/Corvane-DEV-SIGNATURE.pem"
check "old device certificate no longer fits the new module root" \
  refuse link "$out/trusted-certificates/Corvane-ROOT.pem" "$tmp/first/integrity/certs/Corvane-DEV-SIGNATURE.pem"

check "no arguments" refuse pki
check "one argument" refuse pki "$tmp/x"
check "unknown option" refuse pki --fast "$tmp/x" "$tmp/y"
check "key folder inside the certificate folder" refuse pki "$tmp/inside" "$tmp/inside/keys"
check "certificate folder inside the key folder" refuse pki "$tmp/k2/out" "$tmp/k2"
check "refusals write nothing" test ! -e "$tmp/inside" -a ! -e "$tmp/k2" -a ! -e "$tmp/x"

echo "$passed passed, $failed failed"
((failed == 0))
