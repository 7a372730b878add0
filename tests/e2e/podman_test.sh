#!/usr/bin/env bash
# podman runs a busybox image (made offline with `podman import`) with the
# hook installed through an OCI hooks directory (--hooks-dir): once with a
# hooks JSON that applies to every container, once with the JSON that
# `cmake --install` ships (applies to containers annotated
# mervane.inject=true), and once with a hook that fails. Podman runs as
# e2e_podman_init sets it up: its writes outside its own directories land on
# overlays of this test's namespace.
# Usage: podman_test.sh HOOK
E2E_NEEDS=(podman tar)
source "$(dirname "$0")/lib.sh"
e2e_enter "$@"
PACKAGED_JSON=$(dirname "$0")/../../packaging/mervane.json.in

e2e_podman_init

# hooks_json HOOK-ENTRY [WHEN]: a hooks.d file for the createRuntime stage.
hooks_json() {
  jq -n --argjson hook "$1" --argjson when "${2:-{\"always\": true\}}" \
    '{version: "1.0.0", hook: $hook, when: $when, stages: ["createRuntime"]}'
}

# run_podman CASE HOOKS-DIR [podman run options and command...]: sets RC, OUT, ERR.
run_podman() {
  local dir=$W/$1 hooks=$2
  shift 2
  "${P[@]}" --hooks-dir "$hooks" "${RUN[@]}" "$@" >"$dir/out" 2>"$dir/err" && RC=0 || RC=$?
  OUT=$(cat "$dir/out")
  ERR=$(cat "$dir/err")
}

# Every container: the hooks run in the order of their files' names, so the
# state is kept before the hook runs.
case=always
dir=$W/$case
mkdir -p "$dir/hooks"
e2e_make_bundle
hooks_json "$(e2e_save_state_hook "$dir")" >"$dir/hooks/10-state.json"
hooks_json "$(e2e_hook_line_hook "$dir")" >"$dir/hooks/20-mervane.json"
run_podman $case "$dir/hooks" localhost/mervane-e2e:1 /e2e-check
e2e_expect $case "podman exit status" 0 "$RC"
e2e_expect $case "podman stderr" "" "$ERR"
e2e_expect $case "what the container sees" "$E2E_INJECTED_VIEW" "$OUT"
e2e_expect $case "the state carries podman's annotations" "libpod" \
  "$(jq -r '.annotations["io.container.manager"]' "$dir/state.json")"
e2e_expect $case "hook's summary line" "$(e2e_summary_for "$dir" "$(jq -r .root "$dir/state.json")")" \
  "$(cat "$dir/hook.line")"

# The hooks JSON that installation ships: containers opt in by annotation.
case=packaged
dir=$W/$case
mkdir -p "$dir/hooks"
sed "s|@MERVANE_HOOK_PATH@|$HOOK|" "$PACKAGED_JSON" >"$dir/hooks/mervane.json"
run_podman $case "$dir/hooks" --annotation mervane.inject=true localhost/mervane-e2e:1 /e2e-check
e2e_expect $case "annotated: podman exit status" 0 "$RC"
e2e_expect $case "annotated: what the container sees" "$E2E_INJECTED_VIEW" "$OUT"
run_podman $case "$dir/hooks" localhost/mervane-e2e:1 sh -c 'ls /usr/lib; ls -d /usr/local 2>&1; true'
e2e_expect $case "not annotated: podman exit status" 0 "$RC"
e2e_expect $case "not annotated: nothing injected" "os-release
ls: /usr/local: No such file or directory" "$OUT"

# A bundle without its tool: podman refuses to start the container. Its
# runtime (crun) reports only the exit code, so the line is kept by the wrapper.
case=failing-hook
dir=$W/$case
mkdir -p "$dir/hooks"
rm "$BUNDLE/nvidia-smi"
hooks_json "$(e2e_hook_line_hook "$dir")" >"$dir/hooks/mervane.json"
run_podman $case "$dir/hooks" localhost/mervane-e2e:1 sh -c 'echo container ran'
e2e_expect $case "podman refuses to start the container" "refused" "$( ((RC != 0)) && echo refused || echo "exit status $RC")"
e2e_expect $case "the container's process never ran" "" "$OUT"
e2e_expect_contains $case "podman's error names the failing hook" "error executing hook" "$ERR"
e2e_expect $case "the hook's line" \
  "mervane: resolve bundle nvidia-smi: lstat /run/nvidia-bundle/nvidia-smi: no such file or directory" \
  "$(cat "$dir/hook.line")"
e2e_expect $case "no container left" "" "$("${P[@]}" ps --all --quiet)"
