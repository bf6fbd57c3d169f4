#!/usr/bin/env bash
# Makes a throwaway certificate authority and a server certificate for localhost and 127.0.0.1,
# for the HTTPS stand-in of the customs history service (demo and manual tests only).
#   make_test_ca.sh DIR   → DIR/ca.crt, DIR/server.crt, DIR/server.key (plus the CA key and the
#                           signing leftovers)
# Idempotent: a set that is complete, chains to its CA and is valid for another day is kept.
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
dir=$1
mkdir -p "$dir"
cd "$dir"

if [ -s ca.crt ] && [ -s server.crt ] && [ -s server.key ] &&
   openssl verify -CAfile ca.crt server.crt >/dev/null 2>&1 &&
   openssl x509 -in server.crt -noout -checkend 86400 >/dev/null 2>&1; then
  echo "test certificates in $dir are up to date"
  exit 0
fi

umask 077
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 3650 \
  -subj "/CN=dossierxml Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  >/dev/null 2>&1
openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=localhost" \
  >/dev/null 2>&1
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n' \
  > server.ext
openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt \
  -days 825 -extfile server.ext >/dev/null 2>&1
# The certificates are public; only the keys stay private.
chmod 644 ca.crt server.crt
echo "test certificates written to $dir"
