#!/usr/bin/env bash
# Builds of the hook, and floor programs, side by side at one size: each
# round runs every program once, in an order that rotates every round,
# against a fresh target (a process in its own private mount namespace, a
# fresh root filesystem), timed by bench/benchtime. Prints for each program
# the medians of CPU and wall time, and the median over the rounds of its
# CPU time over the first program's, and less it, in the same round.
#
# Usage: bench/pair.sh BENCHTIME N ROUNDS KIND:PROGRAM...
# KIND is hook (the state on stdin) or floor (PID and root filesystem as
# arguments, as bench/floor.c takes them). Like bench/run.sh it runs in a
# private mount and pid namespace of its own with a tmpfs over /run, with
# the fake driver bundle of N library entries; the host's /run is never
# touched. Every run's line must say that it injected N + 1 files.
set -Eeuo pipefail
export LC_ALL=C
usage="usage: $0 BENCHTIME N ROUNDS KIND:PROGRAM..."
# shellcheck source=scripts/lib/sandbox.sh  # the path from the top of the tree
source "$(dirname "$0")/../scripts/lib/sandbox.sh"

if [[ -z ${BENCH_INSIDE:-} ]]; then
  ((EUID == 0)) || { echo "pair: needs root (mounts, namespaces)" >&2; exit 1; }
  (($# >= 4)) || { echo "$usage" >&2; exit 2; }
  args=("$(realpath -e "$1")" "$2" "$3")
  shift 3
  for p in "$@"; do
    [[ $p == hook:* || $p == floor:* ]] || { echo "$usage" >&2; exit 2; }
    args+=("${p%%:*}:$(realpath -e "${p#*:}")")
  done
  export BENCH_INSIDE=1
  sandbox_exec "$0" "${args[@]}"
fi

BENCHTIME=$1 N=$2 ROUNDS=$3
shift 3
progs=("$@")
sandbox_init
W=/run/bench
T=$W/target
mkdir -p "$T"
# shellcheck source=bench/lib.sh  # the path from the top of the tree
source "$(dirname "$0")/lib.sh"
bench_make_bundle "$N"
raw=$W/pair.tsv
: >"$raw"

for ((r = 0; r < ROUNDS; r++)); do
  for ((k = 0; k < ${#progs[@]}; k++)); do
    i=$(((k + r) % ${#progs[@]}))
    kind=${progs[i]%%:*} prog=${progs[i]#*:}
    bench_make_rootfs "$T/rootfs"
    bench_start_target
    pid=$TARGET_PID
    bench_target_state "$T" "$pid"
    if [[ $kind == hook ]]; then
      read -r wall cpu _ status < <("$BENCHTIME" -i "$T/state.json" -e "$W/err" -- "$prog")
    else
      read -r wall cpu _ status < <("$BENCHTIME" -e "$W/err" -- "$prog" "$pid" "$T/rootfs")
    fi
    if ((status != 0)) || ! grep -q "injected $((N + 1)) files" "$W/err"; then
      echo "pair: $prog: status $status: $(cat "$W/err")" >&2
      exit 1
    fi
    printf '%d\t%d\t%d\t%d\n' "$r" "$i" "$wall" "$cpu" >>"$raw"
    kill "$pid"
    wait "$pid" 2>/dev/null || true
  done
done

echo "N=$N; rounds: $ROUNDS; load average: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) CPUs"
printf '%-44s %9s %9s %9s %12s\n' program 'CPU µs' 'wall µs' 'CPU/first' 'CPU − first'
for ((i = 0; i < ${#progs[@]}; i++)); do
  awk -F'\t' -v i="$i" -v name="${progs[i]}" '
    function median(a, n,    j, k, t) {
      for (j = 1; j <= n; j++) for (k = j + 1; k <= n; k++) if (a[k] < a[j]) { t = a[j]; a[j] = a[k]; a[k] = t }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    $2 == 0 { first[$1] = $4 }
    $2 == i { cpu[$1] = $4; wall[$1] = $3 }
    END {
      n = 0
      for (r in cpu) { n++; c[n] = cpu[r]; w[n] = wall[r]; q[n] = cpu[r] / first[r]; d[n] = cpu[r] - first[r] }
      printf "%-44s %9d %9d %9.3f %12d\n", name, median(c, n), median(w, n), median(q, n), median(d, n)
    }' "$raw"
done
