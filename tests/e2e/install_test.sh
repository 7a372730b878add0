#!/usr/bin/env bash
# `cmake --install` places the hook under libexec/oci/hooks.d/, an OCI hooks
# JSON for podman and CRI-O under share/containers/oci/hooks.d/, a CDI spec
# under <sysconfdir>/cdi/ (/etc/cdi for the prefix /usr) and the manual page
# mervane(8) under share/man/man8/, the JSON files and the page naming the
# installed hook; with DESTDIR, they name the final place, not the staging
# one. The CDI spec validates against the CDI JSON schema kept in
# tests/data/cdi (Debian's python3-jsonschema). Needs no privilege.
# Usage: install_test.sh HOOK BUILD-DIR
# shellcheck source=tests/e2e/lib.sh  # the path from the top of the tree
source "$(dirname "$0")/lib.sh"
HOOK=${1:?usage: $0 HOOK BUILD-DIR}
BUILD=${2:?usage: $0 HOOK BUILD-DIR}
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

CDI_SCHEMA=$(cd "$(dirname "$0")/../data/cdi" && pwd)
# validate FILE: the validator's complaints about the CDI spec FILE, or "valid".
# (Debian's python3, whatever python3 comes first in PATH.)
validate() {
  /usr/bin/python3 -m jsonschema --base-uri "file://$CDI_SCHEMA/" -i "$1" "$CDI_SCHEMA/schema.json" 2>&1 &&
    echo valid
}

# name | DESTDIR | --prefix | where the files land (hook, hooks JSON, CDI spec) | the path both JSON files name
cases=(
  "prefix||$TMP/prefix|$TMP/prefix/libexec/oci/hooks.d/mervane $TMP/prefix/share/containers/oci/hooks.d/mervane.json $TMP/prefix/share/man/man8/mervane.8 $TMP/prefix/etc/cdi/mervane.json|$TMP/prefix/libexec/oci/hooks.d/mervane"
  "destdir|$TMP/stage|/usr|$TMP/stage/usr/libexec/oci/hooks.d/mervane $TMP/stage/usr/share/containers/oci/hooks.d/mervane.json $TMP/stage/usr/share/man/man8/mervane.8 $TMP/stage/etc/cdi/mervane.json|/usr/libexec/oci/hooks.d/mervane"
  "opt|$TMP/stage-opt|/opt/mervane|$TMP/stage-opt/opt/mervane/libexec/oci/hooks.d/mervane $TMP/stage-opt/opt/mervane/share/containers/oci/hooks.d/mervane.json $TMP/stage-opt/opt/mervane/share/man/man8/mervane.8 $TMP/stage-opt/etc/opt/mervane/cdi/mervane.json|/opt/mervane/libexec/oci/hooks.d/mervane"
)
for row in "${cases[@]}"; do
  IFS='|' read -r case destdir prefix files named <<<"$row"
  read -r hook hooks_json page cdi_json <<<"$files"
  DESTDIR=$destdir cmake --install "$BUILD" --prefix "$prefix" >"$TMP/$case.log" 2>&1 ||
    { cat "$TMP/$case.log"; e2e_expect "$case" "cmake --install exit status" 0 1; continue; }
  # shellcheck disable=SC2086  # the row's file list, one path a word, split on purpose
  e2e_expect "$case" "installed files" "$(printf '%s\n' $files | sort)" "$(find "${destdir:-$prefix}" -type f | sort)"
  e2e_expect "$case" "installed hook is the built one, executable" "same, executable" \
    "$(cmp -s "$HOOK" "$hook" && echo same || echo differs), $([[ -x $hook ]] && echo executable || echo "not executable")"
  e2e_expect "$case" "hooks JSON" "{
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
}" "$(jq . "$hooks_json" 2>&1)"
  # Every path in the page that names the hook or the hooks file is the
  # installed one.
  e2e_expect "$case" "manual page: the paths it names" "$named
${named%/libexec/oci/hooks.d/mervane}/share/containers/oci/hooks.d/mervane.json" \
    "$(grep -oE '/[^ ",]*(/libexec/[^ ",]*|/hooks\.d/mervane\.json)' "$page" | sort -u)"
  e2e_expect "$case" "manual page: placeholders left" "" "$(grep -o '@[A-Z_]*@' "$page")"
  e2e_expect "$case" "manual page: the CDI spec it names" "${cdi_json#"$destdir"}" \
    "$(grep -oE '/[^ ",]*/cdi/mervane\.json' "$page")"
  e2e_expect "$case" "CDI spec" "{
  \"cdiVersion\": \"0.5.0\",
  \"kind\": \"mervane.dev/bundle\",
  \"devices\": [
    {
      \"name\": \"all\",
      \"containerEdits\": {
        \"env\": [
          \"MERVANE_CDI_DEVICE=mervane.dev/bundle=all\"
        ]
      }
    }
  ],
  \"containerEdits\": {
    \"hooks\": [
      {
        \"hookName\": \"createRuntime\",
        \"path\": \"$named\"
      }
    ]
  }
}" "$(jq . "$cdi_json" 2>&1)"
  e2e_expect "$case" "CDI spec against the CDI schema" valid "$(validate "$cdi_json")"
done

# The validator is no pushover: it follows the schema's references into
# defs.json (hook entries) and refuses what the schema forbids.
spec=$TMP/prefix/etc/cdi/mervane.json
# name | jq filter making a broken spec from the installed one | the validator's complaint
broken=(
  "no devices|del(.devices)|'devices' is a required property"
  "device without edits|del(.devices[0].containerEdits)|'containerEdits' is a required property"
  "hook without path|del(.containerEdits.hooks[0].path)|'path' is a required property"
  "hook timeout not a number|.containerEdits.hooks[0].timeout = \"5\"|'5' is not of type 'integer'"
)
for row in "${broken[@]}"; do
  IFS='|' read -r case filter complaint <<<"$row"
  jq "$filter" "$spec" >"$TMP/broken.json"
  got=$(validate "$TMP/broken.json" || true)
  e2e_expect "broken: $case" "refused" "refused, $complaint" \
    "$([[ $got == valid ]] && echo accepted || echo refused), $(grep -o "$complaint" <<<"$got" || echo "$got")"
done

e2e_report
