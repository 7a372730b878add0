#!/usr/bin/env bash
# mervane-node on containerd, installed as `cmake --install --prefix /usr`
# puts it (/usr/sbin/mervane-node, the hook in /usr/libexec/oci/hooks.d, the
# CDI file in /etc/cdi), against containerd started by the test as lib.sh
# starts it, pods made through the CRI service (tests/e2e/cri.py).
#
# For each node configuration (Debian's own config.toml, version 2 on every
# release, containerd 2 included; the same with an operator's settings: a
# registry mirror and a runc option; a CRI section kept in an imported file;
# an operator's commented file; a config.toml that is a symlink; a CRI
# drop-in under a conf.d/* pattern; on containerd 2 also an operator's
# version 3 file with a drop-in of its own), every route this containerd
# has (containerd 2 has CDI on by default: enable containerd-cdi says so and
# changes nothing):
#   enable (twice: the second changes nothing), a pod through the route gets
#   the bundle, a default pod gets nothing, check exits 0; disable, and
#   `containerd config dump` is what it was before enable, the base spec is
#   gone, the handler with it, and every file is as it was, byte for byte;
#   check says "restart pending" before containerd is restarted, not after.
# Then the traps, each shown as containerd meets it and as check names it
# (exit 1, with the fix): duplicated CRI tables, a dangling import, a missing
# base spec, enable_cdi ignored under an import (containerd 1.7), a CDI file
# without a hook, the hook gone after a package removal. Then the shapes of
# an operator's node, each judged by containerd's trial (a missing import, an
# operator's line in the handler's table, an operator's sed through the
# handler's options, a pending restart), a default pod started after each
# command and a real restart; on containerd 2 the mixed configuration
# versions (a version 3 config.toml with an operator's version 2 drop-in:
# enable writes version 2 and the operator's settings stay; a version 2
# config.toml with a version 3 drop-in: check names the ignored file and key,
# and a default pod fails as it says) and a missing import, which the daemon
# refuses though its config dump does not. Then bad input left untouched: an
# unparseable config.toml, a read-only /etc/containerd, an unknown route.
#
# Each node's own settings for this machine, in every configuration: the
# test's sandbox image, and restrict_oom_score_adj (root here may lack
# CAP_SYS_RESOURCE). /etc, /var, /opt and /usr are overlays in this namespace.
# Usage: node_containerd_test.sh HOOK BUILD-DIR
E2E_NEEDS=(containerd ctr containerd-shim-runc-v2 runc cmake tar sha256sum /usr/bin/python3)
# shellcheck source=tests/e2e/lib.sh  # the path from the top of the tree
source "$(dirname "$0")/lib.sh"
e2e_enter "$@"
BUILD=${2:?usage: node_containerd_test.sh HOOK BUILD-DIR}
/usr/bin/python3 -c 'import grpc, google.protobuf' 2>/dev/null ||
  e2e_skip "Debian's python3-grpcio or python3-protobuf is missing (scripts/deps.sh test installs them)"
CDI=$(e2e_containerd_cdi)
LAYOUT=$(e2e_containerd_layout)
echo "containerd: $(containerd --version) (configuration version ${LAYOUT:-unknown})"

e2e_overlay /etc /var /opt /usr
# Debian's own configuration, as the containerd package installed it.
DEBIAN_CONFIG=$(cat /etc/containerd/config.toml)
cmake --install "$BUILD" --prefix /usr >"$W/install.log" || { cat "$W/install.log"; exit 1; }
NODE=/usr/sbin/mervane-node
INSTALLED_HOOK=/usr/libexec/oci/hooks.d/mervane
BASE_SPEC=/etc/containerd/mervane-base-spec.json
e2e_containerd_init --cri
IMAGE=localhost/mervane-e2e:1
e2e_make_rootfs "$W/rootfs"
e2e_oci_image "$W/rootfs" "$IMAGE" '["sleep", "3600"]' "$W/image.tar"
e2e_make_bundle

# node_settings: the lines this machine needs in the CRI section.
node_settings() { printf '    sandbox_image = "%s"\n    restrict_oom_score_adj = true\n' "$IMAGE"; }
# with_settings TEXT: a configuration with node_settings added under its CRI
# table (one is added where it has none).
with_settings() {
  awk -v add="$(node_settings)" '{ print } /^ *\[plugins\."io\.containerd\.grpc\.v1\.cri"\] *$/ { print add; done = 1 }
    END { if (!done) print "[plugins.\"io.containerd.grpc.v1.cri\"]\n" add }' <<<"$1"
}
write_config() {
  rm -rf /etc/cm /etc/containerd/conf.d /etc/containerd/cri.toml /etc/containerd/config.toml
  case $1 in
    debian) with_settings "$DEBIAN_CONFIG" >/etc/containerd/config.toml ;;
    operator)
      with_settings "$DEBIAN_CONFIG" >/etc/containerd/config.toml
      cat >>/etc/containerd/config.toml <<TOML
[plugins."io.containerd.grpc.v1.cri".registry.mirrors."registry.example"]
  endpoint = ["https://mirror.example"]
[plugins."io.containerd.grpc.v1.cri".containerd.runtimes.runc]
  runtime_type = "io.containerd.runc.v2"
[plugins."io.containerd.grpc.v1.cri".containerd.runtimes.runc.options]
  BinaryName = "$(command -v runc)"
TOML
      ;;
    import)
      printf 'version = 2\nimports = ["cri.toml"]\n' >/etc/containerd/config.toml
      with_settings 'version = 2' >/etc/containerd/cri.toml
      ;;
    commented)
      # An operator's file: comments, a trailing comment, its own layout.
      {
        printf '# Owned by the platform team: do not replace this file.\n# Changes go through config management.\n\n'
        with_settings "$DEBIAN_CONFIG" | sed 's/^version = 2$/version = 2  # containerd 1.6 and 1.7/'
      } >/etc/containerd/config.toml
      ;;
    symlink)
      # Laid out by config management: the file elsewhere, a link to it.
      mkdir -p /etc/cm
      with_settings "$DEBIAN_CONFIG" >/etc/cm/config.toml
      ln -s ../cm/config.toml /etc/containerd/config.toml
      ;;
    confd)
      # The CRI section in a drop-in that a pattern imports.
      printf 'version = 2\nimports = ["/etc/containerd/conf.d/*"]\n' >/etc/containerd/config.toml
      mkdir -p /etc/containerd/conf.d
      with_settings 'version = 2' >/etc/containerd/conf.d/10-cri.toml
      ;;
    operator3)
      # containerd 2's own layout: the node's settings in config.toml, runc's
      # options among them, and a drop-in of the operator's (merged key by
      # key) that holds a CRI setting of its own.
      cat >/etc/containerd/config.toml <<TOML
# The platform team's containerd 2 configuration.
version = 3
imports = ["/etc/containerd/conf.d/*.toml"]

[plugins."io.containerd.internal.v1.opt"]
  path = "/var/lib/containerd/opt"

[plugins."io.containerd.cri.v1.images".pinned_images]
  sandbox = "$IMAGE"   # pinned

[plugins."io.containerd.cri.v1.runtime"]
  restrict_oom_score_adj = true

[plugins."io.containerd.cri.v1.runtime".containerd.runtimes.runc.options]
  BinaryName = "$(command -v runc)"

[plugins."io.containerd.cri.v1.runtime".cni]
  bin_dirs = ["/usr/lib/cni"]
  conf_dir = "/etc/cni/net.d"
TOML
      mkdir -p /etc/containerd/conf.d
      printf '# Unprivileged ports for the ingress pods.\n[plugins."io.containerd.cri.v1.runtime"]\n  enable_unprivileged_ports = true\n' \
        >/etc/containerd/conf.d/20-ports.toml
      ;;
  esac
}
# Every configuration file, byte for byte, and where each link leads.
files_bytes() {
  { find /etc/containerd /etc/cm -mindepth 1 2>/dev/null || true; } | sort | while read -r f; do
    if [[ -L $f ]]; then echo "$f -> $(readlink "$f")"; elif [[ -f $f ]]; then sha256sum "$f"; fi
  done
}
# containerd's configuration as it would run with it; its imports line lists
# the files read in no fixed order, so their names are sorted here.
dump() {
  containerd --config /etc/containerd/config.toml config dump 2>&1 |
    awk '/^imports = \[/ { sub(/^imports = \[/, ""); sub(/\]$/, ""); n = split($0, f, ", ");
                           for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (f[j] < f[i]) { t = f[i]; f[i] = f[j]; f[j] = t }
                           s = ""; for (i = 1; i <= n; i++) s = s (i > 1 ? ", " : "") f[i]; print "imports = [" s "]"; next } { print }'
}
# The state of every file enable and disable may touch.
files_state() {
  find /etc/containerd /var/lib/mervane -type f ! -name '*.mervane-node-*' -exec sha256sum {} + 2>/dev/null | sort
}
# node ARGS...: mervane-node; RC, OUT, ERR, and LAYOUT_LINE, its first line,
# which names the node's containerd (kept out of OUT).
node() {
  "$NODE" "$@" >"$W/node.out" 2>"$W/node.err" && RC=0 || RC=$?
  LAYOUT_LINE=$(head -n 1 "$W/node.out")
  if [[ $LAYOUT_LINE =~ ^(Debian\'s\ containerd\ |containerd\ of\ |containerd:\ ) ]]; then
    OUT=$(sed 1d "$W/node.out")
  else
    LAYOUT_LINE='' OUT=$(cat "$W/node.out")
  fi
  ERR=$(cat "$W/node.err")
}
restart_containerd() {
  e2e_containerd_stop
  e2e_containerd_start "$@"
}
# shellcheck disable=SC2016  # the container's shell expands it
PROBE_ALL='["sh", "-c", "/e2e-check"]'
PROBE_NONE=$(jq -cn --arg c "$E2E_PLAIN_CHECK" '["sh", "-c", $c]')
ANN='{"cdi.k8s.io/mervane-e2e": "mervane.dev/bundle=all"}'
CDI_VIEW="$E2E_INJECTED_VIEW"

write_config debian
e2e_containerd_start --cri
e2e_containerd_import "$W/image.tar"

routes=(containerd-handler)
((CDI)) && routes+=(containerd-cdi)
for config in debian operator import commented symlink confd operator3; do
  [[ $config == operator3 && $LAYOUT != 3 ]] && continue
  case=$config
  restart_containerd
  write_config "$config"
  before=$(dump)
  bytes=$(files_bytes)
  cp /etc/containerd/config.toml "$W/orig.toml"
  # A daemon's start is known to a clock tick: enable's changes must come
  # clearly after it to read as pending.
  sleep 1
  for route in "${routes[@]}"; do
    node enable "$route"
    e2e_expect $case "enable $route: exit status, stderr" "0 " "$RC $ERR"
    if [[ $LAYOUT == 3 && $route == containerd-cdi ]]; then
      e2e_expect_contains $case "enable $route: CDI on by default, nothing changed" \
        "containerd-cdi: containerd $(containerd --version | awk '{print $3}') has CDI on by default (enable_cdi = true, /etc/cdi in cdi_spec_dirs): nothing to change" "$OUT"
    else
      e2e_expect_contains $case "enable $route names the restart" "restart containerd to apply: systemctl restart containerd" "$OUT"
    fi
  done
  state=$(files_state)
  for route in "${routes[@]}"; do
    node enable "$route"
    if [[ $LAYOUT == 3 && $route == containerd-cdi ]]; then
      e2e_expect_contains $case "enable $route again: nothing to do" "has CDI on by default" "$RC $OUT"
    else
      e2e_expect $case "enable $route again: nothing to do" "0 $route: already enabled" "$RC $OUT"
    fi
  done
  e2e_expect $case "the second enable changed no file" "$state" "$(files_state)"
  if [[ $config == import ]]; then
    e2e_expect $case "the handler went to the file with the CRI section" "1 0" \
      "$(grep -c 'runtimes.mervane\]' /etc/containerd/cri.toml) $(grep -c mervane /etc/containerd/config.toml || true)"
  fi
  if [[ $config == confd && $LAYOUT != 3 ]]; then
    e2e_expect $case "the handler went to the drop-in; nothing else in conf.d" "1 10-cri.toml" \
      "$(grep -c 'runtimes.mervane\]' /etc/containerd/conf.d/10-cri.toml) $(ls -A /etc/containerd/conf.d)"
  fi
  if [[ $config == confd && $LAYOUT == 3 ]]; then
    # containerd 2 merges key by key: the handler in a drop-in of
    # mervane-node's own that the pattern finds, the operator's files as
    # they were.
    e2e_expect $case "the handler went to mervane-node's own drop-in; the operator's untouched" "1 0 10-cri.toml mervane.toml" \
      "$(grep -c 'runtimes.mervane\]' /etc/containerd/conf.d/mervane.toml) $(cat /etc/containerd/conf.d/10-cri.toml /etc/containerd/config.toml | grep -c 'runtimes.mervane' || true) $(cd /etc/containerd/conf.d && echo *)"
  fi
  if [[ $config == operator3 ]]; then
    # The pattern finds a drop-in of mervane-node's own: the handler there,
    # in version 3 keys, its table alone; the operator's files untouched.
    e2e_expect $case "version 3 keys, the handler's table alone, in mervane-node's drop-in; the operator's untouched" "1 0 0 0" \
      "$(grep -c '^\[plugins."io.containerd.cri.v1.runtime".containerd.runtimes.mervane\]' /etc/containerd/conf.d/mervane.toml) $(grep -c 'grpc.v1.cri\|runtimes.runc\]' /etc/containerd/conf.d/mervane.toml || true) $(grep -c 'runtimes.mervane' /etc/containerd/config.toml || true) $(grep -c 'runtimes.mervane' /etc/containerd/conf.d/20-ports.toml || true)"
  fi
  if [[ $config == debian && $LAYOUT == 3 ]]; then
    e2e_expect $case "Debian's version 2 file keeps version 2 keys, the handler's table alone" "2 1 0" \
      "$(sed -n 's/^version = //p' /etc/containerd/config.toml) $(grep -c '^\[plugins."io.containerd.grpc.v1.cri".containerd.runtimes.mervane\]' /etc/containerd/config.toml) $(grep -c 'cri.v1.runtime' /etc/containerd/config.toml || true)"
  fi
  if [[ $config == symlink ]]; then
    e2e_expect $case "the link stays; the file it leads to has the handler" "../cm/config.toml 1" \
      "$(readlink /etc/containerd/config.toml) $(grep -c 'runtimes.mervane\]' /etc/cm/config.toml)"
  fi
  if [[ $config == commented ]]; then
    e2e_expect $case "enable only added lines: none of the operator's changed or went" "" \
      "$(diff "$W/orig.toml" /etc/containerd/config.toml | grep '^[<|]' || true)"
    e2e_expect $case "its first lines as they were" "# Owned by the platform team: do not replace this file.
# Changes go through config management.

version = 2  # containerd 1.6 and 1.7" "$(head -4 /etc/containerd/config.toml)"
  fi
  node check
  e2e_expect $case "check's first line names the node's containerd" \
    "Debian's containerd, /etc/containerd/config.toml, /run/containerd/containerd.sock" \
    "$(sed -E 's/ \([^)]*\)//; s/: the route in .*//' <<<"$LAYOUT_LINE")"
  e2e_expect_contains $case "check before the restart: restart pending" "restart pending: " "$OUT"
  if [[ $config == operator ]]; then
    e2e_expect_contains $case "the handler is the default runtime's copy (its BinaryName)" \
      "BinaryName = \"$(command -v runc)\"" "$(dump | tr "'" '"' | sed -n '/runtimes.mervane.options\]/,/^$/p')"
  fi
  restart_containerd --cri
  e2e_expect $case "CRI plugin" ok "$(e2e_containerd_cri_plugin)"
  E2E_CRI_HANDLER=mervane e2e_cri_run_in_pod $case-handler '{}' '{}' '[]' "$PROBE_ALL"
  e2e_expect $case "a pod on the handler: errors, status" " 0 Completed" "$CREATE$START $STATUS"
  e2e_expect $case "a pod on the handler: what it sees" "$E2E_INJECTED_VIEW" "$OUT"
  e2e_cri_run_in_pod $case-default '{}' '{}' '[]' "$PROBE_NONE"
  e2e_expect $case "a default pod: errors, status, what it sees" " 0 Completed
$E2E_PLAIN_VIEW" "$CREATE$START $STATUS
$OUT"
  if ((CDI)); then
    e2e_cri_run_in_pod $case-cdi '{}' "$ANN" '[]' "$PROBE_ALL"
    e2e_expect $case "a default pod asking for the CDI device: errors, status, what it sees" " 0 Completed
$CDI_VIEW" "$CREATE$START $STATUS
$OUT"
  fi
  node check
  e2e_expect $case "check: exit status" 0 "$RC"
  e2e_expect_contains $case "check: the handler" "containerd-handler: enabled" "$OUT"
  e2e_expect $case "check after the restart: no restart pending" "" "$(grep 'restart pending' <<<"$OUT" || true)"
  "$NODE" check --json >"$W/check.json" || true
  e2e_expect $case "check --json: ok, handler, CDI, binds" "true true $CDI 5" \
    "$(jq -r '[.ok, .containerd.routes."containerd-handler", (if .containerd.routes."containerd-cdi" then 1 else 0 end),
               (.bundle.binds | length)] | join(" ")' "$W/check.json")"
  e2e_containerd_stop

  node disable --all
  e2e_expect $case "disable --all: exit status, stderr" "0 " "$RC $ERR"
  e2e_expect $case "config dump as before enable" "$before" "$(dump)"
  e2e_expect $case "every file as before enable, byte for byte" "$bytes" "$(files_bytes)"
  e2e_expect $case "the base spec and the record are gone" "" "$(ls "$BASE_SPEC" /var/lib/mervane/node.json 2>/dev/null || true)"
  node disable --all
  e2e_expect $case "disable --all again" "0 no route is enabled by mervane-node" "$RC $OUT"
  e2e_containerd_start --cri
  E2E_CRI_HANDLER=mervane e2e_cri_run_in_pod $case-gone '{}' '{}' '[]' "$PROBE_NONE"
  e2e_expect_contains $case "the handler is gone" 'no runtime for "mervane" is configured' "$CREATE"
done

# --- Traps -----------------------------------------------------------------------
# expect_check CASE WHAT-PROBLEM: check exits 1 and its problems name WHAT
# and a fix.
expect_check() {
  node check --json
  e2e_expect "$1" "check's exit status" 1 "$RC"
  e2e_expect_contains "$1" "check names the problem" "$2" "$(jq -r '.problems[].problem' <<<"$OUT")"
  e2e_expect "$1" "every problem has a fix" "" "$(jq -r '.problems[] | select(.fix == "") | .problem' <<<"$OUT")"
}
# start_fails CASE TEXT: containerd does not start, and its log says TEXT.
start_fails() {
  containerd --config /etc/containerd/config.toml --root "$C/root" --state "$C/state" \
    --address "$SOCK" >"$C/log" 2>&1 && rc=0 || rc=$?
  e2e_expect "$1" "containerd does not start" 1 "$rc"
  e2e_expect_contains "$1" "containerd says" "$2" "$(cat "$C/log")"
}
# expect_silently_plain CASE: a pod that asks for the CDI device starts, with
# no error and nothing injected (containerd started and stopped for it).
expect_silently_plain() {
  e2e_containerd_start --cri
  e2e_cri_run_in_pod "$1" '{}' "$ANN" '[]' "$PROBE_NONE"
  e2e_expect "$1" "a pod asking for the device: no error, nothing injected" " 0 Completed
$E2E_PLAIN_VIEW" "$CREATE$START $STATUS
$OUT"
  e2e_containerd_stop
}
e2e_containerd_stop

case=duplicated-tables
write_config debian
printf '[plugins."io.containerd.grpc.v1.cri"]\n  enable_cdi = true\n' >>/etc/containerd/config.toml
if [[ $LAYOUT == 3 ]]; then
  start_fails $case "toml: table io.containerd.grpc.v1.cri already exists"
else
  start_fails $case "duplicated tables"
fi
expect_check $case "containerd does not start with its configuration"
state=$(files_state)
node enable containerd-handler
e2e_expect_contains $case "enable refuses a file it cannot read" "/etc/containerd/config.toml: line " "$RC $ERR"
e2e_expect $case "enable's exit status; no file changed" "1
$state" "$RC
$(files_state)"

# An import that names no file: containerd does not start. (containerd
# 2.1.9's config dump reads on past it; check has the daemon's trial say so.)
case=dangling-import
write_config debian
sed -i '1a imports = ["/etc/containerd/gone.toml"]' /etc/containerd/config.toml
start_fails $case "/etc/containerd/gone.toml: no such file or directory"
expect_check $case "containerd does not start with its"
e2e_expect_contains $case "check's fix names the import" "remove /etc/containerd/gone.toml from imports" \
  "$(jq -r '.problems[].fix' <<<"$OUT")"

case=missing-base-spec
write_config debian
node enable containerd-handler
rm "$BASE_SPEC"
e2e_containerd_start
e2e_expect $case "CRI plugin" error "$(e2e_containerd_cri_plugin)"
e2e_expect_contains $case "containerd's log" "failed to load base OCI spec from file: $BASE_SPEC" "$(cat "$C/log")"
e2e_containerd_stop
expect_check $case "the base runtime spec of handler mervane ($BASE_SPEC) cannot be read"
e2e_expect_contains $case "check's fix" "mervane-node enable containerd-handler" "$(jq -r '.problems[].fix' <<<"$OUT")"
node enable containerd-handler
e2e_containerd_start --cri
e2e_expect $case "after the fix: CRI plugin" ok "$(e2e_containerd_cri_plugin)"
e2e_containerd_stop
node disable --all

# containerd 2 merges imports key by key: config.toml's enable_cdi is not
# lost under an import's CRI section there.
if ((CDI)) && [[ $LAYOUT != 3 ]]; then
  case=enable-cdi-ignored
  # The CRI section of config.toml turns CDI on; an imported file with a
  # CRI section of its own replaces it.
  write_config debian
  sed -i 's/^\( *\[plugins\."io\.containerd\.grpc\.v1\.cri"\]\)$/\1\n    enable_cdi = true/' /etc/containerd/config.toml
  sed -i '1a imports = ["/etc/containerd/cri.toml"]' /etc/containerd/config.toml
  with_settings 'version = 2' >/etc/containerd/cri.toml
  e2e_expect $case "config.toml's own enable_cdi" 1 "$(grep -c 'enable_cdi = true' /etc/containerd/config.toml)"
  e2e_expect $case "config dump" "enable_cdi = false" "$(dump | grep -o 'enable_cdi = [a-z]*')"
  expect_silently_plain $case
  expect_check $case "enable_cdi = true in /etc/containerd/config.toml is ignored"
  node enable containerd-cdi
  e2e_expect $case "the fix, enable containerd-cdi, writes the import" "0 1" \
    "$RC $(grep -c 'enable_cdi = true' /etc/containerd/cri.toml)"
  node check
  e2e_expect $case "check after the fix" 0 "$RC"
  node disable --all
fi

case=cdi-file-without-hook
write_config debian
cp /etc/cdi/mervane.json "$W/cdi.json"
jq 'del(.containerEdits)' "$W/cdi.json" >/etc/cdi/mervane.json
expect_check $case "/etc/cdi/mervane.json gives its device no hook"
if ((CDI)); then
  # The device still resolves (its own edit sets a variable): the container
  # starts, without the bundle and without a word.
  node enable containerd-cdi
  expect_silently_plain $case
  node disable --all
fi
cp "$W/cdi.json" /etc/cdi/mervane.json

case=hook-removed
mv "$INSTALLED_HOOK" "$W/hook"
expect_check $case "/etc/cdi/mervane.json names the hook $INSTALLED_HOOK, which is not there"
if ((CDI)); then
  # The CDI route left enabled, the hook gone: what such a container meets.
  mv "$W/hook" "$INSTALLED_HOOK"
  node enable containerd-cdi
  mv "$INSTALLED_HOOK" "$W/hook"
  e2e_containerd_start --cri
  e2e_cri_run_in_pod $case '{}' "$ANN" '[]' "$PROBE_NONE"
  e2e_expect_contains $case "StartContainer's error" "$INSTALLED_HOOK: no such file or directory" "$START"
  e2e_expect $case "exit code, reason" "128 StartError" "$STATUS"
  e2e_cri_run_in_pod $case-default '{}' '{}' '[]' "$PROBE_NONE"
  e2e_expect $case "a default pod still runs" " 0 Completed" "$CREATE$START $STATUS"
  e2e_containerd_stop
  mv "$W/hook" "$INSTALLED_HOOK"
  node disable --all
else
  mv "$W/hook" "$INSTALLED_HOOK"
fi

# A hooks file that applies the hook to every container, beside the CDI file:
# a container that asks for the device runs the hook twice, and the second run
# fails on the first one's read-only mounts (e2e_podman_cdi shows podman's
# error).
case=hooks-file-and-cdi
HOOKS_FILE=/usr/share/containers/oci/hooks.d/mervane.json
cp "$HOOKS_FILE" "$W/hooks.json"
jq '.when = {always: true}' "$W/hooks.json" >"$HOOKS_FILE"
expect_check $case "$HOOKS_FILE applies the hook to every container, and a CDI file gives it too"
cp "$W/hooks.json" "$HOOKS_FILE"
node check
e2e_expect $case "with the package's hooks file, nothing will break" 0 "$RC"

# --- Shapes ----------------------------------------------------------------------
# Shapes of an operator's node, each judged by containerd's trial: the command
# refuses (exit 1, no file changed, containerd's own words) or succeeds; after
# it and a real restart a default pod starts through the CRI, and check's exit
# status says whether it would.
# default_pod CASE STEP CHECK-STATUS: containerd restarted, a default pod
# starts, check exits CHECK-STATUS.
default_pod() {
  # A daemon's start is known to a clock tick: the restart must come clearly
  # after the command's changes to read as not pending.
  sleep 1
  restart_containerd --cri
  e2e_expect "$1" "$2: CRI plugin after a restart" ok "$(e2e_containerd_cri_plugin)"
  e2e_cri_run_in_pod "$1-default" '{}' '{}' '[]' "$PROBE_NONE"
  e2e_expect "$1" "$2: a default pod starts" " 0 Completed" "$CREATE$START $STATUS"
  node check --json
  e2e_expect "$1" "$2: check's exit status, its problems" "$3 " "$RC $(jq -r '.problems[].problem' <<<"$OUT" | paste -sd';')"
  e2e_containerd_stop
}
HANDLER_TABLE='^\[plugins."io.containerd.grpc.v1.cri".containerd.runtimes.mervane\]$'

# An import that names no file: containerd does not start so (containerd 2's
# config dump reads on past it; its trial does not).
case=shape-missing-import
write_config debian
sed -i '1a imports = ["/etc/containerd/gone.toml"]' /etc/containerd/config.toml
state=$(files_state)
node enable containerd-handler
e2e_expect_contains $case "enable refuses, naming the import" "/etc/containerd/gone.toml" "$RC $ERR"
e2e_expect $case "enable's exit status; no file changed" "1
$state" "$RC
$(files_state)"
expect_check $case "containerd does not start with its"
e2e_expect_contains $case "check names the import" "/etc/containerd/gone.toml" \
  "$(jq -r '.problems[] | .shows + " " + .fix' <<<"$OUT")"

# An operator's line in the handler's table (docs/kubernetes.md's
# pod_annotations): disable takes the table whole and names the line, and
# leaves no runtimes table without the default runtime.
case=shape-handler-table
write_config debian
node enable containerd-handler
e2e_expect $case "enable: exit status" 0 "$RC"
default_pod $case enable 0
sed -i "/$HANDLER_TABLE/a pod_annotations = [\"mervane.dev/*\"]" /etc/containerd/config.toml
e2e_expect $case "the operator's line is in the handler's table" 1 "$(grep -c pod_annotations /etc/containerd/config.toml)"
restart_containerd --cri
node check --json
e2e_expect $case "check asks the running containerd: it reports the handler" "true" \
  "$(jq -r '.containerd.running_handlers | index("mervane") != null' <<<"$OUT")"
e2e_containerd_stop
node disable containerd-handler
e2e_expect $case "disable: exit status, stderr" "0 " "$RC $ERR"
e2e_expect_contains $case "disable names the operator's line" 'pod_annotations = ["mervane.dev/*"] with the handler' "$OUT"
e2e_expect $case "no handler table, no record" "0 " \
  "$(grep -c 'runtimes.mervane' /etc/containerd/config.toml || true) $(ls /var/lib/mervane/node.json 2>/dev/null || true)"
default_pod $case disable 0

# An operator's sed that adds an option after every BinaryName line, the
# handler's copied options too (NoNewKeyring here: SystemdCgroup needs a
# systemd this namespace has not).
case=shape-sed
write_config operator
node enable containerd-handler
e2e_expect $case "enable: exit status" 0 "$RC"
sed -i '/BinaryName = /a NoNewKeyring = true' /etc/containerd/config.toml
e2e_expect $case "the sed hit runc's and the handler's options" 2 "$(grep -c NoNewKeyring /etc/containerd/config.toml)"
node disable containerd-handler
e2e_expect $case "disable: exit status, stderr" "0 " "$RC $ERR"
e2e_expect $case "the handler's table went, runc's option stays; no record" "0 1 " \
  "$(grep -c 'runtimes.mervane' /etc/containerd/config.toml || true) $(grep -c NoNewKeyring /etc/containerd/config.toml) $(ls /var/lib/mervane/node.json 2>/dev/null || true)"
node disable containerd-handler
e2e_expect_contains $case "a second disable: nothing enabled" "not enabled by mervane-node" "$RC $OUT"
default_pod $case disable 0

# containerd-cdi's disable is judged by CDI in effect: the operator moved
# the CRI section, enable_cdi = true with it, into an import that replaces
# config.toml's (containerd 1.7), so the route's own key going would leave
# CDI on. disable refuses (exit 1), no file changes, the record keeps it.
if ((CDI)) && [[ $LAYOUT != 3 ]]; then
  case=shape-cdi-disable-still-on
  write_config debian
  node enable containerd-cdi
  e2e_expect $case "enable: exit status" 0 "$RC"
  sed -i '1a imports = ["/etc/containerd/cri.toml"]' /etc/containerd/config.toml
  with_settings 'version = 2' | sed 's/^\( *\[plugins\."io\.containerd\.grpc\.v1\.cri"\]\)$/\1\n    enable_cdi = true/' \
    >/etc/containerd/cri.toml
  state=$(files_state)
  node disable containerd-cdi
  e2e_expect $case "disable refuses; no file changed; the record keeps the route" "1
$state
true" "$RC
$(files_state)
$(jq '.routes | has("containerd-cdi")' /var/lib/mervane/node.json)"
  e2e_expect_contains $case "disable says why" "still has CDI on without containerd-cdi's keys" "$ERR"
  default_pod $case "refused disable" 0
  rm /etc/containerd/cri.toml
  sed -i '/^imports = \["\/etc\/containerd\/cri.toml"\]$/d' /etc/containerd/config.toml
  node disable --all
  e2e_expect $case "disable once the import is gone" "0 " "$RC $ERR"
fi

# A restart pending for an enabled route is a problem, its fix the restart.
case=shape-pending-restart
write_config debian
restart_containerd --cri
sleep 1
node enable containerd-handler
e2e_expect $case "enable: exit status" 0 "$RC"
node check --json
e2e_expect $case "check before the restart: exit status" 1 "$RC"
e2e_expect_contains $case "check names the pending restart" "containerd has not read it yet (restart pending)" \
  "$(jq -r '.problems[].problem' <<<"$OUT")"
e2e_expect_contains $case "its fix is the restart" "systemctl restart containerd" "$(jq -r '.problems[].fix' <<<"$OUT")"
# What a trial costs, as figures (no timed assertion).
echo "figure: containerd's trial in check: $(jq -r '.containerd.trial.seconds' <<<"$OUT") s"
E2E_CRI_HANDLER=mervane e2e_cri_run_in_pod $case-handler '{}' '{}' '[]' "$PROBE_NONE"
e2e_expect_contains $case "a handler pod fails before the restart, as check said" 'no runtime for "mervane" is configured' "$CREATE"
e2e_containerd_stop
default_pod $case restart 0
node disable --all

# --- containerd 2: mixed configuration versions ----------------------------------
# containerd 2 merges `version` as any key: the last file read that says one
# gives the whole its version, and the CRI tables of the other version are
# not read (a version 2 whole is migrated to version 3 at the start).
if [[ $LAYOUT == 3 ]]; then
  # A version 3 config.toml importing conf.d/*.toml, the node's CRI settings
  # in the operator's version 2 drop-in (with a setting of its own,
  # max_container_log_line_size): containerd reads the whole as version 2
  # and takes the drop-in's settings. enable writes the route in version 2,
  # or refuses with the reason; never a file that makes containerd drop the
  # operator's drop-in.
  case=shape-mixed-v2-dropin
  rm -rf /etc/cm /etc/containerd/conf.d /etc/containerd/cri.toml
  cat >/etc/containerd/config.toml <<TOML
# The platform team's containerd 2 configuration; the CRI settings are in conf.d.
version = 3
imports = ["/etc/containerd/conf.d/*.toml"]

[plugins."io.containerd.internal.v1.opt"]
  path = "/var/lib/containerd/opt"
TOML
  mkdir -p /etc/containerd/conf.d
  {
    printf 'version = 2\n[plugins."io.containerd.grpc.v1.cri"]\n'
    node_settings
    printf '    max_container_log_line_size = 12345\n'
  } >/etc/containerd/conf.d/20-operator.toml
  e2e_expect $case "as it is: containerd takes the drop-in's setting" "max_container_log_line_size = 12345" \
    "$(dump | grep -o 'max_container_log_line_size = [0-9]*')"
  default_pod $case "as it is" 0
  bytes=$(files_bytes)
  state=$(files_state)
  node enable containerd-handler
  if ((RC == 0)); then
    e2e_expect $case "enable: stderr; its drop-in in version 2; the operator's untouched" \
      " 2 $(grep 20-operator.toml <<<"$bytes")" \
      "$ERR $(sed -n 's/^version = //p' /etc/containerd/conf.d/mervane.toml) $(sha256sum /etc/containerd/conf.d/20-operator.toml)"
  else
    e2e_expect_contains $case "enable refuses with the reason" "version" "$ERR"
    e2e_expect $case "enable refused: no file changed" "$state" "$(files_state)"
  fi
  e2e_expect $case "after enable: the operator's settings still taken" "max_container_log_line_size = 12345 restrict_oom_score_adj = true" \
    "$(dump | grep -o 'max_container_log_line_size = [0-9]*\|restrict_oom_score_adj = [a-z]*' | paste -sd' ')"
  default_pod $case enable 0
  if ((RC == 0)); then
    restart_containerd --cri
    E2E_CRI_HANDLER=mervane e2e_cri_run_in_pod $case-handler '{}' '{}' '[]' "$PROBE_ALL"
    e2e_expect $case "a pod on the handler gets the bundle" " 0 Completed
$E2E_INJECTED_VIEW" "$CREATE$START $STATUS
$OUT"
    e2e_containerd_stop
  fi
  node disable --all
  e2e_expect $case "disable --all: exit status, stderr; every file as before" "0 
$bytes" "$RC $ERR
$(files_bytes)"
  default_pod $case disable 0

  # Debian's version 2 config.toml, with the node's CRI settings, importing
  # an operator's version 3 drop-in: containerd reads the whole as version
  # 3, and config.toml's CRI settings (the sandbox image,
  # restrict_oom_score_adj) are ignored. check names the file and the key and
  # says it will break; a default pod fails: containerd pulls its own default
  # sandbox image instead of the test's (on forky: "failed to get sandbox
  # image registry.k8s.io/pause:3.10"), and where that pull succeeds, root
  # without CAP_SYS_RESOURCE cannot set the sandbox's oom_score_adj.
  case=shape-mixed-v3-dropin
  write_config debian
  sed -i '1a imports = ["/etc/containerd/conf.d/*.toml"]' /etc/containerd/config.toml
  mkdir -p /etc/containerd/conf.d
  printf 'version = 3\n[plugins."io.containerd.cri.v1.runtime"]\n  enable_unprivileged_ports = true\n' \
    >/etc/containerd/conf.d/20-ports.toml
  node check --json
  e2e_expect $case "check: exit status, verdict" "1 false" "$RC $(jq .ok <<<"$OUT")"
  e2e_expect_contains $case "check names the file and the key" \
    'containerd ignores the CRI settings of /etc/containerd/config.toml: its tables are version 2 ones, and containerd reads the whole as version 3 (/etc/containerd/config.toml: plugins."io.containerd.grpc.v1.cri".' \
    "$(jq -r '.problems[].problem' <<<"$OUT")"
  e2e_expect_contains $case "what it shows: containerd's own words" "Ignoring unknown key in TOML for plugin" \
    "$(jq -r '.problems[].shows' <<<"$OUT")"
  "$NODE" check >"$W/check.txt" 2>&1 || true
  e2e_expect $case "check's last line" "check: 1 problem" "$(tail -n 1 "$W/check.txt")"
  sleep 1
  restart_containerd --cri
  e2e_expect_contains $case "containerd says it ignores config.toml's keys" \
    "Ignoring unknown key in TOML for plugin" "$(cat "$C/log")"
  e2e_cri_run_in_pod $case-default '{}' '{}' '[]' "$PROBE_NONE"
  echo "$case: the default pod: ${CREATE:0:300}"
  e2e_expect $case "a default pod does not start, as check said" "failed" \
    "$(if [[ -n $CREATE ]]; then echo failed; else echo "started: $START $STATUS"; fi)"
  e2e_containerd_stop

  # An import that names no file, on containerd 2: the daemon does not
  # start (its config dump reads on past it); enable refuses, check names it.
  case=shape-missing-import-2
  write_config debian
  sed -i '1a imports = ["/etc/containerd/gone.toml"]' /etc/containerd/config.toml
  state=$(files_state)
  node enable containerd-handler
  e2e_expect $case "enable refuses; no file changed" "1
$state" "$RC
$(files_state)"
  e2e_expect_contains $case "enable names the import" "/etc/containerd/gone.toml" "$ERR"
  start_fails $case "open /etc/containerd/gone.toml: no such file or directory"
  expect_check $case "containerd does not start with its files: an import names no file (/etc/containerd/gone.toml)"
fi

# --- Bad input -------------------------------------------------------------------
case=unparseable
printf 'version = 2\n[plugins\n' >/etc/containerd/config.toml
state=$(files_state)
node enable containerd-handler
e2e_expect $case "exit status" 1 "$RC"
e2e_expect_contains $case "the error names the file and the line" \
  "mervane-node: enable containerd-handler: /etc/containerd/config.toml: line 2" "$ERR"
e2e_expect $case "no file changed" "$state" "$(files_state)"

case=read-only
write_config debian
mount --bind -o ro /etc/containerd /etc/containerd
state=$(files_state)
node enable containerd-handler
e2e_expect $case "exit status" 1 "$RC"
e2e_expect_contains $case "the error" "read-only file system" "$ERR"
e2e_expect $case "no file changed, nothing recorded" "$state" "$(files_state)"
umount /etc/containerd

case=restart-without-systemd
state=$(files_state)
node enable containerd-handler --restart
e2e_expect $case "exit status, error" \
  "1 mervane-node: --restart: systemd does not run here: run without --restart, then restart the daemon yourself" "$RC $ERR"
e2e_expect $case "no file changed" "$state" "$(files_state)"

case=unknown-route
node enable containerd-gpu
e2e_expect $case "exit status, error" "2 mervane-node: enable: unknown route containerd-gpu" "$RC $(head -1 <<<"$ERR")"
node frobnicate
e2e_expect $case "unknown command" 2 "$RC"

case=end
e2e_expect $case "no containerd left" "" "$(pgrep -a containerd || true)"
