#!/usr/bin/env bash
# Builds the Debian package dist/mervane_<version>~deb<release>_<arch>.deb from
# debian/ and checks it with lintian: errors and warnings fail (the intended
# ones are overridden, with the reason, in debian/mervane.lintian-overrides).
# Run as root on Debian 12, 13 or testing (forky); installs what it lacks
# (scripts/deps.sh build package, and arm64 for a cross build).
#
# The architecture is this machine's, or with --arch arm64 on another one,
# a cross build with Debian's cross toolchain (dpkg-buildpackage -a arm64
# with the build profiles cross and nocheck; docs/arm64.md). Each
# architecture's results replace only that architecture's in dist/.
#
# The releases' packages differ (the C library and the C++ runtime linked
# into the hook, and so Built-Using), so each carries its release in its
# version: 0.1.0~deb12, 0.1.0~deb13, and on testing the number of the release
# it becomes (forky: 0.1.0~deb14; scripts/lib/deb-release.sh). The names never
# collide in one archive, and the order is the upgrade path: 0.1.0~deb12 <
# 0.1.0~deb13 (an upgrade of the machine to 13 takes the 13 build) <
# 0.1.0~deb14 < 0.1.0 (any later plain release supersedes them all).
#
# dpkg-buildpackage writes its results into the parent of the source tree and
# leaves its work files in debian/, so it builds a copy of the tree in a
# temporary directory; only the results come back, into dist/: the .deb, its
# debug symbols (.ddeb), the .buildinfo and the .changes.
#
# The package is reproducible: built again from the same source, whatever
# the build path, the time, the umask, the locale or the time zone, it is the
# same file, bit for bit. Every date in it comes from the source, not the
# clock: the release entry takes the date of the commit (lintian wants it
# later than debian/changelog's own entry: at least a second later, which is
# also the date where there is no git), dpkg makes that entry's date
# SOURCE_DATE_EPOCH, and every file of the copy gets that time.
# Usage: scripts/package.sh [--out DIR] [--arch ARCH]   (default: dist, this
# machine's architecture)
set -euo pipefail
cd "$(dirname "$0")/.."

out=dist
arch=$(dpkg --print-architecture)
build_arch=$arch
while (($#)); do
  case $1 in
    --out) out=${2:?package.sh: --out needs a directory}; shift 2 ;;
    --arch) arch=${2:?package.sh: --arch needs an architecture}; shift 2 ;;
    *) echo "usage: scripts/package.sh [--out DIR] [--arch ARCH]" >&2; exit 2 ;;
  esac
done

build_opts=(-us -uc -b)
if [[ $arch == "$build_arch" ]]; then
  scripts/deps.sh build package
elif [[ $arch == arm64 ]]; then
  scripts/deps.sh build package arm64
  # The cross compilers come with crossbuild-essential-arm64, the cross
  # build's counterpart of build-essential (Build-Depends name neither).
  build_opts+=(-a "$arch" "--build-profiles=cross,nocheck")
  export CC=aarch64-linux-gnu-gcc CXX=aarch64-linux-gnu-g++
  export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:+$DEB_BUILD_OPTIONS }nocheck"
else
  echo "package.sh: no cross build for $arch on $build_arch (only arm64)" >&2
  exit 2
fi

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
# The release's build: a changelog entry of its own, in the copy only.
os_field() { sed -n "s/^$1=\"\{0,1\}\([^\"]*\)\"\{0,1\}\$/\1/p" /etc/os-release; }
release=$(scripts/lib/deb-release.sh)
codename=$(os_field VERSION_CODENAME)
if [[ -n $release ]]; then
  version=$version~deb$release
  maintainer=$(dpkg-parsechangelog -S Maintainer)
  when=$(($(dpkg-parsechangelog -S Timestamp) + 1))
  if commit=$(git log -1 --format=%ct 2>/dev/null) && ((commit > when)); then when=$commit; fi
  {
    printf 'mervane (%s) %s; urgency=medium\n\n' "$version" "$codename"
    if [[ -n $(os_field VERSION_ID) ]]; then
      printf '  * Build for Debian %s.\n\n' "$release"
    else
      printf '  * Build for Debian %s (%s, testing).\n\n' "$release" "$codename"
    fi
    printf ' -- %s  %s\n\n' "$maintainer" "$(LC_ALL=C TZ=UTC date -R -d "@$when")"
    cat debian/changelog
  } >"$src/debian/changelog"
fi
# A checkout's files carry the time of the checkout; the copy's carry the
# changelog's.
epoch=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Timestamp)
find "$src" -exec touch -h -d "@$epoch" {} +
(cd "$src" && dpkg-buildpackage "${build_opts[@]}")

mkdir -p "$out"
rm -f "$out"/mervane_*_"$arch".* "$out"/mervane-dbgsym_*_"$arch".*
shopt -s nullglob
mv "$tmp"/*.deb "$tmp"/*.ddeb "$tmp"/*.buildinfo "$tmp"/*.changes "$out"/
deb=$out/mervane_${version}_$arch.deb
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
