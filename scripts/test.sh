#!/usr/bin/env bash
# Builds mervane and runs every test. Run as root on Debian 12: the privileged
# tests move into their own private mount namespace and fail (instead of
# skipping) when they cannot run, because MERVANE_REQUIRE_PRIVILEGED=1.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh build test
export MERVANE_REQUIRE_PRIVILEGED=1

# Every tracked C++ file as .clang-format writes it, before anything builds.
if ! git ls-files -z '*.cc' '*.h' '*.c' | xargs -0 -r clang-format --dry-run -Werror; then
  echo "test.sh: C++ files differ from .clang-format; fix them with:" >&2
  echo "  git ls-files -z '*.cc' '*.h' '*.c' | xargs -0 clang-format -i" >&2
  exit 1
fi

# Every tracked shell script clean under shellcheck, before anything builds.
bash scripts/shellcheck.sh

# The Debian package, for e2e_package: dist/mervane_<version>_amd64.deb,
# checked by lintian.
bash scripts/package.sh

cmake -S . -B build -G Ninja -DMERVANE_WERROR=ON
cmake --build build
ctest --test-dir build --output-on-failure

# Reliability stages (docs/reliability.md).
# The same suite built with ASan and UBSan; the hook is linked dynamically
# there. Left out: the runtime stage tests, whose later stages run the hook
# inside the container's namespaces, where the sanitizers' leak check cannot
# read its own process in the container's /proc and fails the run.
# valgrind_test (memcheck over the hook's ways out) runs in the main build
# above: valgrind and ASan don't mix.
cmake -S . -B build-asan -G Ninja -DMERVANE_WERROR=ON -DMERVANE_SANITIZE=ON
cmake --build build-asan
ctest --test-dir build-asan --output-on-failure -E '^e2e_(runc|crun)_stages$'

# Each fuzz target for a bounded time on its committed corpus.
scripts/deps.sh fuzz
bash fuzz/run.sh "${MERVANE_FUZZ_SECONDS:-45}" build-fuzz
