#!/usr/bin/env bash
# Makes the certificates and CRLs of the certificate-store tests in OUT_DIR:
#   root (self-signed) -> inter -> leaf, leaf-revoked, leaf-expired,
#                                  leaf-future, leaf-serial3, leaf-p256
#                      -> inter -> sub -> sub-leaf
#   other-root (self-signed, never trusted) -> stranger
#   root -> ca-expired, ca-serial3; inter issues ee-as-ca (not a CA)
#   inter -> cn-alpha-mallory, cn-mallory-alpha, cn-alpha-beta (several CNs)
#   root -> two-cn-inter (CNs "Two CN Inter", "mallory") -> two-cn-leaf
#   root -> deep1 -> ... -> deep8 -> deep-leaf (eight intermediates)
# CRLs (DER): inter.crl revokes leaf-revoked; inter-expired.crl is the same
# list with a one-second lifetime.
# Usage: make-cert-pki.sh OUT_DIR
set -euo pipefail

readonly SM2_ID="distid:1234567812345678"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
readonly CONFIG="$here/pki.cnf"
out="$(realpath -m -- "$1")"
rm -rf "$out.tmp"
mkdir -p "$out.tmp"
cd "$out.tmp"
export CA_DIR=.

new_ca_dir() {  # name
  mkdir -p "$1/issued"
  : >"$1/index.txt"
  echo 1000 >"$1/crlnumber"
  openssl rand -hex 8 | sed 's/^./4/' >"$1/serial"
  openssl genpkey -algorithm SM2 -out "$1/key.pem" 2>/dev/null
}

# issue ISSUER NAME CN SECTION [extra openssl ca options...]
issue() {
  local issuer="$1" name="$2" cn="$3" section="$4"
  shift 4
  [[ -f "$name.key" ]] || openssl genpkey -algorithm SM2 -out "$name.key" 2>/dev/null
  # The request of a key that is not SM2 is signed and checked without the ID.
  local req_opts=(-sm3 -sigopt "$SM2_ID") vfy_opts=(-vfyopt "$SM2_ID")
  if [[ "$name" == *p256 ]]; then req_opts=(-sha256); vfy_opts=(); fi
  openssl req -new -config "$CONFIG" -key "$name.key" "${req_opts[@]}" \
    -subj "/O=Cert Store Test/CN=$cn" -out "$name.csr"
  CA_DIR="$issuer" openssl ca -batch -config "$CONFIG" -notext -md sm3 \
    -sigopt "$SM2_ID" "${vfy_opts[@]}" -extfile "$CONFIG" -extensions "$section" \
    -in "$name.csr" -out "$name.pem" "$@" 2>/dev/null
}

self_signed() {  # name CN
  new_ca_dir "$1"
  openssl req -new -x509 -config "$CONFIG" -key "$1/key.pem" -sm3 -sigopt "$SM2_ID" \
    -subj "/O=Cert Store Test/CN=$2" -days 3650 -extensions root_ca \
    -set_serial "0x$(openssl rand -hex 8 | sed 's/^./4/')" -out "$1/cert.pem"
  cp "$1/cert.pem" "$1.pem"
}

sub_ca() {  # issuer name CN
  new_ca_dir "$2"
  cp "$2/key.pem" "$2.key"
  issue "$1" "$2" "$3" sub_ca
  cp "$2.pem" "$2/cert.pem"
}

self_signed root "Store Test Root"
self_signed other-root "Store Test Other Root"
sub_ca root inter "Store Test Inter"
sub_ca inter sub "Store Test Sub"

issue inter leaf "leaf.example" leaf
issue inter leaf-revoked "revoked.example" leaf
issue inter leaf-expired "expired.example" leaf -startdate 20200101000000Z -enddate 20210101000000Z
issue inter leaf-future "future.example" leaf -startdate 20990101000000Z -enddate 21000101000000Z
echo 0A0B0C >inter/serial
issue inter leaf-serial3 "serial3.example" leaf
openssl rand -hex 8 | sed 's/^./4/' >inter/serial
issue sub sub-leaf "sub-leaf.example" leaf
issue inter ee-as-ca "not-a-ca.example" leaf
issue root ca-expired "Expired CA" root_ca -startdate 20200101000000Z -enddate 20210101000000Z
echo 0D0E0F >root/serial
issue root ca-serial3 "Serial3 CA" root_ca

# Serial numbers of the usual length again after ca-serial3.
openssl rand -hex 8 | sed 's/^./4/' >root/serial

# Subjects with several common names, in each order.
issue inter cn-alpha-mallory "alpha/CN=mallory" leaf
issue inter cn-mallory-alpha "mallory/CN=alpha" leaf
issue inter cn-alpha-beta "alpha/CN=beta" leaf
sub_ca root two-cn-inter "Two CN Inter/CN=mallory"
issue two-cn-inter two-cn-leaf "two-cn-leaf.example" leaf

# A chain of eight intermediates, each needed.
previous=root
for level in 1 2 3 4 5 6 7 8; do
  sub_ca "$previous" "deep$level" "Deep CA $level"
  previous="deep$level"
done
issue deep8 deep-leaf "deep-leaf.example" leaf

# A P-256 key under an SM2 signature: not an SM2 certificate.
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out leaf-p256.key 2>/dev/null
issue inter leaf-p256 "p256.example" leaf

# Issued by a root the store never trusts.
issue other-root stranger "stranger.example" leaf

CA_DIR=inter openssl ca -config "$CONFIG" -revoke leaf-revoked.pem 2>/dev/null
CA_DIR=inter openssl ca -batch -config "$CONFIG" -gencrl -md sm3 -sigopt "$SM2_ID" \
  -out inter.crl.pem 2>/dev/null
CA_DIR=inter openssl ca -batch -config "$CONFIG" -gencrl -md sm3 -sigopt "$SM2_ID" \
  -crlsec 1 -out inter-expired.crl.pem 2>/dev/null
for c in inter inter-expired; do
  openssl crl -in "$c.crl.pem" -outform DER -out "$c.crl"
done

rm -rf "$out"
mkdir -p "$out"
cp ./*.pem ./*.crl "$out/"
cd /
rm -rf "$out.tmp"
