#!/usr/bin/env bash
# Builds the Debian package dist/mervane_<version>_amd64.deb from debian/ and
# checks it with lintian: errors and warnings fail (the intended ones are
# overridden, with the reason, in debian/mervane.lintian-overrides). Run as
# root on Debian 12; installs what it lacks (scripts/deps.sh build package).
#
# dpkg-buildpackage writes its results into the parent of the source tree and
# leaves its work files in debian/, so it builds a copy of the tree in a
# temporary directory; only the results come back, into dist/: the .deb, its
# debug symbols (.ddeb), the .buildinfo and the .changes.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh build package

# The package's version is the project's.
version=$(sed -n 's/^project(mervane VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)
changelog_version=$(dpkg-parsechangelog -S Version)
if [[ $version != "$changelog_version" ]]; then
  echo "package.sh: CMakeLists.txt has version $version, debian/changelog $changelog_version" >&2
  exit 1
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
src=$tmp/mervane-$version
mkdir "$src"
# The tree without its version control data, build trees and results.
tar --exclude=./.git --exclude='./build*' --exclude='./obj-*' --exclude=./dist \
  --exclude=./bench/results/tmp -cf - . | tar -C "$src" -xf -
(cd "$src" && dpkg-buildpackage -us -uc -b)

mkdir -p dist
rm -f dist/mervane_* dist/mervane-dbgsym_*
shopt -s nullglob
mv "$tmp"/*.deb "$tmp"/*.ddeb "$tmp"/*.buildinfo "$tmp"/*.changes dist/
deb=dist/mervane_${version}_amd64.deb
echo "== $deb"
dpkg-deb --info "$deb"
dpkg-deb --contents "$deb"
echo "== lintian $deb"
# Every tag is shown, the overridden ones (O:) too; an error or a warning
# that is not overridden fails.
report=$(lintian --fail-on none --display-info --show-overrides "$deb")
[[ -z $report ]] || printf '%s\n' "$report"
if grep -qE '^[EW]: ' <<<"$report"; then
  echo "package.sh: lintian reports errors or warnings" >&2
  exit 1
fi
echo "lintian: no errors, no warnings"
