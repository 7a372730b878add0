#!/usr/bin/env bash
# A required test's skip fails its run, in both kinds of test: a GoogleTest
# case (the test main, tests/support/required.cc, run here through a probe
# whose one case skips) and a shell test (tests/e2e/lib.sh's e2e_skip and
# e2e_unsupported). Any other test's skip stays a skip.
# Usage: required_test.sh [EMULATOR...] PROBE-EXECUTABLE
set -uo pipefail
probe=("$@")
((${#probe[@]})) || { echo "usage: $0 [EMULATOR...] PROBE-EXECUTABLE" >&2; exit 2; }
lib=$(realpath "$(dirname "$0")/../e2e/lib.sh")
name=$(basename "${probe[-1]}").RequiredProbe.Skips
fails=0

# expect LABEL WANT-STATUS WANT-TEXT COMMAND...: runs COMMAND, checks its
# exit status and that its output holds WANT-TEXT.
expect() {
  local label=$1 want=$2 text=$3 out status
  out=$("${@:4}" 2>&1)
  status=$?
  if [[ $status != "$want" || $out != *"$text"* ]]; then
    echo "FAIL: $label: exit $status (want $want), output:" >&2
    printf '%s\n' "$out" | tail -5 >&2
    fails=$((fails + 1))
  else
    echo "ok: $label"
  fi
}

# A shell test that skips through lib.sh: bash -c "$shell_skip" LIB SKIP-FUNCTION.
# shellcheck disable=SC2016  # expanded by the inner bash
shell_skip='source "$0" && "$1" "the runtime lacks the feature"'

unset MERVANE_REQUIRED_TESTS MERVANE_REQUIRE_PRIVILEGED
export MERVANE_TEST_NAME=e2e_some_route
expect "gtest case, nothing required" 0 "[  SKIPPED ]" "${probe[@]}"
expect "gtest case, names that only contain its name required" 0 "[  SKIPPED ]" \
  env MERVANE_REQUIRED_TESTS="x.$name $name.x" "${probe[@]}"
expect "gtest case, required" 1 "FAIL: $name skipped, but this run requires it" \
  env MERVANE_REQUIRED_TESTS="e2e_other $name" "${probe[@]}"
for skip in e2e_unsupported e2e_skip; do
  expect "$skip, nothing required" 77 "SKIP: the runtime lacks the feature" \
    bash -c "$shell_skip" "$lib" "$skip"
  expect "$skip, names that only contain its name required" 77 "SKIP: the runtime lacks the feature" \
    env MERVANE_REQUIRED_TESTS="e2e_some_route_cdi x_e2e_some_route" bash -c "$shell_skip" "$lib" "$skip"
  expect "$skip, required" 1 \
    "FAIL: e2e_some_route is required to run here (MERVANE_REQUIRED_TESTS), but: the runtime lacks the feature" \
    env MERVANE_REQUIRED_TESTS="e2e_other e2e_some_route" bash -c "$shell_skip" "$lib" "$skip"
done
((fails == 0)) && echo PASS
exit $((fails > 0))
