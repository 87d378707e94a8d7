#!/bin/sh
# Generates the trust anchors of a deployment into OUTDIR: an OpenPGP bundle
# signing key (primary, a signing and an encryption subkey), three RSA-4096
# self-signed update certificates and the key ID. Private keys are written
# only when KEEP_PRIVATE=1 (the test deployment keeps them in the build tree
# for the fixture generator; the default deployment throws them away).
#
#   gen-deployment.sh OUTDIR SIGNING_SUBKEY_EXPIRY
#
# Existing outputs are kept: RSA-4096 generation is slow and the build must
# not change its anchors on every configure run.
set -eu
out=$1
expiry=$2
keep=${KEEP_PRIVATE:-0}
mkdir -p "$out"
if [ -s "$out/signing_key_id" ] && [ -s "$out/release_secondary.der" ]; then
  exit 0
fi
tmp=$(mktemp -d)
# gpg starts an agent per home directory; stop them before removing the homes.
cleanup() {
  for h in "$tmp/bundle" "$tmp/other"; do
    [ -d "$h" ] && GNUPGHOME=$h gpgconf --kill all 2>/dev/null
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
chmod 700 "$tmp"

# newkey HOMEDIR UID: a primary certification key with a signing subkey and
# an encryption subkey; prints the primary key ID.
newkey() {
  mkdir -m 700 "$1"
  GNUPGHOME=$1 gpg --batch --quiet --passphrase '' --quick-gen-key "$2" ed25519 cert never 2>/dev/null
  fpr=$(GNUPGHOME=$1 gpg --with-colons --list-keys 2>/dev/null | awk -F: '/^fpr/{print $10; exit}')
  GNUPGHOME=$1 gpg --batch --quiet --passphrase '' --quick-add-key "$fpr" ed25519 sign "$expiry" 2>/dev/null
  GNUPGHOME=$1 gpg --batch --quiet --passphrase '' --quick-add-key "$fpr" cv25519 encr never 2>/dev/null
  GNUPGHOME=$1 gpg --with-colons --list-keys 2>/dev/null | awk -F: '/^pub/{print $5; exit}'
}

id=$(newkey "$tmp/bundle" "Bundle Signing Key <bundle-signing@example.invalid>")
GNUPGHOME=$tmp/bundle gpg --armor --export > "$out/$id.asc"

cert() {
  openssl req -x509 -newkey rsa:4096 -nodes -sha256 -days 36500 -subj "/CN=$1" \
    -keyout "$tmp/$1.key.pem" -outform DER -out "$out/$1.der" 2>/dev/null
  if [ "$keep" = 1 ]; then
    # Kept only in a test deployment, where the unprivileged test user signs
    # archives with them as well.
    install -m 0644 "$tmp/$1.key.pem" "$out/$1.key.pem"
  fi
}
cert release_primary_6.5
cert release_primary
cert release_secondary

if [ "$keep" = 1 ]; then
  GNUPGHOME=$tmp/bundle gpg --batch --passphrase '' --pinentry-mode loopback --armor --export-secret-keys > "$out/bundle-secret.asc"
  GNUPGHOME=$tmp/bundle gpg --export > "$out/bundle-public.gpg"
  # A second publisher key: its signatures must be refused even when it sits
  # in the same key file as the bundle key.
  newkey "$tmp/other" "Other Signer <other@example.invalid>" | tr -d "\n" > "$out/other_key_id"
  GNUPGHOME=$tmp/other gpg --armor --export > "$out/other-public.asc"
  GNUPGHOME=$tmp/other gpg --batch --passphrase '' --pinentry-mode loopback --armor --export-secret-keys > "$out/other-secret.asc"
  # An update-signing key that no deployment trusts.
  cert unknown
fi
printf '%s' "$id" > "$out/signing_key_id"
