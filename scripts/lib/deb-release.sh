#!/bin/sh
# Prints the number of the Debian release this machine runs (12, 13, 14, ...):
# the package's version names the release it was built for with it
# (~deb<number>, scripts/package.sh), and the package tests find the .deb by
# it (tests/e2e/CMakeLists.txt). Usage: scripts/lib/deb-release.sh [OS-RELEASE]
# (default /etc/os-release).
#
# A stable release names its number in os-release (VERSION_ID). Testing (and
# unstable, which shares its base-files) has no number there yet, only the
# codename of the release it will become (VERSION_CODENAME): the table below
# gives the number Debian announced for it. A Debian testing whose codename
# is missing from the table is an error, with what to add; a system that is
# not Debian and names no VERSION_ID prints nothing.
set -eu
file=${1:-/etc/os-release}
field() { sed -n "s/^$1=\"\{0,1\}\([^\"]*\)\"\{0,1\}\$/\1/p" "$file"; }
release=$(field VERSION_ID)
if [ -n "$release" ]; then
  echo "$release"
  exit 0
fi
[ "$(field ID)" = debian ] || exit 0
codename=$(field VERSION_CODENAME)
case $codename in
  forky) echo 14 ;;
  duke) echo 15 ;;
  *)
    echo "deb-release.sh: $file names no VERSION_ID, and Debian's codename '$codename' is not in this script's table: add the release number it will have" >&2
    exit 1
    ;;
esac
