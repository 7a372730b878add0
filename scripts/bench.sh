#!/usr/bin/env bash
# The benchmark: builds the hook and the benchmark's own programs, measures
# them side by side with runc and crun over bundles of 1, 10, 100 and 1000
# library entries, and writes bench/results/results.md, bench/results/bench.svg
# and the raw figures. Run as root on Debian 12; everything it mounts lives in
# a private mount namespace of its own (see bench/README.md). About 3 to 5
# minutes on a 2-core machine, plus the build.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh build bench
B=build-bench
cmake -S . -B "$B" -G Ninja -DMERVANE_TESTS=OFF >/dev/null
cmake --build "$B" --target mervane

# The benchmark's C programs, built with the hook's hardening and link flags.
mkdir -p "$B/bench"
# shellcheck disable=SC2054  # -Wl,-z,relro,-z,now is one linker option, commas and all
cflags=(-O2 -Wall -Wextra -Werror -fstack-protector-strong -D_FORTIFY_SOURCE=2 -fPIE
  -static-pie -Wl,-z,relro,-z,now)
for prog in floor nullhook benchtime; do
  cc "${cflags[@]}" -o "$B/bench/$prog" "bench/$prog.c"
done

bash bench/run.sh "$B/cmd/mervane" "$B/bench/floor" "$B/bench/nullhook" "$B/bench/benchtime" \
  bench/results
bash bench/report.sh bench/results "$B/cmd/mervane" "$B/bench/floor" "$B/bench/plot.dat"
