#!/usr/bin/env bash
# runc or crun starts a busybox container in a user namespace of its own:
# config.json maps the container's ids 0-65535 to an unused host range, and
# the root filesystem is owned by that range. The hook runs as the host's
# root; the directories it creates (/usr/local and /usr/local/bin: the image
# has no /usr/local) must belong to the container's root, so that it can
# create files there; the injected files show as owned by 65534 (the host's
# root is not mapped) and stay read-only.
# Usage: userns_test.sh HOOK runc|crun
RUNTIME=${2:?usage: $0 HOOK runc|crun}
E2E_NEEDS=("$RUNTIME")
# shellcheck source=tests/e2e/lib.sh  # the path from the top of the tree
source "$(dirname "$0")/lib.sh"
e2e_enter "$@"

e2e_use_runtime

# A host range that nothing else uses, one per test run.
HOST_BASE=$((1000000 + (${E2E_TAG##*-} % 1000) * 65536))

e2e_make_bundle
case=userns
dir=$W/$case
mkdir -p "$dir"
e2e_make_rootfs "$dir/rootfs"
ln -s busybox "$dir/rootfs/bin/stat"
chown -R -h "$HOST_BASE:$HOST_BASE" "$dir/rootfs"
(cd "$dir" && "$RUNTIME" spec)
# The container's command: the usual view, then what the container's root
# sees of the owners and may do in the directories the hook made.
# shellcheck disable=SC2016  # expanded by the container's shell
script='/e2e-check
echo "owners: $(stat -c "%u:%g %n" /usr /usr/local /usr/local/bin /usr/lib/libx.so /usr/local/bin/nvidia-smi | tr "\n" " ")"
touch /usr/local/bin/mytool && echo "touch /usr/local/bin/mytool: ok"
mkdir /usr/local/share && echo "mkdir /usr/local/share: ok"'
jq --arg cg "/$E2E_TAG/$case" --argjson hook "$(e2e_hook_line_hook "$dir")" \
  --argjson base "$HOST_BASE" --arg script "$script" '
  .process.terminal = false | .process.args = ["/bin/sh", "-c", $script]
  | .root.readonly = false | .hostname = "e2e" | .linux.cgroupsPath = $cg
  | .hooks = {createRuntime: [$hook]}
  | .linux.namespaces += [{type: "user"}]
  | .linux.uidMappings = [{containerID: 0, hostID: $base, size: 65536}]
  | .linux.gidMappings = [{containerID: 0, hostID: $base, size: 65536}]
  # The host cgroup hierarchy cannot be mounted from a new user namespace.
  | .mounts |= map(select(.type != "cgroup"))' \
  "$dir/config.json" >"$dir/config.json.new"
mv "$dir/config.json.new" "$dir/config.json"
E2E_CLEANUP+=("${R[*]} delete --force e2e-$case")

"${R[@]}" run -b "$dir" "e2e-$case" >"$dir/out" 2>"$dir/err" && RC=0 || RC=$?
e2e_expect "$case" "$RUNTIME exit status" 0 "$RC"
e2e_expect "$case" "$RUNTIME stderr" "" "$(cat "$dir/err")"
e2e_expect "$case" "hook's line" "mervane: injected $E2E_INJECTED_FILES files into container e2e-$case" \
  "$(sed 's/ (pid.*//' "$dir/hook.line")"
e2e_expect "$case" "what the container sees" "$E2E_INJECTED_VIEW
owners: 0:0 /usr 0:0 /usr/local 0:0 /usr/local/bin 65534:65534 /usr/lib/libx.so 65534:65534 /usr/local/bin/nvidia-smi 
touch /usr/local/bin/mytool: ok
mkdir /usr/local/share: ok" "$(cat "$dir/out")"
# On the host: the directories the hook made belong to the container's root,
# and the empty file it made as a mount point stays the hook's.
e2e_expect "$case" "owners on the host" "$HOST_BASE:$HOST_BASE ./usr/local
$HOST_BASE:$HOST_BASE ./usr/local/bin
0:0 ./usr/local/bin/nvidia-smi" \
  "$(cd "$dir/rootfs" && stat -c '%u:%g %n' ./usr/local ./usr/local/bin ./usr/local/bin/nvidia-smi)"
e2e_expect "$case" "no container left in $RUNTIME" "" "$("${R[@]}" list -q)"
