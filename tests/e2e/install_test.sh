#!/usr/bin/env bash
# `cmake --install` places the hook under libexec/oci/hooks.d/, an OCI hooks
# JSON for podman and CRI-O under share/containers/oci/hooks.d/, a CDI spec
# under <sysconfdir>/cdi/ (/etc/cdi for the prefix /usr), the manual page
# mervane(8) under share/man/man8/, the runc wrapper for Docker under
# libexec/mervane/ and a daemon.json registering it under share/mervane/, the
# JSON files, the wrapper and the page naming the installed hook (and
# wrapper); with DESTDIR, they name the final place, not the staging one.
# The CDI file passes cdi_check.py, the CDI format's rules as checks
# of this project's own, and, where the CDI project's schema is at
# ../shared/reference/cdi beside the checkout, that schema as well; the
# checker is shown to refuse faulty CDI files. Needs no privilege.
# Usage: install_test.sh HOOK BUILD-DIR
# shellcheck source=tests/e2e/lib.sh  # the path from the top of the tree
source "$(dirname "$0")/lib.sh"
HOOK=${1:?usage: $0 HOOK BUILD-DIR}
BUILD=${2:?usage: $0 HOOK BUILD-DIR}
PACKAGING=$(cd "$(dirname "$0")/../../packaging" && pwd)
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

CHECKER=$(dirname "$0")/cdi_check.py
CDI_SCHEMA=$(dirname "$0")/../../../shared/reference/cdi
# check [OPTION...] FILE: what cdi_check.py says of the CDI file FILE ("valid"
# or its faults) and its exit status. (Debian's python3, for its jsonschema,
# whatever python3 comes first in PATH.)
check() {
  local out rc=0
  out=$(/usr/bin/python3 "$CHECKER" "$@" 2>&1) || rc=$?
  printf '%s\n(exit status %d)' "$out" "$rc"
}
schema=()
if [[ -f $CDI_SCHEMA/schema.json && -f $CDI_SCHEMA/defs.json ]]; then
  schema=(--schema "$(realpath "$CDI_SCHEMA")")
else
  echo "note: no CDI schema at $CDI_SCHEMA: the CDI file is checked against the rules only"
fi

# name | DESTDIR | --prefix | where the files land (hook, hooks JSON, manual page, CDI spec, wrapper,
# daemon.json, then a Kubernetes node's files: the base spec script first; then
# mervane-node and its page) | the path both JSON files name
cases=(
  "prefix||$TMP/prefix|$TMP/prefix/libexec/oci/hooks.d/mervane $TMP/prefix/share/containers/oci/hooks.d/mervane.json $TMP/prefix/share/man/man8/mervane.8 $TMP/prefix/etc/cdi/mervane.json $TMP/prefix/libexec/mervane/mervane-runc $TMP/prefix/share/mervane/docker-daemon.json $TMP/prefix/share/mervane/containerd/make-base-spec $TMP/prefix/share/mervane/containerd/mervane.toml $TMP/prefix/share/mervane/containerd/mervane-v3.toml $TMP/prefix/share/mervane/kubernetes/runtimeclass.yaml $TMP/prefix/share/mervane/kubernetes/pod.yaml $TMP/prefix/share/mervane/kubernetes/mervane-installer.yaml $TMP/prefix/share/mervane/kubernetes/mervane-cleanup.yaml $TMP/prefix/sbin/mervane-node $TMP/prefix/share/man/man8/mervane-node.8|$TMP/prefix/libexec/oci/hooks.d/mervane"
  "destdir|$TMP/stage|/usr|$TMP/stage/usr/libexec/oci/hooks.d/mervane $TMP/stage/usr/share/containers/oci/hooks.d/mervane.json $TMP/stage/usr/share/man/man8/mervane.8 $TMP/stage/etc/cdi/mervane.json $TMP/stage/usr/libexec/mervane/mervane-runc $TMP/stage/usr/share/mervane/docker-daemon.json $TMP/stage/usr/share/mervane/containerd/make-base-spec $TMP/stage/usr/share/mervane/containerd/mervane.toml $TMP/stage/usr/share/mervane/containerd/mervane-v3.toml $TMP/stage/usr/share/mervane/kubernetes/runtimeclass.yaml $TMP/stage/usr/share/mervane/kubernetes/pod.yaml $TMP/stage/usr/share/mervane/kubernetes/mervane-installer.yaml $TMP/stage/usr/share/mervane/kubernetes/mervane-cleanup.yaml $TMP/stage/usr/sbin/mervane-node $TMP/stage/usr/share/man/man8/mervane-node.8|/usr/libexec/oci/hooks.d/mervane"
  "opt|$TMP/stage-opt|/opt/mervane|$TMP/stage-opt/opt/mervane/libexec/oci/hooks.d/mervane $TMP/stage-opt/opt/mervane/share/containers/oci/hooks.d/mervane.json $TMP/stage-opt/opt/mervane/share/man/man8/mervane.8 $TMP/stage-opt/etc/opt/mervane/cdi/mervane.json $TMP/stage-opt/opt/mervane/libexec/mervane/mervane-runc $TMP/stage-opt/opt/mervane/share/mervane/docker-daemon.json $TMP/stage-opt/opt/mervane/share/mervane/containerd/make-base-spec $TMP/stage-opt/opt/mervane/share/mervane/containerd/mervane.toml $TMP/stage-opt/opt/mervane/share/mervane/containerd/mervane-v3.toml $TMP/stage-opt/opt/mervane/share/mervane/kubernetes/runtimeclass.yaml $TMP/stage-opt/opt/mervane/share/mervane/kubernetes/pod.yaml $TMP/stage-opt/opt/mervane/share/mervane/kubernetes/mervane-installer.yaml $TMP/stage-opt/opt/mervane/share/mervane/kubernetes/mervane-cleanup.yaml $TMP/stage-opt/opt/mervane/sbin/mervane-node $TMP/stage-opt/opt/mervane/share/man/man8/mervane-node.8|/opt/mervane/libexec/oci/hooks.d/mervane"
)
for row in "${cases[@]}"; do
  IFS='|' read -r case destdir prefix files named <<<"$row"
  read -r hook hooks_json page cdi_json wrapper daemon_json base_spec_script _ <<<"$files"
  # Where the wrapper runs from once installed.
  wrapper_named=${named%/oci/hooks.d/mervane}/mervane/mervane-runc
  DESTDIR=$destdir cmake --install "$BUILD" --prefix "$prefix" >"$TMP/$case.log" 2>&1 ||
    { cat "$TMP/$case.log"; e2e_expect "$case" "cmake --install exit status" 0 1; continue; }
  e2e_expect "$case" "installed files" "$(tr ' ' '\n' <<<"$files" | sort)" "$(find "${destdir:-$prefix}" -type f | sort)"
  # mervane-node finds the hook beneath the prefix it runs from.
  node=$(find "${destdir:-$prefix}" -path '*/sbin/mervane-node')
  e2e_expect "$case" "mervane-node check: the hook it looks at, static" "${node%/sbin/mervane-node}/libexec/oci/hooks.d/mervane true" \
    "$({ "$node" check --json || true; } | jq -r '"\(.hook.path) \(.hook.static)"')"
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
  # The page as man shows it, wide enough that no path is broken.
  page_text=$(MANWIDTH=2000 man -l "$page" 2>&1)
  # Every path in the page that names the hook, the hooks file or the
  # wrapper is the installed one.
  e2e_expect "$case" "manual page: the paths it names" "$wrapper_named
$named
${named%/libexec/oci/hooks.d/mervane}/share/containers/oci/hooks.d/mervane.json" \
    "$(grep -oE '/[^ ",:]*(/libexec/[^ ",:]*|/hooks\.d/mervane\.json)' <<<"$page_text" | sort -u)"
  e2e_expect "$case" "manual page: placeholders left" "" "$(grep -o '@[A-Z_]*@' "$page" || true)"
  e2e_expect "$case" "manual page: the daemon.json sample it names" "${daemon_json#"$destdir"}" \
    "$(grep -oE '/[^ ",]*/docker-daemon\.json' <<<"$page_text" | sort -u)"
  e2e_expect "$case" "wrapper: executable, naming the installed hook, otherwise the source's" \
    "executable, HOOK=$named, same" \
    "$([[ -x $wrapper ]] && echo executable || echo "not executable"), $(grep -o '^HOOK=[^ ]*' "$wrapper"), $(diff <(grep -v '^HOOK=' "$wrapper") <(grep -v '^HOOK=' "$PACKAGING/mervane-runc") >/dev/null && echo same || echo differs)"
  e2e_expect "$case" "daemon.json: the runtime mervane is the installed wrapper" "$wrapper_named" \
    "$(jq -r '.runtimes.mervane.path' "$daemon_json" 2>&1)"
  e2e_expect "$case" "base spec script: the hook it adds by default, executable" "hook=\${2:-$named}, executable" \
    "$(grep '^hook=' "$base_spec_script"), $([[ -x $base_spec_script ]] && echo executable || echo "not executable")"
  e2e_expect "$case" "manual page: the CDI spec it names" "${cdi_json#"$destdir"}" \
    "$(grep -oE '/[^ ",]*/cdi/mervane\.json' <<<"$page_text" | sort -u)"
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
  e2e_expect "$case" "CDI file: the CDI rules${schema[*]:+ and the CDI schema}, the installed hook" \
    "valid
(exit status 0)" "$(check --hook "$named" "${schema[@]}" "$cdi_json")"
done

# The checker is no pushover: each row breaks one rule in the installed CDI
# file (named after the hook at /usr/libexec/oci/hooks.d/mervane).
spec=$TMP/stage/etc/cdi/mervane.json
hook=/usr/libexec/oci/hooks.d/mervane
v='cdiVersion: "0.5.0"'
# Three entries a row: name, a jq filter making a CDI file from the installed
# one, the checker's output.
rules=(
  "no devices" 'del(.devices)' 'devices: required'
  "no device listed" '.devices = []' 'devices: want at least one device'
  "no kind" 'del(.kind)' 'kind: required'
  "cdiVersion a number" '.cdiVersion = 0.5' 'cdiVersion: want a string'
  "unknown field" '.vendor = "x"' 'top level: unknown field "vendor"'
  "unknown hook field" '.containerEdits.hooks[0].when = {}' 'containerEdits.hooks[0]: unknown field "when"'
  "hook without path" 'del(.containerEdits.hooks[0].path)' 'containerEdits.hooks[0].path: required'
  "hook timeout a string" '.containerEdits.hooks[0].timeout = "5"' 'containerEdits.hooks[0].timeout: want an integer'
  "env not strings" '.devices[0].containerEdits.env = [1]' 'devices[0].containerEdits.env: want an array of strings'
  "kind without class" '.kind = "mervane.dev"' 'kind: "mervane.dev": want <vendor prefix>/<class name>, with one slash'
  "kind with two slashes" '.kind = "mervane.dev/bundle/all"' 'kind: "mervane.dev/bundle/all": want <vendor prefix>/<class name>, with one slash'
  "kind: vendor not a DNS name" '.kind = "Mervane_dev/bundle"' "kind: vendor prefix \"Mervane_dev\": want a DNS subdomain (dot-separated labels of a-z, 0-9 and '-')"
  "kind: vendor with an empty label" '.kind = "mervane..dev/bundle"' "kind: vendor prefix \"mervane..dev\": want a DNS subdomain (dot-separated labels of a-z, 0-9 and '-')"
  "kind: class ends in a dash" '.kind = "mervane.dev/bundle-"' "kind: class name \"bundle-\": want at most 63 letters, digits, '-', '_' or '.', beginning and ending with a letter or digit"
  "kind: class of 64 characters" '.kind = "mervane.dev/" + "b" * 64' "kind: class name \"$(printf 'b%.0s' {1..64})\": want at most 63 letters, digits, '-', '_' or '.', beginning and ending with a letter or digit"
  "kind: a dot in the class before 0.6.0" '.kind = "mervane.dev/bun.dle"' "$v: kind: a dot in the class name needs 0.6.0"
  "device name with a space" '.devices[0].name = "all gpus"' "devices[0].name: \"all gpus\": want letters, digits, '-', '_' or '.', beginning and ending with a letter or digit"
  "device name begins with a dash" '.devices[0].name = "-all"' "devices[0].name: \"-all\": want letters, digits, '-', '_' or '.', beginning and ending with a letter or digit"
  "device name begins with a digit before 0.5.0" '.cdiVersion = "0.4.0" | .devices[0].name = "0"' 'cdiVersion: "0.4.0": devices[0].name: a leading digit needs 0.5.0'
  "device given twice" '.devices += .devices' 'devices[1].name: "all": given twice'
  "device without edits of its own" '.devices[0].containerEdits = {}' 'devices[0].containerEdits: want edits of the device'"'"'s own (podman 4.3.1 refuses a device without)'
  "cdiVersion later than the runtimes accept" '.cdiVersion = "0.6.0"' 'cdiVersion: "0.6.0": later than 0.5.0, the latest the runtimes here accept'
  "cdiVersion not semantic" '.cdiVersion = "v0.5.0"' 'cdiVersion: "v0.5.0": want a semantic version such as 0.5.0'
  "cdiVersion never released" '.cdiVersion = "0.5.1"' 'cdiVersion: "0.5.1": not a released version (0.3.0, 0.4.0, 0.5.0, 0.6.0, 0.7.0, 0.8.0, 1.0.0, 1.1.0)'
  "annotations before 0.6.0" '.annotations = {"a": "b"}' "$v: annotations needs 0.6.0"
  "mount type before 0.4.0" '.cdiVersion = "0.3.0" | .containerEdits.mounts = [{hostPath: "/a", containerPath: "/a", type: "none"}]' 'cdiVersion: "0.3.0": containerEdits.mounts[0].type needs 0.4.0'
  "hook name not an OCI hook" '.containerEdits.hooks[0].hookName = "prestart"' 'containerEdits.hooks[0].hookName: "prestart": want one of createRuntime, createContainer, startContainer, poststart, poststop'
  "hook path relative" '.containerEdits.hooks[0].path = "libexec/oci/hooks.d/mervane"' 'containerEdits.hooks[0].path: "libexec/oci/hooks.d/mervane": want an absolute path'
  "hook path elsewhere" '.containerEdits.hooks[0].path = "/usr/local/bin/mervane"' "containerEdits.hooks[0].path: \"/usr/local/bin/mervane\": want the installed hook $hook"
  "hook timeout zero" '.containerEdits.hooks[0].timeout = 0' 'containerEdits.hooks[0].timeout: 0: want more than zero seconds'
  "env without =" '.devices[0].containerEdits.env = ["MERVANE_CDI_DEVICE"]' 'devices[0].containerEdits.env[0]: "MERVANE_CDI_DEVICE": want NAME=VALUE'
  "hook env without =" '.containerEdits.hooks[0].env = ["=x"]' 'containerEdits.hooks[0].env[0]: "=x": want NAME=VALUE'
  "several faults at once" '.kind = "mervane.dev" | .containerEdits.hooks[0].timeout = -1' 'kind: "mervane.dev": want <vendor prefix>/<class name>, with one slash
containerEdits.hooks[0].timeout: -1: want more than zero seconds'
  "a kind with dots and capitals at 0.6.0, accepted where 0.6.0 is" '.kind = "foo.bar.baz/foo-bar123.B_az" | .cdiVersion = "0.6.0"' 'valid'
  "every optional field, accepted at 1.1.0" '.cdiVersion = "1.1.0" | .annotations = {a: "b"} | .devices[0].annotations = {} | .devices += [{name: "0.x", containerEdits: {deviceNodes: [{path: "/dev/x", hostPath: "/dev/x", type: "c", major: 1, minor: 3, fileMode: 438, permissions: "rw", uid: 0, gid: 0}], mounts: [{hostPath: "/a", containerPath: "/a", type: "none", options: ["bind"]}], intelRdt: {closID: "c", l3CacheSchema: "", memBwSchema: "", schemata: [], enableMonitoring: true}, additionalGids: [5], netDevices: [{hostInterfaceName: "eth0", name: "eth1"}]}}] | .containerEdits.hooks[0] += {args: ["mervane"], env: ["A=1"], timeout: 5}' 'valid'
)
for ((i = 0; i < ${#rules[@]}; i += 3)); do
  case=${rules[i]} filter=${rules[i + 1]} want=${rules[i + 2]}
  jq "$filter" "$spec" >"$TMP/broken.json"
  max=0.5.0
  if [[ $want == valid ]]; then max=1.1.0; fi
  e2e_expect "rules: $case" "the checker's verdict" "$want
(exit status $([[ $want == valid ]] && echo 0 || echo 1))" \
    "$(check --hook "$hook" --max-version "$max" "$TMP/broken.json")"
done

# The schema, where it is present: the checker follows its references into
# defs.json (hook entries) and reports what it forbids.
if ((${#schema[@]})); then
  # name | jq filter | the schema's complaint
  broken=(
    "no devices|del(.devices)|schema: top level: 'devices' is a required property"
    "device without edits|del(.devices[0].containerEdits)|schema: devices[0]: 'containerEdits' is a required property"
    "hook without path|del(.containerEdits.hooks[0].path)|schema: containerEdits.hooks[0]: 'path' is a required property"
    "hook timeout not a number|.containerEdits.hooks[0].timeout = \"5\"|schema: containerEdits.hooks[0].timeout: '5' is not of type 'integer'"
  )
  for row in "${broken[@]}"; do
    IFS='|' read -r case filter complaint <<<"$row"
    jq "$filter" "$spec" >"$TMP/broken.json"
    got=$(check "${schema[@]}" "$TMP/broken.json")
    e2e_expect "schema: $case" "refused" "refused, $complaint" \
      "$([[ $got == *"exit status 1)" ]] && echo refused || echo accepted), $(grep -Fx "$complaint" <<<"$got" || echo "$got")"
  done
fi

e2e_report
