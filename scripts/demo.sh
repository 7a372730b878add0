#!/usr/bin/env bash
# The main job: builds the hook and shows it at work.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh build demo
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target mervane

state='{"ociVersion":"1.3.0","id":"demo","status":"creating","pid":1,"bundle":"/nonexistent/bundle"}'
echo "state on stdin: $state"
set +e
echo "$state" | build/cmd/mervane
echo "exit status: $?"
