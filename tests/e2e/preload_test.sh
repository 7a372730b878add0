#!/usr/bin/env bash
# The image cannot reach the hook through the dynamic loader. runc starts a
# busybox container whose image sets LD_PRELOAD and LD_LIBRARY_PATH in its
# environment, whose root filesystem has /etc/ld.so.preload and a C library
# of its own (each a library whose constructor leaves a mark), and whose
# hook entry carries the same variables (as a runtime that passed the
# image's environment on would give them): the hook's run is the usual one,
# and no mark appears. The library leaves its mark in a program that loads
# it, shown first, so the test cannot pass on a library that never runs.
# Usage: preload_test.sh HOOK
E2E_NEEDS=(runc gcc)
# shellcheck source=tests/e2e/lib.sh  # the path from the top of the tree
source "$(dirname "$0")/lib.sh"
e2e_enter "$@"

RUNTIME=runc
e2e_use_runtime
e2e_make_bundle
case=preload
dir=$W/$case
mark=$W/marks
mkdir -p "$dir" "$mark"

# The hostile library: its constructor records which program loaded it.
cat >"$W/evil.c" <<EOF
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
__attribute__((constructor)) static void mark(void) {
  char name[64];
  snprintf(name, sizeof name, "$mark/loaded-by-%d", (int)getpid());
  int fd = open(name, O_WRONLY | O_CREAT, 0644);
  if (fd >= 0) close(fd);
}
EOF
gcc -shared -fPIC -o "$W/evil.so" "$W/evil.c"
LD_PRELOAD=$W/evil.so /bin/true
e2e_expect "$case" "the library leaves its mark in a program that loads it" 1 \
  "$(find "$mark" -type f | wc -l)"
rm -f "$mark"/*

e2e_make_rootfs "$dir/rootfs"
mkdir -p "$dir/rootfs/evil" "$dir/rootfs/lib/x86_64-linux-gnu" "$dir/rootfs/lib/aarch64-linux-gnu"
cp "$W/evil.so" "$dir/rootfs/evil/libevil.so"
cp "$W/evil.so" "$dir/rootfs/lib/x86_64-linux-gnu/libc.so.6"
cp "$W/evil.so" "$dir/rootfs/lib/aarch64-linux-gnu/libc.so.6"
echo /evil/libevil.so >"$dir/rootfs/etc/ld.so.preload"
(cd "$dir" && runc spec)
env_json=$(jq -cn --arg w "$W" --arg r "$dir/rootfs" \
  '["LD_PRELOAD=\($w)/evil.so:/evil/libevil.so", "LD_LIBRARY_PATH=/evil:\($r)/evil:\($r)/lib/x86_64-linux-gnu", "PATH=/bin"]')
# The hook through static busybox (which loads nothing), keeping its line.
entry=$(jq -cn --arg h "$HOOK" --arg d "$dir" --argjson env "$env_json" \
  '{path: "/bin/busybox", args: ["sh", "-c", "\($h) 2>\($d)/hook.line; rc=$?; cat \($d)/hook.line >&2; exit $rc"], env: $env}')
jq --arg cg "/$E2E_TAG/$case" --argjson hook "$entry" --argjson env "$env_json" '
  .process.terminal = false | .process.args = ["/e2e-check"] | .process.env = $env
  | .root.readonly = false | .hostname = "e2e" | .linux.cgroupsPath = $cg
  | .hooks = {createRuntime: [$hook]}' "$dir/config.json" >"$dir/config.json.new"
mv "$dir/config.json.new" "$dir/config.json"
E2E_CLEANUP+=("${R[*]} delete --force e2e-$case")

"${R[@]}" run -b "$dir" "e2e-$case" >"$dir/out" 2>"$dir/err" && RC=0 || RC=$?
e2e_expect "$case" "runc exit status" 0 "$RC"
e2e_expect "$case" "runc stderr" "" "$(cat "$dir/err")"
e2e_expect "$case" "hook's line" "mervane: injected $E2E_INJECTED_FILES files into container e2e-$case" \
  "$(sed 's/ (pid.*//' "$dir/hook.line")"
e2e_expect "$case" "what the container sees" "$E2E_INJECTED_VIEW" "$(cat "$dir/out")"
e2e_expect "$case" "no mark of the image's libraries" "" "$(ls "$mark")"
e2e_expect "$case" "no container left in runc" "" "$("${R[@]}" list -q)"
e2e_report
