#!/bin/bash
# Installs the build tree into a staging root and checks what a desktop and
# a user get from it: the files in their places, a desktop entry and metainfo
# that the validators accept, manual pages that render without warnings, icons
# of the right sizes and a completion that offers the diagnostic subcommands.
# Usage: install_test.sh BUILD_DIR STAGING_DIR
set -euo pipefail
build=$1 staging=$2
rm -rf "$staging"
DESTDIR=$staging cmake --install "$build" --prefix /usr >/dev/null
root=$staging/usr
fail=0
bad() { echo "FAIL: $*"; fail=1; }

for f in bin/cloistra bin/cloistra-diag \
         share/applications/org.cloistra.Cloistra.desktop \
         share/metainfo/org.cloistra.Cloistra.metainfo.xml \
         share/icons/hicolor/48x48/apps/org.cloistra.Cloistra.png \
         share/icons/hicolor/128x128/apps/org.cloistra.Cloistra.png \
         share/icons/hicolor/scalable/apps/org.cloistra.Cloistra.svg \
         share/man/man1/cloistra.1 share/man/man1/cloistra-diag.1 \
         share/bash-completion/completions/cloistra share/bash-completion/completions/cloistra-diag; do
  [ -e "$root/$f" ] || bad "missing $f"
done
for f in bin/cloistra-testdeploy bin/cloistra-diag-test bin/cloistra-mirror; do
  [ ! -e "$root/$f" ] || bad "$f is a test program and must not be installed"
done

if command -v desktop-file-validate >/dev/null; then
  out=$(desktop-file-validate "$root/share/applications/org.cloistra.Cloistra.desktop" 2>&1) || bad "desktop-file-validate: $out"
  [ -z "$out" ] || bad "desktop-file-validate says: $out"
else
  bad "desktop-file-validate is not installed"
fi
if command -v appstreamcli >/dev/null; then
  out=$(appstreamcli validate --no-net "$root/share/metainfo/org.cloistra.Cloistra.metainfo.xml" 2>&1) || bad "appstreamcli: $out"
  grep -q '@PROJECT_VERSION@' "$root/share/metainfo/org.cloistra.Cloistra.metainfo.xml" && bad "metainfo version not filled in"
else
  bad "appstreamcli is not installed"
fi

for page in cloistra cloistra-diag; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$root/share/man/man1/$page.1" 2>&1 >/dev/null) || bad "man $page failed"
  [ -z "$warnings" ] || bad "man $page warns: $warnings"
  LC_ALL=C.UTF-8 man -l "$root/share/man/man1/$page.1" 2>/dev/null | grep -q "^NAME" || bad "man $page renders no NAME section"
done

# PNG width and height are the big-endian words at offsets 16 and 20.
size() { od -An -tu1 -j16 -N8 "$1" | awk '{print $3*256+$4 "x" $7*256+$8}'; }
[ "$(size "$root/share/icons/hicolor/48x48/apps/org.cloistra.Cloistra.png")" = 48x48 ] || bad "48x48 icon has another size"
[ "$(size "$root/share/icons/hicolor/128x128/apps/org.cloistra.Cloistra.png")" = 128x128 ] || bad "128x128 icon has another size"

# The completion, driven as bash would: the first word after cloistra-diag
# offers the subcommands the installed tool lists.
comp=$(bash -c '
  source "$1/share/bash-completion/completions/cloistra-diag"
  COMP_WORDS=("$1/bin/cloistra-diag" "ve"); COMP_CWORD=1; _cloistra_diag; echo "${COMPREPLY[*]}"
  COMP_WORDS=(cloistra "-ver"); COMP_CWORD=1; _cloistra; echo "${COMPREPLY[*]}"
  COMP_WORDS=(cloistra "co"); COMP_CWORD=1; _cloistra; echo "${COMPREPLY[*]}"' _ "$root")
echo "$comp" | sed -n 1p | grep -qw verify-bundle || bad "cloistra-diag completion lacks verify-bundle: $comp"
echo "$comp" | sed -n 2p | grep -qx -- -version || bad "cloistra completion of -ver: $comp"
echo "$comp" | sed -n 3p | grep -qx config || bad "cloistra completion of co: $comp"

exit $fail
