#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 16 or newer with its libc++, ASan and UBSan) in
# BUILD-DIR and runs each for SECONDS on its committed corpus in
# fuzz/corpus/<target>/, which is read and never written: new inputs go to a
# temporary working corpus. A crash, a sanitizer report or a failed property
# fails the run; its input is kept in BUILD-DIR/fuzz-artifacts/. JOBS
# targets run at once, each a single process: on two cores, two at a time
# give each target its SECONDS of a core in half the wall time.
# Usage: fuzz/run.sh [SECONDS [BUILD-DIR [JOBS]]]   (defaults: 50, build-fuzz, 1)
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-50}
build=${2:-build-fuzz}
jobs=${3:-1}
targets=(state config quote path)

# The release's default clang where it is 16 or newer (Debian 13), else clang 16
# (Debian 12, whose default clang 14 lacks std::expected).
cc=clang-16 cxx=clang++-16
if command -v clang++ >/dev/null && (($(clang++ -dumpversion | cut -d. -f1) >= 16)); then
  cc=clang cxx=clang++
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_CXX_FLAGS=-stdlib=libc++ -DMERVANE_FUZZ=ON -DMERVANE_SANITIZE=ON -DMERVANE_TESTS=OFF >/dev/null
cmake --build "$build" --target "${targets[@]/%/_fuzz}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
summary=()
# fuzz_one TARGET: runs one target; its summary line goes to $work/TARGET.sum.
fuzz_one() {
  local t=$1 dict=() seeds execs found
  mkdir -p "$work/$t"
  [[ $t == state || $t == config ]] && dict=(-dict=fuzz/json.dict)
  seeds=$(find "fuzz/corpus/$t" -type f | wc -l)
  echo "fuzz: $t for ${secs}s from $seeds seeds"
  if "$build/fuzz/${t}_fuzz" "${dict[@]}" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts/$t-" "$work/$t" "fuzz/corpus/$t" \
      >"$work/$t.log" 2>&1; then
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t.log")
    found=$(sed -n 's/^stat::new_units_added: *//p' "$work/$t.log")
    echo "$t: ${execs:-?} executions, ${found:-?} new inputs, no failure" >"$work/$t.sum"
  else
    echo "$t: FAILED (input kept in $artifacts)" >"$work/$t.sum"
    return 1
  fi
}

for t in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
  fuzz_one "$t" &
done
wait
failed=0
for t in "${targets[@]}"; do
  sum=$(cat "$work/$t.sum" 2>/dev/null || echo "$t: FAILED (no result)")
  if [[ $sum == *FAILED* ]]; then
    failed=1
    grep -v '^#' "$work/$t.log" | tail -40
  fi
  summary+=("$sum")
done
printf 'fuzz: %s\n' "${summary[@]}"
exit "$failed"
