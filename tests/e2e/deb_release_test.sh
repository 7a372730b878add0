#!/usr/bin/env bash
# scripts/lib/deb-release.sh, which names the release in the package's
# version (~deb<number>), on os-release files as Debian 12, 13 and testing
# ship them, and on files it must not guess for: a testing codename missing
# from its table fails with what to add, a system other than Debian names no
# release. Needs no privilege.
# Usage: deb_release_test.sh
# shellcheck source=tests/e2e/lib.sh  # the path from the top of the tree
source "$(dirname "$0")/lib.sh"
SCRIPT=$(dirname "$0")/../../scripts/lib/deb-release.sh
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

#   case | os-release lines (\n between them) | exit status | output
rows=(
  'bookworm|PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"\nVERSION_ID="12"\nVERSION_CODENAME=bookworm\nID=debian|0|12'
  'trixie|PRETTY_NAME="Debian GNU/Linux 13 (trixie)"\nVERSION_ID="13"\nVERSION="13 (trixie)"\nVERSION_CODENAME=trixie\nID=debian|0|13'
  'forky testing|PRETTY_NAME="Debian GNU/Linux forky/sid"\nNAME="Debian GNU/Linux"\nVERSION_CODENAME=forky\nID=debian|0|14'
  'duke testing|PRETTY_NAME="Debian GNU/Linux duke/sid"\nVERSION_CODENAME=duke\nID=debian|0|15'
  "unknown testing codename|VERSION_CODENAME=zebra\nID=debian|1|deb-release.sh: $TMP/os-release names no VERSION_ID, and Debian's codename 'zebra' is not in this script's table: add the release number it will have"
  'not Debian, no number|ID=somelinux\nVERSION_CODENAME=rolling|0|'
  'VERSION_ID unquoted|ID=debian\nVERSION_ID=13|0|13'
)
for row in "${rows[@]}"; do
  IFS='|' read -r case lines want_rc want <<<"$row"
  printf '%b\n' "$lines" >"$TMP/os-release"
  got=$(sh "$SCRIPT" "$TMP/os-release" 2>&1) && rc=0 || rc=$?
  e2e_expect "$case" "exit status" "$want_rc" "$rc"
  e2e_expect "$case" "output" "$want" "$got"
done
e2e_report
