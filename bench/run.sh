#!/usr/bin/env bash
# The measurement: runs the hook, the floor program and two OCI runtimes side
# by side over bundles of several sizes and writes one line per timed run.
#
# Usage: bench/run.sh HOOK FLOOR NULLHOOK BENCHTIME OUT-DIR
# Environment (all optional): BENCH_SIZES (default "1 10 100 1000"),
# BENCH_RUNS (timed runs of hook and floor per size, default 31),
# BENCH_PEER_RUNS (timed runs of each runtime set-up per size, default 21),
# BENCH_PEERS (default "runc crun"; empty skips the runtimes).
#
# It re-runs itself as pid 1 of a new pid namespace inside a private mount
# namespace with a tmpfs over /run: the fake driver bundle at
# /run/nvidia-bundle, every root filesystem and the runtimes' state live
# there and vanish with it. The host's /run (and its /run/nvidia-bundle) is
# never touched. Only cgroups reach the host; they are made beneath a parent
# named after this run and removed at the end.
#
# Writes OUT-DIR/raw.tsv: "size config run wall_us cpu_us maxrss_kib" per timed run,
# and OUT-DIR/meta.txt: load, versions, binary sizes.
set -Eeuo pipefail
export LC_ALL=C
trap 'echo "bench: stopped at line $LINENO: $BASH_COMMAND" >&2' ERR
# shellcheck source=scripts/lib/sandbox.sh  # the path from the top of the tree
source "$(dirname "$0")/../scripts/lib/sandbox.sh"

HOOK=$(realpath -e "${1:?usage: $0 HOOK FLOOR NULLHOOK BENCHTIME OUT-DIR}")
FLOOR=$(realpath -e "${2:?}")
NULLHOOK=$(realpath -e "${3:?}")
TIMEIT=$(realpath -e "${4:?}")
OUT=$(realpath -m "${5:?}")
SIZES=${BENCH_SIZES:-1 10 100 1000}
RUNS=${BENCH_RUNS:-31}
PEER_RUNS=${BENCH_PEER_RUNS:-21}
PEERS=${BENCH_PEERS-runc crun}

if [[ -z ${BENCH_INSIDE:-} ]]; then
  ((EUID == 0)) || { echo "bench: needs root (mounts, namespaces, containers)" >&2; exit 1; }
  # The source, before anything is written to OUT (in the tree, results
  # about to be replaced would mark it modified).
  BENCH_SOURCE=$(git -C "$(dirname "$0")/.." describe --always --dirty 2>/dev/null || echo unknown)
  mkdir -p "$OUT"
  export BENCH_INSIDE=1 BENCH_TAG="mervane-bench-$$" BENCH_SOURCE
  sandbox_exec "$0" "$HOOK" "$FLOOR" "$NULLHOOK" "$TIMEIT" "$OUT"
fi

sandbox_init
W=/run/bench
mkdir -p "$W"

cleanup() { sandbox_remove_cgroups "$BENCH_TAG" || true; }
trap cleanup EXIT

if [[ $PEERS == *crun* ]]; then sandbox_hide_cgroup2; fi

# shellcheck source=bench/lib.sh  # the path from the top of the tree
source "$(dirname "$0")/lib.sh"

# The runtime configuration: the runtime's default, running /bin/true. Its
# open-file limit of 1024 is raised to this process's hard limit: crun 1.8.1
# holds descriptors for every mount it makes and runs out of them at 1000
# mounts. Every set-up gets the same limit.
(cd "$W" && { runc spec 2>/dev/null || crun spec; })
nofile=$(ulimit -Hn)
[[ $nofile != unlimited ]] || nofile=1048576
jq --argjson nofile "$nofile" '
  .process.terminal = false | .process.args = ["/bin/true"] | .root.readonly = false
  | .root.path = "rootfs" | .hostname = "bench"
  | .process.rlimits = [.process.rlimits[] | select(.type != "RLIMIT_NOFILE")]
      + [{type: "RLIMIT_NOFILE", hard: $nofile, soft: $nofile}]' "$W/config.json" >"$W/base.json"

RAW=$OUT/raw.tsv
echo -e "size\tconfig\trun\twall_us\tcpu_us\tmaxrss_kib" >"$RAW"

# timed SIZE CONFIG RUN WANT-BINDS [benchtime args]: one timed run, recorded.
timed() {
  local size=$1 cfg=$2 run=$3
  shift 3
  local wall cpu rss status
  read -r wall cpu rss status < <("$TIMEIT" "$@")
  if ((status != 0)); then
    echo "bench: $cfg at size $size failed with status $status:" >&2
    cat "$W/err" >&2
    exit 1
  fi
  echo -e "$size\t$cfg\t$run\t$wall\t$cpu\t$rss" >>"$RAW"
}

# hook or floor against a fresh target: a process in its own mount namespace
# and a fresh root filesystem, both made before the clock starts. The mounts
# that appear in the target's namespace are counted after the run.
T=$W/target
mkdir -p "$T"
target_run() {
  local size=$1 prog=$2 run=$3 binds=$4 pid before after
  bench_make_rootfs "$T/rootfs"
  bench_start_target
  pid=$TARGET_PID
  bench_target_state "$T" "$pid"
  before=$(wc -l <"/proc/$pid/mountinfo")
  if [[ $prog == hook ]]; then
    timed "$size" hook "$run" -i "$T/state.json" -e "$W/err" -- "$HOOK"
    want="mervane: injected $binds files into container bench (pid $pid, rootfs $T/rootfs)"
  else
    timed "$size" floor "$run" -e "$W/err" -- "$FLOOR" "$pid" "$T/rootfs"
    want="floor: injected $binds files"
  fi
  after=$(wc -l <"/proc/$pid/mountinfo")
  [[ $(cat "$W/err") == "$want" ]] || { echo "bench: $prog said: $(cat "$W/err")" >&2; exit 1; }
  ((after - before == binds)) || {
    echo "bench: $prog added $((after - before)) mounts, want $binds" >&2
    exit 1
  }
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

# A runtime run: CONFIG is RUNTIME-bare (no mounts, no hook), RUNTIME-native
# (the plan as read-only bind mounts in config.json), RUNTIME-hook (the hook
# at createRuntime) or RUNTIME-nullhook (a hook that does nothing, at
# createRuntime). Each run has a fresh root filesystem and container id.
peer_run() {
  local size=$1 cfg=$2 run=$3 runtime=${2%%-*} dir=$W/ctr/$2
  bench_make_rootfs "$dir/rootfs"
  local id=$cfg-$size-$run
  timed "$size" "$cfg" "$run" -e "$W/err" -- "$(command -v "$runtime")" --root "/run/$runtime" \
    run -b "$dir" "$id"
  [[ ! -s $W/err ]] || { echo "bench: $cfg wrote: $(cat "$W/err")" >&2; exit 1; }
}

# The configurations of one size: the runtime set-ups get their config.json.
configs_for() {
  local runtime cfg hook
  CONFIGS=(hook floor)
  [[ -n $PEERS ]] || return 0
  bench_plan | jq -R 'split("\t") | {destination: .[1], type: "bind", source: .[0], options: ["rbind", "ro"]}' |
    jq -s . >"$W/mounts.json"
  for runtime in $PEERS; do
    for cfg in bare native nullhook hook; do
      CONFIGS+=("$runtime-$cfg")
      mkdir -p "$W/ctr/$runtime-$cfg"
      hook=$HOOK
      [[ $cfg == nullhook ]] && hook=$NULLHOOK
      jq --slurpfile m "$W/mounts.json" --arg cfg "$cfg" --arg h "$hook" \
        --arg cg "/$BENCH_TAG/$runtime-$cfg" '
        .linux.cgroupsPath = $cg
        | if $cfg == "native" then .mounts += $m[0] else . end
        | if ($cfg | endswith("hook")) then .hooks = {createRuntime: [{path: $h}]} else . end' \
        "$W/base.json" >"$W/ctr/$runtime-$cfg/config.json"
    done
  done
}

{
  echo "load_start=$(cut -d' ' -f1-3 /proc/loadavg)"
  echo "source=$BENCH_SOURCE"
  echo "kernel=$(uname -r)"
  echo "cpus=$(nproc)"
  echo "cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
  for runtime in $PEERS; do echo "$runtime=$("$runtime" --version | head -1)"; done
  echo "runs=$RUNS"
  echo "peer_runs=$PEER_RUNS"
  echo "sizes=$SIZES"
} >"$OUT/meta.txt"

for size in $SIZES; do
  bench_make_bundle "$size"
  binds=$((size + 1))
  configs_for
  echo "size $size: ${#CONFIGS[@]} set-ups, load $(cut -d' ' -f1 /proc/loadavg)" >&2
  max=$((RUNS > PEER_RUNS ? RUNS : PEER_RUNS))
  for ((run = 0; run < max; run++)); do
    # Rotate the order each round so that no set-up always follows another.
    n=${#CONFIGS[@]}
    for ((i = 0; i < n; i++)); do
      cfg=${CONFIGS[(i + run) % n]}
      if [[ $cfg == hook || $cfg == floor ]]; then
        if ((run < RUNS)); then target_run "$size" "$cfg" "$run" "$binds"; fi
      elif ((run < PEER_RUNS)); then
        peer_run "$size" "$cfg" "$run"
      fi
    done
  done
done

echo "load_end=$(cut -d' ' -f1-3 /proc/loadavg)" >>"$OUT/meta.txt"
