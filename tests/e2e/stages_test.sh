#!/usr/bin/env bash
# The hook works at createRuntime and at the legacy prestart stage only
# (runtime_test.sh). This test records what happens when it is registered at
# a later stage, with runc or crun, so the stage advice of docs/runc-crun.md rests on fact:
#  - createContainer runs the hook inside the container's new mount namespace
#    before pivot_root. runc sends the pid as the container sees it, 1, and
#    the hook then enters the mount namespace of pid 1 of the runtime's pid
#    namespace (on a host: init's) and attaches the copies there, outside the
#    container, reporting success; the container sees empty files. crun sends
#    pid 0 and the hook refuses.
#  - startContainer runs the hook inside the container after pivot_root: the
#    hook's path does not exist there; and where a copy of the hook does, the
#    bundle's config.json is out of reach.
#  - poststart runs once the container's process runs: too late, and the
#    root filesystem path means nothing inside the pivoted namespace, so the
#    hook creates that path inside the container and attaches the copies
#    there, reporting success; /usr/lib stays as it was.
#  - poststop: the container is gone; the state has no pid and the hook
#    refuses; runc and crun carry on regardless.
# The test runs in its own pid namespace, so "pid 1" is the test itself and
# the createContainer case attaches into the test's own mount namespace.
# Usage: stages_test.sh HOOK runc|crun
RUNTIME=${2:?usage: $0 HOOK runc|crun}
E2E_NEEDS=("$RUNTIME")
# shellcheck source=tests/e2e/lib.sh  # the path from the top of the tree
source "$(dirname "$0")/lib.sh"
e2e_enter "$@"

e2e_use_runtime

# new_container CASE HOOKS ARGS: e2e_new_container with ARGS (a JSON array)
# as the container's process.
new_container() {
  e2e_new_container "$1" "$2" ".process.args = $3"
}

# The mounts in the test's own mount namespace beneath DIR: mount point and
# the first mount option.
own_mounts_beneath() {
  awk -v d="$1/" 'index($5, d) == 1 { split($6, o, ","); print $5, o[1] }' /proc/self/mountinfo
}

e2e_make_bundle

# createContainer.
case=createContainer
dir=$W/$case
new_container "$case" "{\"createContainer\": [$(e2e_hook_line_hook "$dir")]}" '["/e2e-check"]'
e2e_run_container "$case"
if [[ $RUNTIME == runc ]]; then
  e2e_expect "$case" "runc exit status" 0 "$RC"
  e2e_expect "$case" "hook's line: success, for pid 1" \
    "mervane: injected $E2E_INJECTED_FILES files into container e2e-$case (pid 1, rootfs $dir/rootfs)" \
    "$(cat "$dir/hook.line")"
  e2e_expect "$case" "the copies are attached in the namespace of the runtime's pid 1" \
    "$dir/rootfs/usr/lib/libx.so ro
$dir/rootfs/usr/lib/libx.so.1 ro
$dir/rootfs/usr/lib/liby.so.2 ro
$dir/rootfs/usr/lib/sub ro
$dir/rootfs/usr/local/bin/nvidia-smi ro" "$(own_mounts_beneath "$dir")"
  e2e_expect "$case" "the container sees only empty mount points" "ls /usr/lib: libx.so libx.so.1 liby.so.2 os-release sub
/usr/lib/libx.so: 
/usr/lib/libx.so.1: 
/usr/lib/liby.so.2: 
/usr/lib/sub/inner.conf: cat: can't open '/usr/lib/sub/inner.conf': No such file or directory
/usr/lib/os-release: NAME=\"e2e busybox\"
/usr/lib/sub: directory
/usr/local/bin: directory
mounts:
nvidia-smi:
/e2e-check: line 13: /usr/local/bin/nvidia-smi: Permission denied
write /usr/lib/control: ok
/bin/busybox: ok" "$OUT"
  while read -r mnt _; do umount "$mnt"; done < <(own_mounts_beneath "$dir" | tac)
else
  e2e_expect "$case" "crun refuses to start the container" "refused" "$( ((RC != 0)) && echo refused || echo "exit status $RC")"
  e2e_expect "$case" "the container's process never ran" "" "$OUT"
  e2e_expect "$case" "hook's line" "mervane: hook state has no container pid" "$(cat "$dir/hook.line")"
fi

# startContainer, registered by its host path.
case=startContainer
dir=$W/$case
new_container "$case" "{\"startContainer\": [$(e2e_direct_hook)]}" '["/e2e-check"]'
e2e_run_container "$case"
e2e_expect "$case" "$RUNTIME refuses to start the container" "refused" "$( ((RC != 0)) && echo refused || echo "exit status $RC")"
e2e_expect "$case" "the container's process never ran" "" "$OUT"
if [[ $RUNTIME == runc ]]; then
  e2e_expect_contains "$case" "runc cannot find the hook" "$(e2e_runc_hook_error startContainer 0 exec)fork/exec $HOOK: no such file or directory" "$ERR"
else
  # (crun's exit code here varies with how the failed exec was reported)
  e2e_expect_contains "$case" "crun's error names the hook" "error executing hook \`$HOOK\` (exit code: " "$ERR"
fi

# startContainer with a copy of the hook at the same path inside the
# container: it runs, and cannot read the bundle (runc shows its line).
if [[ $RUNTIME == runc ]]; then
  case=startContainer-hook-inside
  dir=$W/$case
  new_container "$case" "{\"startContainer\": [$(e2e_direct_hook)]}" '["/e2e-check"]'
  mkdir -p "$dir/rootfs$(dirname "$HOOK")"
  cp "$HOOK" "$dir/rootfs$HOOK"
  e2e_run_container "$case"
  e2e_expect "$case" "runc refuses to start the container" "refused" "$( ((RC != 0)) && echo refused || echo "exit status $RC")"
  e2e_expect "$case" "the container's process never ran" "" "$OUT"
  e2e_expect_contains "$case" "runc's error holds the hook's line" \
    "mervane: read config.json: open $dir/config.json: no such file or directory" "$ERR"
fi

# poststart: the container's process is already running. It waits (with a
# hang guard) until the hook's last copy is attached where the hook put it,
# then reports what it sees.
case=poststart
dir=$W/$case
new_container "$case" "{\"poststart\": [$(e2e_save_state_hook "$dir"), $(e2e_hook_line_hook "$dir")]}" "$(jq -cn --arg r "$dir/rootfs" '["sh", "-c",
  "echo process running; i=0; while [ ! -s \($r)/usr/local/bin/nvidia-smi ] && [ $i -lt 3000 ]; do sleep 0.1; i=$((i+1)); done;
   echo \"ls /usr/lib: $(ls /usr/lib | tr \"\\n\" \" \")\"; echo \"\($r)/usr/lib/libx.so.1: $(cat \($r)/usr/lib/libx.so.1)\""]')"
e2e_run_container "$case"
e2e_expect "$case" "$RUNTIME exit status" 0 "$RC"
e2e_expect "$case" "hook's line" \
  "$(e2e_summary_for "$dir" "$dir/rootfs")" "$(cat "$dir/hook.line")"
e2e_expect "$case" "what the container sees" "process running
ls /usr/lib: os-release 
$dir/rootfs/usr/lib/libx.so.1: fake libx 1.0" "$OUT"
inside=${dir#/}/rootfs
# shellcheck disable=SC2001  # the pattern is anchored at each line's start, which ${//} cannot do
e2e_expect "$case" "root filesystem: the root filesystem path was made inside it" "$(sort <<EOT
d ./run
d ./run/e2e
d ./${inside%/rootfs}
d ./$inside
d ./$inside/usr
d ./$inside/usr/lib
$(sed "s|^\\(.\\) \\./|\\1 ./$inside/|" <<<"$E2E_MOUNT_POINTS")
EOT
)" "$(comm -13 "$dir/before" "$dir/after")"

# poststop: the container is gone and the state has no pid left.
case=poststop
dir=$W/$case
new_container "$case" "{\"poststop\": [$(e2e_save_state_hook "$dir"), $(e2e_hook_line_hook "$dir")]}" '["sh", "-c", "echo container ran"]'
e2e_run_container "$case"
e2e_expect "$case" "$RUNTIME exit status" 0 "$RC"
e2e_expect "$case" "the container ran" "container ran" "$OUT"
e2e_expect "$case" "state pid" 0 "$(jq -r '.pid // 0' "$dir/state.json")"
e2e_expect "$case" "hook's line" "mervane: hook state has no container pid" "$(cat "$dir/hook.line")"
