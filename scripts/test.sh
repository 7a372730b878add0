#!/usr/bin/env bash
# Builds mervane and runs every test. Run as root on Debian 12: the privileged
# tests move into their own private mount namespace and fail (instead of
# skipping) when they cannot run, because MERVANE_REQUIRE_PRIVILEGED=1.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh build test
export MERVANE_REQUIRE_PRIVILEGED=1

cmake -S . -B build -G Ninja -DMERVANE_WERROR=ON
cmake --build build
ctest --test-dir build --output-on-failure
