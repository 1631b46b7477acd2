#!/usr/bin/env bash
# Seeds of the certificate fuzz target from the test hierarchy: every
# certificate in PEM and in DER, every CRL in DER and in PEM, and a leaf
# followed by its issuer, as a chain file holds them.
# Usage: make-cert-seeds.sh PKI_DIR OUT_DIR
set -euo pipefail
pki="$1"
out="$2"
rm -rf "$out.tmp"
mkdir -p "$out.tmp"
for pem in "$pki"/*.pem; do
  name="$(basename "$pem" .pem)"
  cp "$pem" "$out.tmp/$name.pem"
  if [[ "$name" != *.crl ]]; then
    openssl x509 -in "$pem" -outform DER -out "$out.tmp/$name.der"
  fi
done
cp "$pki"/*.crl "$out.tmp/"
cat "$pki/leaf.pem" "$pki/inter.pem" >"$out.tmp/leaf-chain.pem"
rm -rf "$out"
mv "$out.tmp" "$out"
