#!/usr/bin/env bash
# The package is reproducible: scripts/package.sh run again, under other
# conditions than the build of DEB (scripts/test.sh's, into dist/), makes the
# same .deb and the same debug symbols, bit for bit. What differs between
# the two builds:
#   - the build path (a temporary directory of another name and depth);
#   - the time (this build comes minutes after the first);
#   - the umask (0077 against the usual 0022);
#   - the locale (C.UTF-8 against none set) and the time zone (UTC+14).
# Usage: reproducible_test.sh DEB (dist/mervane_<version>_<arch>.deb; an
# arm64 package is built again for arm64, across as the first was)
set -euo pipefail
export LC_ALL=C
deb=${1:?usage: $0 DEB}
[[ -f $deb ]] || { echo "FAIL: no package at $deb (scripts/package.sh makes it)" >&2; exit 1; }
deb=$(realpath "$deb")
top=$(realpath "$(dirname "$0")/../..")
dbgsym=${deb%/*}/$(basename "$deb" | sed 's/^mervane_\(.*\)\.deb$/mervane-dbgsym_\1.deb/')

work=$(mktemp -d /tmp/mervane-reproducible.XXXXXX)
trap 'rm -rf "$work"' EXIT
tmpdir=$work/another/place/to/build/in
mkdir -p "$tmpdir" "$work/out"

echo "first build: $deb ($(date -u -r "$deb" '+%F %T UTC'))"
(
  umask 0077
  export TMPDIR=$tmpdir LANG=C.UTF-8 LC_ALL=C.UTF-8 TZ=Pacific/Kiritimati
  bash "$top/scripts/package.sh" --out "$work/out" --arch "$(dpkg-deb -f "$deb" Architecture)"
) >"$work/log" 2>&1 || { tail -40 "$work/log" >&2; echo "FAIL: the second build failed" >&2; exit 1; }
echo "second build: at $(date -u '+%F %T UTC'), umask 0077, C.UTF-8, TZ=Pacific/Kiritimati, in $tmpdir"

status=0
for first in "$deb" "$dbgsym"; do
  second=$work/out/$(basename "$first")
  if [[ ! -f $second ]]; then
    echo "FAIL: the second build made no $(basename "$first")" >&2
    status=1
  elif cmp -s "$first" "$second"; then
    echo "ok: $(basename "$first") identical ($(sha256sum <"$first" | cut -d' ' -f1))"
  else
    echo "FAIL: $(basename "$first") differs between the two builds" >&2
    # Where they differ: the control fields, the files' listing (modes,
    # owners, times), the files' contents.
    diff <(dpkg-deb -I "$first") <(dpkg-deb -I "$second") >&2 || true
    diff <(dpkg-deb -c "$first") <(dpkg-deb -c "$second") >&2 || true
    cmp -s <(dpkg-deb --fsys-tarfile "$first" | tar -xO) <(dpkg-deb --fsys-tarfile "$second" | tar -xO) ||
      echo "  the files' contents differ" >&2
    status=1
  fi
done
if ((status == 0)); then echo "PASS"; fi
exit "$status"
