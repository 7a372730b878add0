#!/usr/bin/env bash
# runc or crun starts busybox containers whose config.json registers the hook
# at createRuntime, and at the legacy prestart stage; each container reports
# what it sees of the fake driver bundle. A hook that fails keeps the
# container from starting, and its one line reaches the operator.
# Usage: runtime_test.sh HOOK runc|crun
RUNTIME=${2:?usage: $0 HOOK runc|crun}
E2E_NEEDS=("$RUNTIME")
# shellcheck source=tests/e2e/lib.sh  # the path from the top of the tree
source "$(dirname "$0")/lib.sh"
e2e_enter "$@"

e2e_use_runtime

# The status each runtime puts in the state it sends at these stages.
declare -A STATUS=([runc]=creating [crun]=created)

# What holds after any run: the runtime keeps no container, and no mount of
# the container's reaches the test's own mount namespace.
expect_no_leftovers() {
  local case=$1 dir=$W/$1
  e2e_expect "$case" "no container left in $RUNTIME" "" "$("${R[@]}" list -q)"
  e2e_expect "$case" "no mount beneath the bundle outside the container" "" \
    "$(grep -F " $dir/" /proc/self/mountinfo || true)"
}

# expect_injected CASE [VIEW]: the container saw VIEW (by default the whole
# bundle injected, in a writable root filesystem).
expect_injected() {
  local case=$1 dir=$W/$1
  e2e_expect "$case" "$RUNTIME exit status" 0 "$RC"
  e2e_expect "$case" "$RUNTIME stderr" "" "$ERR"
  e2e_expect "$case" "what the container sees" "${2:-$E2E_INJECTED_VIEW}" "$OUT"
  e2e_expect "$case" "root filesystem: only the mount points were added" "$E2E_MOUNT_POINTS" \
    "$(comm -13 "$dir/before" "$dir/after")"
  e2e_expect "$case" "root filesystem: nothing else changed" "" "$(comm -23 "$dir/before" "$dir/after")"
  expect_no_leftovers "$case"
}

e2e_make_bundle

# The hook registered as it would be in production: the runtime starts the
# executable itself.
case=createRuntime-direct
e2e_new_container "$case" "{\"createRuntime\": [$(e2e_direct_hook)]}"
e2e_run_container "$case"
expect_injected "$case"

# A read-only root filesystem (the default of `runc spec` and `crun spec`):
# the runtime makes it read-only after the hook has created its mount points.
case=readonly-root
e2e_new_container "$case" "{\"createRuntime\": [$(e2e_direct_hook)]}" '.root.readonly = true'
e2e_run_container "$case"
refused="${E2E_SH_ERR}can't create /usr/lib/control: Read-only file system"
expect_injected "$case" "${E2E_INJECTED_VIEW/"write /usr/lib/control: ok"/"$refused"}"

# The same at createRuntime and at prestart, with the state the runtime sends
# and the hook's summary line kept.
for stage in createRuntime prestart; do
  case=$stage
  dir=$W/$case
  e2e_new_container "$case" "{\"$stage\": [$(e2e_save_state_hook "$dir"), $(e2e_hook_line_hook "$dir")]}"
  e2e_run_container "$case"
  expect_injected "$case"
  e2e_expect "$case" "state status sent by $RUNTIME" "${STATUS[$RUNTIME]}" "$(jq -r .status "$dir/state.json")"
  e2e_expect "$case" "hook's summary line" "$(e2e_summary_for "$dir" "$dir/rootfs")" "$(cat "$dir/hook.line")"
done

# A bundle without its tool: the hook fails before it mounts anything and the
# runtime refuses to start the container. runc shows the hook's stderr in its
# error; crun reports only the exit code, so the line is kept by the wrapper.
rm "$BUNDLE/nvidia-smi"
line="mervane: resolve bundle nvidia-smi: lstat /run/nvidia-bundle/nvidia-smi: no such file or directory"
case=failing-hook
dir=$W/$case
if [[ $RUNTIME == runc ]]; then
  e2e_new_container "$case" "{\"createRuntime\": [$(e2e_direct_hook)]}"
else
  e2e_new_container "$case" "{\"createRuntime\": [$(e2e_hook_line_hook "$dir")]}"
fi
e2e_run_container "$case"
e2e_expect "$case" "$RUNTIME refuses to start the container" "refused" "$( ((RC != 0)) && echo refused || echo "exit status $RC")"
e2e_expect "$case" "the container's process never ran" "" "$OUT"
if [[ $RUNTIME == runc ]]; then
  e2e_expect_contains "$case" "runc's error holds the hook's line" "$line" "$ERR"
else
  e2e_expect_contains "$case" "crun's error names the failing hook" "error executing hook \`/bin/sh\` (exit code: 1)" "$ERR"
  e2e_expect "$case" "the hook's line" "$line" "$(cat "$dir/hook.line")"
fi
e2e_expect "$case" "root filesystem unchanged" "" "$(diff "$dir/before" "$dir/after")"
expect_no_leftovers "$case"
