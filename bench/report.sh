#!/usr/bin/env bash
# Turns the raw figures of bench/run.sh into the results table and the plot.
#
# Usage: bench/report.sh RESULTS-DIR HOOK FLOOR PLOT-DATA
# Reads RESULTS-DIR/raw.tsv and RESULTS-DIR/meta.txt; writes
# RESULTS-DIR/results.md and RESULTS-DIR/bench.svg (PLOT-DATA is the scratch
# file handed to gnuplot). Every figure is a median over the timed runs.
set -Eeuo pipefail
export LC_ALL=C
DIR=${1:?usage: $0 RESULTS-DIR HOOK FLOOR PLOT-DATA}
HOOK=${2:?}
FLOOR=${3:?}
DAT=${4:?}
HERE=$(dirname "$0")

stripped_size_of() {
  local tmp
  tmp=$(mktemp)
  strip -o "$tmp" "$1"
  stat -c %s "$tmp"
  rm -f "$tmp"
}
meta() { sed -n "s/^$1=//p" "$DIR/meta.txt"; }

# One awk pass over raw.tsv (size config run wall_us cpu_us maxrss_kib):
# medians per size and set-up, the paired ratio (the median over the rounds of
# hook/floor, the two runs of a round made back to back), the tables and the
# plot data. "-" where a set-up was not measured.
tables=$(tail -n +2 "$DIR/raw.tsv" | sort -t$'\t' -k1,1n -k2,2 -k3,3n | awk -F'\t' -v dat="$DAT" '
function sortn(a, n,    i, j, t) {
  for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
}
function medianOf(a, n) { sortn(a, n); return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }
# median of column col (4 wall, 5 cpu, 6 rss) for size n and set-up c; -1 if none
function med(n, c, col,    k, i, a) {
  k = n SUBSEP c
  if (!(k in cnt)) return -1
  for (i = 1; i <= cnt[k]; i++) a[i] = v[k, i, col]
  return medianOf(a, cnt[k])
}
function paired(n, col,    r, m, a) {
  m = 0
  for (r = 0; (n SUBSEP "hook" SUBSEP r SUBSEP col) in run; r++) {
    if ((n SUBSEP "floor" SUBSEP r SUBSEP col) in run) a[++m] = run[n, "hook", r, col] / run[n, "floor", r, col]
  }
  return m ? sprintf("%.2f", medianOf(a, m)) : "-"
}
function ms(us) { return us < 0 ? "-" : sprintf("%.2f", us / 1000) }
function ms1(us) { return us < 0 ? "-" : sprintf("%.1f", us / 1000) }
function ratio(a, b) { return (a < 0 || b <= 0) ? "-" : sprintf("%.2f", a / b) }
function mib(k) { return k < 0 ? "-" : sprintf("%.2f", k / 1024) }
{
  k = $1 SUBSEP $2
  i = ++cnt[k]
  for (col = 4; col <= 6; col++) { v[k, i, col] = $col; run[$1, $2, $3, col] = $col }
  if (!($1 in seen)) { seen[$1] = 1; sizes[++ns] = $1 }
}
END {
  print "### Hook against the floor: whole runs"
  print ""
  print "| library entries | binds | hook ms | floor ms | **hook/floor** | paired | hook CPU ms | floor CPU ms | **hook/floor CPU** | paired |"
  print "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  for (s = 1; s <= ns; s++) {
    n = sizes[s]
    h = med(n, "hook", 4); f = med(n, "floor", 4); hc = med(n, "hook", 5); fc = med(n, "floor", 5)
    printf "| %d | %d | %s | %s | **%s** | %s | %s | %s | **%s** | %s |\n", n, n + 1, ms(h), ms(f), ratio(h, f), paired(n, 4), ms(hc), ms(fc), ratio(hc, fc), paired(n, 5)
  }
  print ""
  print "### Hook against the floor: per bind and memory"
  print ""
  print "| library entries | hook µs/bind | floor µs/bind | hook µs/extra bind | floor µs/extra bind | hook CPU µs/extra bind | floor CPU µs/extra bind | hook peak RSS MiB | floor peak RSS MiB |"
  print "|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  for (s = 1; s <= ns; s++) {
    n = sizes[s]; b = n + 1
    h = med(n, "hook", 4); f = med(n, "floor", 4)
    x1 = x2 = x3 = x4 = "-"
    if (s > 1) {
      p = sizes[s - 1]; d = n - p
      x1 = sprintf("%.1f", (h - med(p, "hook", 4)) / d)
      x2 = sprintf("%.1f", (f - med(p, "floor", 4)) / d)
      x3 = sprintf("%.1f", (med(n, "hook", 5) - med(p, "hook", 5)) / d)
      x4 = sprintf("%.1f", (med(n, "floor", 5) - med(p, "floor", 5)) / d)
    }
    printf "| %d | %.1f | %.1f | %s | %s | %s | %s | %s | %s |\n", n, h / b, f / b, x1, x2, x3, x4, mib(med(n, "hook", 6)), mib(med(n, "floor", 6))
  }
  print ""
  print "### Targets"
  print ""
  print "| target | figure | met |"
  print "|---|---|---|"
  for (s = 1; s <= ns; s++) {
    n = sizes[s]
    if (n != 1 && n != 100 && n != 1000) continue
    w = ratio(med(n, "hook", 4), med(n, "floor", 4)); c = ratio(med(n, "hook", 5), med(n, "floor", 5))
    printf "| hook/floor ≤ 1.1 at %d entries (%d binds) | %s wall, %s CPU | %s |\n", n, n + 1, w, c, (w + 0 <= 1.1 && c + 0 <= 1.1) ? "yes" : "no"
    if (n == 1000) {
      r = med(n, "hook", 6) / 1024
      printf "| peak RSS ≤ 1.5 MiB at %d entries | %.2f MiB | %s |\n", n, r, r <= 1.5 ? "yes" : "no"
    }
  }
  # Memory growth per extra bind between the sizes from 10 up; at most
  # linear when no step grows by more than 1 KiB per bind (a bind holds two
  # paths and a listed name).
  gl = ""; gmax = 0
  for (s = 2; s < ns; s++) {
    a = sizes[s]; z = sizes[s + 1]
    if (a < 10) continue
    g = (med(z, "hook", 6) - med(a, "hook", 6)) * 1024 / (z - a)
    gl = gl (gl == "" ? "" : ", ") sprintf("%.0f B/bind (%d → %d)", g, a, z)
    if (g > gmax) gmax = g
  }
  if (gl != "") printf "| memory grows at most linearly in the plan | %s | %s |\n", gl, gmax <= 1024 ? "yes" : "no"
  for (s = 2; s + 1 < ns; s++) {
    a = sizes[s]; m = sizes[s + 1]; z = sizes[s + 2]
    if (a < 10) continue
    x1 = (med(m, "hook", 5) - med(a, "hook", 5)) / (m - a)
    x2 = (med(z, "hook", 5) - med(m, "hook", 5)) / (z - m)
    printf "| cost per bind flat from %d to %d entries | CPU µs/extra bind %.1f (%d → %d), %.1f (%d → %d): ratio %.2f | %s |\n", a, z, x1, a, m, x2, m, z, x2 / x1, (x2 / x1 <= 1.25) ? "yes" : "no"
  }
  print ""
  print "### Container start: runtime-native bind mounts against the hook"
  print ""
  print "| library entries | binds | runtime | bare ms | native ms | null hook ms | hook ms | **hook/native** | native µs/bind | hook µs/bind |"
  print "|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|"
  split("runc crun", rts, " ")
  for (s = 1; s <= ns; s++) {
    n = sizes[s]; b = n + 1
    for (t = 1; t <= 2; t++) {
      rt = rts[t]
      bare = med(n, rt "-bare", 4); nat = med(n, rt "-native", 4); nul = med(n, rt "-nullhook", 4); hk = med(n, rt "-hook", 4)
      if (nat < 0) continue
      # Below 100 binds the difference of two container starts is smaller
      # than their run-to-run spread: no figure per bind is given there.
      nb = b < 100 ? "n/a" : sprintf("%.1f", (nat - bare) / b)
      hb = b < 100 ? "n/a" : sprintf("%.1f", (hk - nul) / b)
      printf "| %d | %d | %s | %s | %s | %s | %s | **%s** | %s | %s |\n", n, b, rt, ms1(bare), ms1(nat), ms1(nul), ms1(hk), ratio(hk, nat), nb, hb
    }
  }
  # Plot data: size binds, then whole-run wall times in ms (hook floor
  # runc-native crun-native runc-hook crun-hook), then µs per bind: hook and
  # floor over their binds, the runtimes from 100 binds up (native less bare,
  # hook less null hook, over the binds; NaN below).
  print "# size binds | ms: hook floor runc_native crun_native runc_hook crun_hook | us/bind: same order" > dat
  split("runc-native crun-native runc-hook crun-hook", pc, " ")
  for (s = 1; s <= ns; s++) {
    n = sizes[s]; b = n + 1
    tot = n " " b " " med(n, "hook", 4) / 1000 " " med(n, "floor", 4) / 1000
    per = med(n, "hook", 4) / b " " med(n, "floor", 4) / b
    for (c = 1; c <= 4; c++) {
      rt = pc[c]; sub(/-.*/, "", rt)
      x = med(n, pc[c], 4)
      base = med(n, rt (pc[c] ~ /hook/ ? "-nullhook" : "-bare"), 4)
      tot = tot " " (x < 0 ? "NaN" : x / 1000)
      per = per " " (x < 0 || base < 0 || b < 100 ? "NaN" : (x - base) / b)
    }
    print tot " " per > dat
  }
}')

hook_size=$(stat -c %s "$HOOK")
hook_stripped=$(stripped_size_of "$HOOK")
floor_size=$(stat -c %s "$FLOOR")
floor_stripped=$(stripped_size_of "$FLOOR")

gnuplot -e "dat='$DAT'; out='$DIR/bench.svg'" "$HERE/plot.gp"

cat >"$DIR/results.md" <<EOF
# mervane benchmark results

Written by \`scripts/bench.sh\` on $(date -u '+%Y-%m-%d %H:%M') UTC from source $(meta source). Machine: $(meta cpus) CPUs ($(meta cpu)),
kernel $(meta kernel); $(meta runc); $(meta crun).
**Load average** (1, 5, 15 min) at the start: $(meta load_start); at the end: $(meta load_end).
Timed runs per size: $(meta runs) for hook and floor, $(meta peer_runs) for each runtime set-up.
All set-ups of one size ran interleaved, round by round, in a rotating order, so they shared the
machine's load; the ratios are the figures to read, the absolute times move with the load.

Every figure is a median. A run is one whole process, timed from fork to the return of \`wait4\`:
exec, start-up, the work, exit. CPU is the user plus system time that \`wait4\` reports: what the
process ran, without the time it waited for a CPU. "binds" counts the library entries and
\`nvidia-smi\`. µs/bind is a whole run over its binds, start-up included; µs/extra bind is the
slope from the size in the row above (start-up cancels out). "paired" is the median over the
rounds of hook/floor, the two runs of a round made back to back. Peak RSS is \`ru_maxrss\`.

Binary sizes (static-pie, x86-64): hook $hook_size bytes as built (with debug information),
$hook_stripped stripped; floor $floor_size bytes, $floor_stripped stripped.

$tables

For the runtimes, every figure is the wall time of one \`RUNTIME run\` of a busybox container running
\`/bin/true\`. "bare" has neither mounts nor hook; "native" declares every bind of the plan as
\`{"type": "bind", "options": ["rbind", "ro"]}\` in \`config.json\`; "hook" registers mervane at
\`createRuntime\` with the same bundle; "null hook" registers a static program that only reads its
stdin, so null hook less bare is what the runtime spends on running any hook. Native µs/bind is
(native − bare) over the binds; hook µs/bind is (hook − null hook) over the binds; below 100 binds
these differences are smaller than the spread of a container start and are not given.

![total time and time per bind against the number of library entries](bench.svg)

Raw figures: [raw.tsv](raw.tsv). How they are made: [bench/README.md](../README.md).
EOF
echo "wrote $DIR/results.md and $DIR/bench.svg"
