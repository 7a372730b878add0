#!/usr/bin/env bash
# The hook's fixed start-up, part by part: each program runs with an empty
# standard input, so the hook confines itself, reads nothing and fails at
# once with its line; a tiny static-pie program that returns from main is
# the yardstick of the process itself (fork, exec, exit, reaping).
#
# Usage: bench/startup.sh BENCHTIME ROUNDS PROGRAM...
# The programs run in turn, once each per round, in an order that rotates
# every round, under BENCHTIME (bench/benchtime.c); printed per program: the
# medians of wall and CPU time (µs), the median over the rounds of its
# CPU time less the first program's in the same round, and its page faults
# (perf stat, software event; "-" without perf).
set -Eeuo pipefail
export LC_ALL=C
BENCHTIME=$(realpath -e "${1:?usage: $0 BENCHTIME ROUNDS PROGRAM...}")
ROUNDS=${2:?usage: $0 BENCHTIME ROUNDS PROGRAM...}
shift 2
(($# > 0)) || { echo "usage: $0 BENCHTIME ROUNDS PROGRAM..." >&2; exit 2; }
progs=("$@")
raw=$(mktemp)
trap 'rm -f "$raw"' EXIT

for ((r = 0; r < ROUNDS; r++)); do
  for ((k = 0; k < ${#progs[@]}; k++)); do
    i=$(((k + r) % ${#progs[@]}))
    read -r wall cpu _ _ < <("$BENCHTIME" -i /dev/null -e /dev/null -- "${progs[i]}")
    printf '%d\t%d\t%d\t%d\n' "$r" "$i" "$wall" "$cpu" >>"$raw"
  done
done

faults() {
  if command -v perf >/dev/null; then
    perf stat -x, -o /dev/stdout -r 20 -e page-faults "$1" </dev/null 2>/dev/null | awk -F, '/page-faults/ {print $1; exit}'
  else
    echo -
  fi
}

echo "rounds: $ROUNDS; load average: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) CPUs"
printf '%-40s %9s %9s %14s %7s\n' program 'wall µs' 'CPU µs' 'CPU − first' faults
for ((i = 0; i < ${#progs[@]}; i++)); do
  read -r wall cpu diff < <(awk -F'\t' -v i="$i" '
    function median(a, n,    j, k, t) {
      for (j = 1; j <= n; j++) for (k = j + 1; k <= n; k++) if (a[k] < a[j]) { t = a[j]; a[j] = a[k]; a[k] = t }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    $2 == 0 { first[$1] = $4 }
    $2 == i { w[++n] = $3; c[n] = $4; round[n] = $1 }
    END {
      for (j = 1; j <= n; j++) d[j] = c[j] - first[round[j]]
      printf "%d %d %d\n", median(w, n), median(c, n), median(d, n)
    }' "$raw")
  printf '%-40s %9d %9d %14d %7s\n' "${progs[i]}" "$wall" "$cpu" "$diff" "$(faults "${progs[i]}")"
done
