#!/usr/bin/env bash
# Makes the test SM2 certificate hierarchy that the daemon installs:
#   top root (self-signed) -> module root CA -> device signature certificate,
# plus two further self-signed roots that fill the trusted CA slots.
# Every certificate is an SM2 key signed with SM2-with-SM3 under the signer
# ID 1234567812345678.
#
# Usage: make-test-pki.sh [--force] OUT_DIR KEY_DIR
#   OUT_DIR  the certificate folder as installed (no private key goes there)
#   KEY_DIR  the private keys; must lie outside OUT_DIR
# A rerun keeps the existing keys, and keeps the certificates while they still
# match them; --force makes new keys and certificates.
set -euo pipefail

readonly SM2_ID="distid:1234567812345678"
readonly DAYS=3650
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
readonly CONFIG="$here/pki.cnf"

die() { echo "make-test-pki: $*" >&2; exit 1; }

force=0
args=()
for a in "$@"; do
  case "$a" in
    --force) force=1 ;;
    -*) die "unknown option $a" ;;
    *) args+=("$a") ;;
  esac
done
((${#args[@]} == 2)) || die "usage: make-test-pki.sh [--force] OUT_DIR KEY_DIR"
command -v openssl >/dev/null || die "openssl not found"
[[ -r "$CONFIG" ]] || die "missing $CONFIG"

out="$(realpath -m -- "${args[0]}")"
keys="$(realpath -m -- "${args[1]}")"
case "$keys/" in
  "$out/"*) die "key folder $keys lies inside the certificate folder $out" ;;
esac
case "$out/" in
  "$keys/"*) die "certificate folder $out lies inside the key folder $keys" ;;
esac

mkdir -p "$out/trusted-certificates" "$out/trusted-rootca" \
         "$out/integrity/certs" "$out/integrity/checksum"
(umask 077 && mkdir -p "$keys")
chmod 700 "$keys"

work="$(mktemp -d "$keys/.work.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# name | key file | certificate | subject | extension section | issuer name
readonly -a PLAN=(
  "root|root.key|trusted-certificates/ROOTCA.pem|/C=CN/O=Corvane Test PKI/CN=Corvane Test Root CA|root_ca|"
  "module|module-root.key|trusted-certificates/Corvane-ROOT.pem|/C=CN/O=Corvane Test PKI/CN=Corvane Key Module Root CA|module_ca|root"
  "device|device-signature.key|integrity/certs/Corvane-DEV-SIGNATURE.pem|/C=CN/O=Corvane Test PKI/CN=Corvane Key Module Device Signature|device_signature|module"
  "devroot|device-root.key|trusted-rootca/DeviceROOT.cer|/C=CN/O=Corvane Test PKI/CN=Corvane Test Device Root CA|root_ca|"
  "civil|civil-root.key|trusted-rootca/CivilServantROOT.cer|/C=CN/O=Corvane Test PKI/CN=Corvane Test Civil Servant Root CA|root_ca|"
)
# The top root also fills the first trusted CA slot, in the same PEM form.
readonly ROOT_COPY="trusted-rootca/ROOTCA.cer"

declare -A key_of cert_of
new_keys=0
for entry in "${PLAN[@]}"; do
  IFS='|' read -r name key cert _ <<<"$entry"
  key_of[$name]="$keys/$key"
  cert_of[$name]="$out/$cert"
  if ((force)) || [[ ! -s "$keys/$key" ]]; then
    (umask 077 && openssl genpkey -algorithm SM2 -out "$work/$key" 2>/dev/null) \
      || die "cannot make key $key"
    mv -f "$work/$key" "$keys/$key"
    new_keys=1
  fi
done

# Certificates stay as they are when no key changed and each one still holds
# its key's public half; otherwise the whole hierarchy is issued again.
up_to_date() {
  ((new_keys == 0)) || return 1
  local name
  for name in "${!cert_of[@]}"; do
    [[ -s "${cert_of[$name]}" ]] || return 1
    [[ "$(openssl x509 -in "${cert_of[$name]}" -noout -pubkey 2>/dev/null)" == \
       "$(openssl pkey -in "${key_of[$name]}" -pubout 2>/dev/null)" ]] || return 1
  done
  cmp -s "${cert_of[root]}" "$out/$ROOT_COPY"
}

# A positive 16-byte serial number.
serial() {
  local s
  s="$(openssl rand -hex 16)"
  echo "0x4${s:1}"
}

# Issues one certificate into the work folder; issuers are taken from there
# too, so a failure leaves the previous set whole.
issue() {
  local name="$1" subject="$2" section="$3" issuer="$4"
  local tmp="$work/$name.pem"
  if [[ -z "$issuer" ]]; then
    openssl req -new -x509 -config "$CONFIG" -key "${key_of[$name]}" \
      -sm3 -sigopt "$SM2_ID" -subj "$subject" -days "$DAYS" \
      -extensions "$section" -set_serial "$(serial)" -out "$tmp" \
      || die "cannot issue $name"
  else
    openssl req -new -config "$CONFIG" -key "${key_of[$name]}" \
      -sm3 -sigopt "$SM2_ID" -subj "$subject" -out "$work/$name.csr" \
      || die "cannot make the request of $name"
    openssl x509 -req -in "$work/$name.csr" \
      -CA "$work/$issuer.pem" -CAkey "${key_of[$issuer]}" \
      -sm3 -sigopt "$SM2_ID" -vfyopt "$SM2_ID" -days "$DAYS" \
      -extfile "$CONFIG" -extensions "$section" -set_serial "$(serial)" \
      -out "$tmp" 2>/dev/null || die "cannot issue $name"
  fi
  chmod 644 "$tmp"
}

if up_to_date; then
  echo "make-test-pki: $out is up to date"
  exit 0
fi

for entry in "${PLAN[@]}"; do
  IFS='|' read -r name _ _ subject section issuer <<<"$entry"
  issue "$name" "$subject" "$section" "$issuer"
done
cp "$work/root.pem" "$work/root-copy.pem"
for name in "${!cert_of[@]}"; do
  mv -f "$work/$name.pem" "${cert_of[$name]}"
done
mv -f "$work/root-copy.pem" "$out/$ROOT_COPY"
echo "make-test-pki: issued the test hierarchy into $out"
