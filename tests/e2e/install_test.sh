#!/usr/bin/env bash
# `cmake --install` places the hook under libexec/mervane/ and an OCI hooks
# JSON for podman and CRI-O under share/containers/oci/hooks.d/ that names the
# installed hook; with DESTDIR, the JSON names the final place, not the
# staging one. Needs no privilege.
# Usage: install_test.sh HOOK BUILD-DIR
set -euo pipefail
export LC_ALL=C
HOOK=${1:?usage: $0 HOOK BUILD-DIR}
BUILD=${2:?usage: $0 HOOK BUILD-DIR}
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
fails=0

expect() {
  local case=$1 what=$2 want=$3 got=$4
  if [[ $want == "$got" ]]; then
    echo "ok   [$case] $what"
  else
    echo "FAIL [$case] $what:"
    diff -u <(printf '%s\n' "$want") <(printf '%s\n' "$got") | sed '1,2d; s/^/       /' || true
    fails=$((fails + 1))
  fi
}

# name | DESTDIR | --prefix | where the files land | the path the JSON names
cases=(
  "prefix||$TMP/prefix|$TMP/prefix|$TMP/prefix/libexec/mervane/mervane"
  "destdir|$TMP/stage|/usr|$TMP/stage/usr|/usr/libexec/mervane/mervane"
)
for row in "${cases[@]}"; do
  IFS='|' read -r case destdir prefix root named <<<"$row"
  DESTDIR=$destdir cmake --install "$BUILD" --prefix "$prefix" >"$TMP/$case.log" 2>&1 ||
    { cat "$TMP/$case.log"; expect "$case" "cmake --install exit status" 0 1; continue; }
  expect "$case" "installed files" "$root/libexec/mervane/mervane
$root/share/containers/oci/hooks.d/mervane.json" "$(find "${destdir:-$prefix}" -type f | sort)"
  expect "$case" "installed hook is the built one, executable" "same, executable" \
    "$(cmp -s "$HOOK" "$root/libexec/mervane/mervane" && echo same || echo differs), $([[ -x $root/libexec/mervane/mervane ]] && echo executable || echo "not executable")"
  expect "$case" "hooks JSON" "{
  \"version\": \"1.0.0\",
  \"hook\": {
    \"path\": \"$named\"
  },
  \"when\": {
    \"annotations\": {
      \"^mervane\\\\.inject$\": \"^true$\"
    }
  },
  \"stages\": [
    \"createRuntime\"
  ]
}" "$(jq . "$root/share/containers/oci/hooks.d/mervane.json" 2>&1)"
done

if ((fails > 0)); then
  echo "FAIL: $fails checks failed"
  exit 1
fi
echo PASS
