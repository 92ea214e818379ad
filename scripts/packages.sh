#!/usr/bin/env bash
# packages.sh OUTDIR: builds the Debian packages (libapache2-mod-tessil,
# tessil-httpd) from this tree with dpkg-buildpackage, in a copy of the
# tree, so that nothing lands beside it; leaves the .deb files in OUTDIR
# and prints lintian's report on them.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(mkdir -p "$1" && cd "$1" && pwd)
scripts/deps.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/tessil"
# The tree as it stands, without builds or version control.
tar --exclude='./build*' --exclude='./.git' --exclude='./bench/results' -cf - . | tar -xf - -C "$work/tessil"
jobs=$(nproc)
(cd "$work/tessil" && DEB_BUILD_OPTIONS="parallel=$jobs ${DEB_BUILD_OPTIONS:-}" \
  dpkg-buildpackage -b -us -uc >"$work/build.log" 2>&1) || { tail -60 "$work/build.log"; exit 1; }
cp "$work"/*.deb "$out"/
echo "== lintian"
lintian --display-info "$work"/*.changes || true
ls "$out"/*.deb
