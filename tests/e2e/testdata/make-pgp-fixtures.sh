#!/bin/sh
# Signatures and key rings for the OpenPGP tests, made by gpg from the test
# deployment's keys:
#   data.bin             the signed bytes
#   bundle.asc           detached armoured signature by the bundle key
#   bundle.sig           the same signature unarmoured
#   other.asc            signature by another key
#   ring-with-other.asc  bundle key and other key in one armoured block
#   expired.asc, expired_key_id   a key whose only subkey expired long ago
#   bare.asc, bare_key_id         a key without subkeys
#   revoked-REASON.asc   the bundle key with its signing subkey revoked a day
#                        after bundle.asc was made, REASON none, compromised,
#                        superseded or retired
#
#   make-pgp-fixtures.sh DEPLOYMENT_DIR OUTDIR
set -eu
dep=$1
out=$2
mkdir -p "$out"
tmp=$(mktemp -d)
# gpg starts an agent per home directory; stop them before removing the homes.
cleanup() {
  for h in "$tmp/h" "$tmp/e" "$tmp/b" "$tmp/r"; do
    [ -d "$h" ] && GNUPGHOME=$h gpgconf --kill all 2>/dev/null
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
g() { GNUPGHOME=$tmp/h gpg --batch --quiet --yes --passphrase '' --pinentry-mode loopback "$@" 2>/dev/null; }
mkdir -m 700 "$tmp/h"
g --import "$dep/bundle-secret.asc" "$dep/other-secret.asc"
bundle=$(cat "$dep/signing_key_id")
other=$(cat "$dep/other_key_id")

head -c 70000 /dev/urandom > "$out/data.bin"
g --local-user "$bundle" --armor --detach-sign --output "$out/bundle.asc" "$out/data.bin"
g --local-user "$bundle" --detach-sign --output "$out/bundle.sig" "$out/data.bin"
g --local-user "$other" --armor --detach-sign --output "$out/other.asc" "$out/data.bin"
g --armor --export "$bundle" "$other" > "$out/ring-with-other.asc"

mkdir -m 700 "$tmp/e"
e() { GNUPGHOME=$tmp/e gpg --batch --quiet --passphrase '' --faked-system-time 20200101T000000 "$@" 2>/dev/null; }
e --quick-gen-key "Expired <expired@example.invalid>" ed25519 cert never
fpr=$(GNUPGHOME=$tmp/e gpg --with-colons --list-keys 2>/dev/null | awk -F: '/^fpr/{print $10; exit}')
e --quick-add-key "$fpr" ed25519 sign 1d
GNUPGHOME=$tmp/e gpg --armor --export > "$out/expired.asc" 2>/dev/null
printf '%s' "$fpr" | tail -c 16 > "$out/expired_key_id"

mkdir -m 700 "$tmp/b"
GNUPGHOME=$tmp/b gpg --batch --quiet --passphrase '' --quick-gen-key "Bare <bare@example.invalid>" ed25519 sign never 2>/dev/null
GNUPGHOME=$tmp/b gpg --armor --export > "$out/bare.asc" 2>/dev/null
GNUPGHOME=$tmp/b gpg --with-colons --list-keys 2>/dev/null | awk -F: '/^pub/{printf "%s", $5; exit}' > "$out/bare_key_id"

# A revocation is made with the key's secret part, so each reason gets a
# fresh copy of the key. gpg's menu numbers the reasons 0 to 3.
signing=$(GNUPGHOME=$tmp/h gpg --with-colons --list-keys "$bundle" 2>/dev/null |
  awk -F: '/^sub/{s = ($12 ~ /s/)} /^fpr/ && s {print $10; exit}')
later=$(date -u -d "@$(( $(date +%s) + 86400 ))" +%Y%m%dT%H%M%S)
r() { GNUPGHOME=$tmp/r gpg --batch --quiet --yes --passphrase '' --pinentry-mode loopback "$@" 2>/dev/null; }
n=0
for reason in none compromised superseded retired; do
  rm -rf "$tmp/r"
  mkdir -m 700 "$tmp/r"
  r --import "$dep/bundle-secret.asc"
  printf 'key %s\nrevkey\ny\n%s\n\ny\nsave\n' "$signing" "$n" |
    r --faked-system-time "$later" --command-fd 0 --edit-key "$bundle" >/dev/null
  r --armor --export "$bundle" > "$out/revoked-$reason.asc"
  GNUPGHOME=$tmp/r gpgconf --kill all 2>/dev/null
  n=$((n + 1))
done
