#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 16 or newer with its libc++, ASan and UBSan) in
# BUILD-DIR and runs each for SECONDS on its committed corpus in
# fuzz/corpus/<target>/, which is read and never written: new inputs go to a
# temporary working corpus. A crash, a sanitizer report or a failed property
# fails the run; its input is kept in BUILD-DIR/fuzz-artifacts/.
# Usage: fuzz/run.sh [SECONDS [BUILD-DIR]]   (defaults: 50, build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-50}
build=${2:-build-fuzz}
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
failed=0
summary=()
for t in "${targets[@]}"; do
  mkdir -p "$work/$t"
  dict=()
  [[ $t == state || $t == config ]] && dict=(-dict=fuzz/json.dict)
  seeds=$(find "fuzz/corpus/$t" -type f | wc -l)
  echo "fuzz: $t for ${secs}s from $seeds seeds"
  if "$build/fuzz/${t}_fuzz" "${dict[@]}" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts/$t-" "$work/$t" "fuzz/corpus/$t" \
      >"$work/$t.log" 2>&1; then
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t.log")
    found=$(sed -n 's/^stat::new_units_added: *//p' "$work/$t.log")
    summary+=("$t: ${execs:-?} executions, ${found:-?} new inputs, no failure")
  else
    failed=1
    summary+=("$t: FAILED (input kept in $artifacts)")
    grep -v '^#' "$work/$t.log" | tail -40
  fi
done
printf 'fuzz: %s\n' "${summary[@]}"
exit "$failed"
