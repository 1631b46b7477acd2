#!/usr/bin/env bash
# Writes the integrity signature of a daemon executable:
#   CERT_DIR/integrity/checksum/corvane-key-module.sig
# It holds the DER SM2 signature, under the signer ID 1234567812345678, whose
# signed message is the 32-byte SM3 digest of the executable (so the verifier
# hashes the file, then checks Z || digest). The result is checked with the
# device signature certificate before it replaces the old file.
#
# Usage: sign-daemon.sh DAEMON DEVICE_KEY CERT_DIR
set -euo pipefail

readonly SM2_ID="distid:1234567812345678"
die() { echo "sign-daemon: $*" >&2; exit 1; }

(($# == 3)) || die "usage: sign-daemon.sh DAEMON DEVICE_KEY CERT_DIR"
daemon="$1" key="$2" dir="$3"
cert="$dir/integrity/certs/Corvane-DEV-SIGNATURE.pem"
sig="$dir/integrity/checksum/corvane-key-module.sig"

[[ -f "$daemon" && -r "$daemon" ]] || die "cannot read the executable $daemon"
[[ -r "$key" ]] || die "cannot read the signing key $key"
[[ -r "$cert" ]] || die "cannot read the device certificate $cert"
mkdir -p "$(dirname "$sig")"

work="$(mktemp -d "$(dirname "$sig")/.sign.XXXXXX")"
trap 'rm -rf "$work"' EXIT

openssl dgst -sm3 -binary -out "$work/digest" "$daemon" || die "cannot hash $daemon"
[[ "$(stat -c %s "$work/digest")" == 32 ]] || die "unexpected SM3 digest length"
openssl dgst -sm3 -sign "$key" -sigopt "$SM2_ID" -out "$work/sig" "$work/digest" \
  || die "cannot sign with $key"
openssl x509 -in "$cert" -noout -pubkey >"$work/pub" || die "cannot read $cert"
openssl dgst -sm3 -verify "$work/pub" -sigopt "$SM2_ID" -signature "$work/sig" \
  "$work/digest" >/dev/null 2>&1 || die "$key does not belong to $cert"
chmod 644 "$work/sig"
mv -f "$work/sig" "$sig"
