#!/usr/bin/env bash
# Builds mervane and runs every test, cheapest and quickest first, so that a
# fault shows as early as it can. Run as root on Debian 12 or 13: the
# privileged tests move into their own private mount namespace and fail
# (instead of skipping) when they cannot run, because
# MERVANE_REQUIRE_PRIVILEGED=1.
#
# The stages, each a tier of CONTRIBUTING.md ("Tests") or a build:
#   deps        what the build, the tests, the fuzzers and the package need
#   format      every tracked C++ file as .clang-format writes it
#   lint        every tracked shell script under shellcheck
#   build       the main build (build/), compiled once for every stage below
#   unit        ctest -L unit, side by side
#   docs        ctest -L docs
#   process     ctest -L 'privileged|process', one at a time
#   e2e         ctest -L e2e, side by side (each test has its own
#               namespaces and daemons)
#   asan        the sanitizer build (build-asan/): ctest -L
#               'unit|privileged|process|asan'
#   fuzz        each fuzz target for MERVANE_FUZZ_SECONDS (45) on its corpus
#   arm64       the cross build for arm64 (build-arm64/), then its unit,
#               privileged and process tiers under qemu-user, one at a time
#               (docs/arm64.md); the tests an emulator cannot run skip with
#               the reason, and so do those whose calls it lacks (Debian
#               12's qemu-user has none of the new mount calls)
#   package     scripts/package.sh (the .deb in dist/, lintian), then
#               ctest -L package
#   package-arm64  scripts/package.sh --arch arm64 (the arm64 .deb beside
#               it, lintian), then that package built again elsewhere and
#               compared (tests/e2e/reproducible_test.sh)
# At the end, whether it passed or not, it prints each stage's time.
set -euo pipefail
cd "$(dirname "$0")/.."

export MERVANE_REQUIRE_PRIVILEGED=1
# Side-by-side runs: two cores make the unit tier's processes share them;
# the e2e tests spend most of their time waiting on their daemons.
jobs=$(nproc)
e2e_jobs=$((jobs + 1))

stage_names=()
stage_times=()
started=$SECONDS
current=
report() {
  local status=$? i
  if [[ -n $current ]]; then
    stage_names+=("$current (failed)")
    stage_times+=($((SECONDS - stage_start)))
  fi
  echo "== test.sh: stage times"
  for i in "${!stage_names[@]}"; do
    printf '  %-22s %5d s\n' "${stage_names[$i]}" "${stage_times[$i]}"
  done
  printf '  %-22s %5d s\n' total $((SECONDS - started))
  if ((status == 0)); then echo "test.sh: every stage passed"; else echo "test.sh: FAILED (exit $status)"; fi
}
trap report EXIT

# stage NAME COMMAND...: runs COMMAND as the stage NAME and records its time.
stage() {
  current=$1
  stage_start=$SECONDS
  echo "== test.sh: $current"
  "${@:2}"
  stage_names+=("$current")
  stage_times+=($((SECONDS - stage_start)))
  current=
}

check_format() {
  if ! git ls-files -z '*.cc' '*.h' '*.c' | xargs -0 -r clang-format --dry-run -Werror; then
    echo "test.sh: C++ files differ from .clang-format; fix them with:" >&2
    echo "  git ls-files -z '*.cc' '*.h' '*.c' | xargs -0 clang-format -i" >&2
    return 1
  fi
}

# compile DIR CMAKE-OPTION...: configures and compiles one configuration.
compile() {
  cmake -S . -B "$1" -G Ninja -DMERVANE_WERROR=ON "${@:2}"
  cmake --build "$1"
}

# tier DIR LABEL-REGEX [CTEST-OPTION...]: the tests whose label matches.
tier() {
  ctest --test-dir "$1" --output-on-failure --no-tests=error -L "$2" "${@:3}"
}

stage deps scripts/deps.sh build test fuzz package arm64
stage format check_format
stage lint bash scripts/shellcheck.sh
stage build compile build
stage unit tier build '^unit$' -j "$jobs"
stage docs tier build '^docs$'
stage process tier build '^(privileged|process)$'
stage e2e tier build '^e2e$' -j "$e2e_jobs"
# The same sources with ASan and UBSan (the hook linked dynamically there):
# the code's own tests, the hook as a process, and the two e2e tests that
# reach hook code no process test reaches (label asan: a container with a
# user namespace of its own, and the hook inside rootless podman's).
# valgrind_test runs in the main build only: valgrind and ASan don't mix.
stage asan-build compile build-asan -DMERVANE_SANITIZE=ON
stage asan tier build-asan '^(unit|privileged|process|asan)$'
stage fuzz bash fuzz/run.sh "${MERVANE_FUZZ_SECONDS:-45}" build-fuzz
# The same sources for arm64, with Debian's cross toolchain; every test
# program, and every hook a test starts, runs under qemu-user.
stage arm64-build compile build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
arm64_tiers() {
  tier build-arm64 '^unit$' -j "$jobs"
  tier build-arm64 '^(privileged|process)$'
}
stage arm64 arm64_tiers
# The package is built last, from the tested tree, and then tested as an
# operator installs it (e2e_package takes the .deb from dist/).
stage package-build bash scripts/package.sh
stage package tier build '^package$' -j "$jobs"
# The arm64 package, cross-built, and built again under other conditions.
package_arm64() {
  bash scripts/package.sh --arch arm64
  local debs=(dist/mervane_*_arm64.deb)
  bash tests/e2e/reproducible_test.sh "${debs[0]}"
}
stage package-arm64 package_arm64
