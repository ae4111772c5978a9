#!/usr/bin/env bash
# Makes a throwaway sandbox CA and a gateway certificate it issues, for
# localhost, 127.0.0.1 and any further DNS names given, into DIR (ca.pem,
# ca.key, gateway.pem, gateway.key). Keys are made fresh on every run and
# never committed.
set -euo pipefail
dir=${1:?usage: make_certs.sh DIR [NAME [DNS_NAME...]]}
name=${2:-sandbox}
names="DNS:localhost,IP:127.0.0.1"
for n in "${@:3}"; do names="$names,DNS:$n"; done
mkdir -p "$dir"
cd "$dir"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 7 \
  -subj "/CN=varnell $name CA" -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout gateway.key -out gateway.csr \
  -subj "/CN=localhost" 2>/dev/null
printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\n' "$names" > gateway.ext
openssl x509 -req -in gateway.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out gateway.pem -days 7 \
  -extfile gateway.ext 2>/dev/null
rm -f gateway.csr gateway.ext ca.srl
chmod 600 ca.key gateway.key
