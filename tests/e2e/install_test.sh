#!/usr/bin/env bash
# `cmake --install` places the hook under libexec/oci/hooks.d/, an OCI hooks
# JSON for podman and CRI-O under share/containers/oci/hooks.d/ and the manual
# page mervane(8) under share/man/man8/, the JSON and the page naming the
# installed hook; with DESTDIR, they name the final place, not the staging
# one. Needs no privilege.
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
  "prefix||$TMP/prefix|$TMP/prefix|$TMP/prefix/libexec/oci/hooks.d/mervane"
  "destdir|$TMP/stage|/usr|$TMP/stage/usr|/usr/libexec/oci/hooks.d/mervane"
)
for row in "${cases[@]}"; do
  IFS='|' read -r case destdir prefix root named <<<"$row"
  DESTDIR=$destdir cmake --install "$BUILD" --prefix "$prefix" >"$TMP/$case.log" 2>&1 ||
    { cat "$TMP/$case.log"; expect "$case" "cmake --install exit status" 0 1; continue; }
  hook=$root/libexec/oci/hooks.d/mervane
  page=$root/share/man/man8/mervane.8
  expect "$case" "installed files" "$hook
$root/share/containers/oci/hooks.d/mervane.json
$page" "$(find "${destdir:-$prefix}" -type f | sort)"
  expect "$case" "installed hook is the built one, executable" "same, executable" \
    "$(cmp -s "$HOOK" "$hook" && echo same || echo differs), $([[ -x $hook ]] && echo executable || echo "not executable")"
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
  # Every path in the page that names the hook or the hooks file is the
  # installed one.
  expect "$case" "manual page: the paths it names" "$named
${named%/libexec/oci/hooks.d/mervane}/share/containers/oci/hooks.d/mervane.json" \
    "$(grep -oE '/[^ ",]*(/libexec/[^ ",]*|/hooks\.d/mervane\.json)' "$page" | sort -u)"
  expect "$case" "manual page: placeholders left" "" "$(grep -o '@[A-Z_]*@' "$page")"
done

if ((fails > 0)); then
  echo "FAIL: $fails checks failed"
  exit 1
fi
echo PASS
