#!/usr/bin/env bash
# Sets up what one benchmark run of size N has (the fake driver bundle, a
# fresh target with its root filesystem, the state) and runs COMMAND there
# once, for a profiler to look at the hook or the floor.
#
# Usage: bench/profile.sh N COMMAND
# COMMAND is run by bash with PID (the target), ROOTFS and STATE (the state
# file for the hook's stdin) set. Examples, from the repository root:
#   bench/profile.sh 1000 'strace -c build-bench/cmd/mervane <$STATE'
#   bench/profile.sh 1000 'strace -c build-bench/bench/floor $PID $ROOTFS'
#   bench/profile.sh 1 'perf record -e page-faults -c 1 -d -o /tmp/pf.data build-bench/cmd/mervane <$STATE'
# Like bench/run.sh it runs in a private mount and pid namespace of its own
# with a tmpfs over /run; the host's /run is never touched.
set -Eeuo pipefail
export LC_ALL=C
N=${1:?usage: $0 N COMMAND}
COMMAND=${2:?usage: $0 N COMMAND}
# shellcheck source=scripts/lib/sandbox.sh  # the path from the top of the tree
source "$(dirname "$0")/../scripts/lib/sandbox.sh"

if [[ -z ${BENCH_INSIDE:-} ]]; then
  ((EUID == 0)) || { echo "profile: needs root (mounts, namespaces)" >&2; exit 1; }
  export BENCH_INSIDE=1
  sandbox_exec "$0" "$@"
fi

sandbox_init
W=/run/bench
mkdir -p "$W/target"
# shellcheck source=bench/lib.sh  # the path from the top of the tree
source "$(dirname "$0")/lib.sh"

bench_make_bundle "$N"
bench_make_rootfs "$W/target/rootfs"
bench_start_target
bench_target_state "$W/target" "$TARGET_PID"
PID=$TARGET_PID ROOTFS=$W/target/rootfs STATE=$W/target/state.json bash -c "$COMMAND"
