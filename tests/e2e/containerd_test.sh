#!/usr/bin/env bash
# containerd (1.6, 1.7 or 2, with its runc v2 shim and runc), started by this test with
# its own root, state and socket, runs busybox containers with
# `ctr run --config SPEC ID`: SPEC is the base runtime spec docs/containerd.md has
# the operator make (`ctr oci spec` with the hook at createRuntime), given an
# absolute root.path, the container's command and a cgroup under this test's.
# The containerd configuration is the example shown in docs/containerd.md for
# this containerd's layout: packaging/containerd-config.toml (version 2) for
# 1.6 and 1.7, packaging/containerd-config-v3.toml for containerd 2, which
# reads the version-2 example as well (`containerd config dump` shows the
# handler of each); the CRI plugin loads with it, and does not load when the
# base spec is broken.
# A relative root.path names the shim's own bundle directory, which holds no
# root filesystem under `ctr run --config`: the hook fills it and containerd
# cannot remove it afterwards.
#
# /etc, /var and /opt are overlays in this namespace (the configuration goes
# to /etc/containerd; containerd's opt plugin writes to /opt/containerd).
# containerd runs as e2e_containerd_start starts it (lib.sh).
# Usage: containerd_test.sh HOOK
E2E_NEEDS=(containerd ctr containerd-shim-runc-v2 runc)
# shellcheck source=tests/e2e/lib.sh  # the path from the top of the tree
source "$(dirname "$0")/lib.sh"
e2e_enter "$@"
EXAMPLE_V2=$(dirname "$0")/../../packaging/containerd-config.toml
GUIDE=$(dirname "$0")/../../docs/containerd.md
LAYOUT=$(e2e_containerd_layout)
echo "containerd: $(containerd --version) (configuration version ${LAYOUT:-unknown})"
EXAMPLES=("$EXAMPLE_V2")
if [[ $LAYOUT == 3 ]]; then
  EXAMPLE=$(dirname "$0")/../../packaging/containerd-config-v3.toml
  EXAMPLES+=("$EXAMPLE")
else
  EXAMPLE=$EXAMPLE_V2
fi

e2e_overlay /etc /var /opt
e2e_containerd_init
CTR=(ctr --address "$SOCK")
BASE_SPEC=/etc/containerd/mervane-base-spec.json
cp "$EXAMPLE" /etc/containerd/config.toml
# As docs/containerd.md (and the example's comment) has it, with this test's hook.
ctr oci spec | jq --arg hook "$HOOK" '.hooks.createRuntime += [{"path": $hook}]' >"$BASE_SPEC"

# Each example this containerd reads is one docs/containerd.md shows. (The
# dump of containerd 2 quotes with ' where 1.x quotes with ", and orders the
# keys otherwise: they are compared sorted.)
for example in "${EXAMPLES[@]}"; do
  case=example-$(basename "$example" .toml)
  cp "$example" /etc/containerd/config.toml
  e2e_expect "$case" "docs/containerd.md shows it" "shown" \
    "$([[ $(<"$GUIDE") == *"$(<"$example")"* ]] && echo shown || echo "not shown")"
  e2e_expect "$case" "containerd config dump: the mervane handler" \
    'base_runtime_spec = "/etc/containerd/mervane-base-spec.json"
runtime_type = "io.containerd.runc.v2"' \
    "$(containerd --config /etc/containerd/config.toml config dump 2>&1 | tr "'" '"' |
      awk '/^ *\[/ { f = /\.runtimes\.mervane\]$/; next } f && /^ *(base_runtime_spec|runtime_type) =/ { $1 = $1; print }' | sort)"
done
cp "$EXAMPLE" /etc/containerd/config.toml

# The version-2 example without its runc handler: containerd 1.6 and 1.7
# (where a file that names runtimes replaces the default list) do not load
# the CRI plugin, and containerd itself runs on; containerd 2 keeps its
# default handler runc, and loads it.
case=startup-without-runc-handler
sed '/\.runtimes\.runc\]$/,/^$/d' "$EXAMPLE_V2" >/etc/containerd/config.toml
e2e_containerd_start
if [[ $LAYOUT == 3 ]]; then
  e2e_expect "$case" "CRI plugin (containerd 2 keeps runc)" ok "$(e2e_containerd_cri_plugin)"
  # shellcheck disable=SC2016  # containerd's backquotes, not a command
  e2e_expect_contains "$case" "containerd's notice of the version-2 file" \
    'msg="Configuration migrated from version 2, use `containerd config migrate` to avoid migration"' \
    "$(cat "$C/log")"
else
  e2e_expect "$case" "CRI plugin" error "$(e2e_containerd_cri_plugin)"
  e2e_expect_contains "$case" "containerd's warning" \
    "failed to load plugin io.containerd.grpc.v1.cri\" error=\"invalid plugin config: no corresponding runtime configured in \`containerd.runtimes\` for \`containerd\` \`default_runtime_name = \\\"runc\\\"" \
    "$(cat "$C/log")"
fi
e2e_containerd_stop
cp "$EXAMPLE" /etc/containerd/config.toml

# The base runtime spec is read at start-up: a broken one keeps the CRI
# plugin from loading, a good one lets it load.
case=startup-broken-base-spec
cp "$BASE_SPEC" "$C/base-spec.good"
echo '{"ociVersion": ' >"$BASE_SPEC"
e2e_containerd_start
e2e_expect "$case" "CRI plugin" error "$(e2e_containerd_cri_plugin)"
e2e_expect_contains "$case" "containerd's warning names the base spec" \
  "$(e2e_containerd_base_spec_warning "$BASE_SPEC" "failed to parse base OCI spec file: unexpected EOF")" \
  "$(cat "$C/log")"
e2e_containerd_stop
cp "$C/base-spec.good" "$BASE_SPEC"
case=startup
e2e_containerd_start
e2e_expect "$case" "CRI plugin" ok "$(e2e_containerd_cri_plugin)"

# new_container CASE [FILTER]: a bundle directory at $W/CASE with a fresh
# busybox root filesystem and SPEC, the base runtime spec with /e2e-check as
# the process, the root filesystem's absolute path and a cgroup under this
# test's, then the jq FILTER applied; the container's id is e2e-CASE.
new_container() {
  local dir=$W/$1
  mkdir -p "$dir"
  e2e_make_rootfs "$dir/rootfs"
  mkdir "$dir/rootfs/run"  # a mount point that config.json names
  jq --arg root "$dir/rootfs" --arg cg "/$E2E_TAG/$1" '
    .process.args = ["/e2e-check"] | .process.env = ["PATH=/bin"] | .root.path = $root
    | .linux.cgroupsPath = $cg | '"${2:-.}" "$BASE_SPEC" >"$dir/spec.json"
  e2e_snapshot "$dir/rootfs" >"$dir/before"
}

# run_container CASE: `ctr run --rm --config`; sets RC, OUT and ERR.
run_container() {
  local dir=$W/$1
  "${CTR[@]}" run --rm --config "$dir/spec.json" "e2e-$1" >"$dir/out" 2>"$dir/err" && RC=0 || RC=$?
  OUT=$(cat "$dir/out")
  ERR=$(cat "$dir/err")
  e2e_snapshot "$dir/rootfs" >"$dir/after" 2>/dev/null || true
}

expect_no_leftovers() {
  local case=$1
  e2e_expect "$case" "no container left in containerd" "" "$("${CTR[@]}" container ls -q)"
  e2e_expect "$case" "no shim left" "" "$(pgrep -a containerd-shim || true)"
  e2e_expect "$case" "no mount beneath the test's directory outside the container" "" \
    "$(grep -F " $W/" /proc/self/mountinfo | grep -v " $W/overlay" || true)"
}

e2e_make_bundle

# Writable and read-only root: containerd's runc makes the root read-only
# after the hook. The hook's line goes nowhere on success.
declare -A FILTER=([createRuntime]='.root.readonly = false' [readonly-root]='.root.readonly = true')
declare -A VIEW=([createRuntime]=$E2E_INJECTED_VIEW [readonly-root]=$E2E_READONLY_VIEW)
for case in createRuntime readonly-root; do
  new_container "$case" "${FILTER[$case]}"
  run_container "$case"
  e2e_expect "$case" "ctr exit status" 0 "$RC"
  e2e_expect "$case" "ctr stderr" "" "$ERR"
  e2e_expect "$case" "what the container sees" "${VIEW[$case]}" "$OUT"
  e2e_expect "$case" "root filesystem: only the mount points were added" "$E2E_MOUNT_POINTS" \
    "$(comm -13 "$W/$case/before" "$W/$case/after")"
  e2e_expect "$case" "root filesystem: nothing else changed" "" "$(comm -23 "$W/$case/before" "$W/$case/after")"
  expect_no_leftovers "$case"
done

# The default relative root.path ("rootfs") names <bundle>/rootfs, and the
# bundle here is the shim's directory under containerd's state, an empty
# directory when no image is given: the hook creates its mount points there,
# the container has no /e2e-check, and containerd fails to remove the
# directory afterwards.
case=relative-root
new_container "$case" '.root.path = "rootfs"'
run_container "$case"
shim_bundle=$C/state/io.containerd.runtime.v2.task/default/e2e-$case
e2e_expect "$case" "ctr refuses to start the container" "refused" "$( ((RC != 0)) && echo refused || echo "exit status $RC")"
e2e_expect_contains "$case" "ctr's error" 'exec: "/e2e-check": stat /e2e-check: no such file or directory' "$ERR"
e2e_expect "$case" "the hook's mount points in the shim's bundle directory" \
  "$(printf '%s\n' "d ./usr/lib" "$E2E_MOUNT_POINTS" | sort)" \
  "$(e2e_snapshot "$shim_bundle/rootfs" | grep ' ./usr/')"
e2e_expect_contains "$case" "containerd cannot remove the bundle" \
  "failed to remove bundle rootfs: remove $shim_bundle/rootfs: directory not empty" "$(cat "$C/log")"
expect_no_leftovers "$case"

# A bundle without its tool: the hook fails, runc refuses to start the
# container, and the hook's line is in ctr's error.
rm "$BUNDLE/nvidia-smi"
case=failing-hook
new_container "$case"
run_container "$case"
e2e_expect "$case" "ctr refuses to start the container" "refused" "$( ((RC != 0)) && echo refused || echo "exit status $RC")"
e2e_expect "$case" "the container's process never ran" "" "$OUT"
e2e_expect_match "$case" "ctr's error holds the hook's line" \
  "ctr: failed to create shim task: OCI runtime create failed: runc create failed: .*$(e2e_runc_hook_error createRuntime 0 exit)exit status 1, stdout: , stderr: mervane: resolve bundle nvidia-smi: lstat /run/nvidia-bundle/nvidia-smi: no such file or directory$(e2e_containerd_error_end)" \
  "$ERR"
e2e_expect "$case" "root filesystem unchanged" "" "$(diff "$W/$case/before" "$W/$case/after")"
expect_no_leftovers "$case"

e2e_containerd_stop
e2e_expect end "containerd stopped, no process of its left" "" "$(pgrep -a containerd || true)"
