#!/bin/sh
# Generates the TLS material of the test deployment into OUTDIR: a CA, the
# mirror's certificate for "localhost" and "127.0.0.1", a second certificate
# for the same names from the same CA with another key (what a pinned host
# must refuse), and the pin table. Private keys stay in the build tree
# and are never committed.
set -eu
out=$1
mkdir -p "$out"
cd "$out"

openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=cloistra test CA" \
  -keyout ca.key -out ca.pem \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null

printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > server.ext
for name in server other; do
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout $name.key -out $name.csr 2>/dev/null
  openssl x509 -req -in $name.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 \
    -extfile server.ext -out $name.pem 2>/dev/null
  rm -f $name.csr
done
rm -f server.ext ca.srl

pin() {
  openssl x509 -in "$1" -pubkey -noout | openssl pkey -pubin -outform DER | openssl dgst -sha256 -binary | base64
}
# "localhost" serves the bundle files (one pin: the server's key);
# "127.0.0.1" the metadata (two pins: the CA's key and the server's).
printf '{\n  "localhost": ["%s"],\n  "127.0.0.1": ["%s", "%s"]\n}\n' \
  "$(pin server.pem)" "$(pin ca.pem)" "$(pin server.pem)" > hpkp.json
# The mirror runs as whichever user runs the tests, the unprivileged test
# user included, so the keys must be readable by it.
chmod 644 ./*
