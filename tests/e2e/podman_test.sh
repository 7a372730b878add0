#!/usr/bin/env bash
# podman runs a busybox image (made offline with `podman import`) with the
# hook installed through an OCI hooks directory (--hooks-dir): once with a
# hooks JSON that applies to every container, once with the JSON that
# `cmake --install` ships (applies to containers annotated
# mervane.inject=true), once in a user namespace of the container's own
# (--userns=auto), and once with a hook that fails. Podman runs as
# e2e_podman_init sets it up: its writes outside its own directories land on
# overlays of this test's namespace.
# Usage: podman_test.sh HOOK
E2E_NEEDS=(podman tar)
# shellcheck source=tests/e2e/lib.sh  # the path from the top of the tree
source "$(dirname "$0")/lib.sh"
e2e_enter "$@"
PACKAGED_JSON=$(dirname "$0")/../../packaging/mervane.json.in

e2e_podman_init

# Every container: the hooks run in the order of their files' names, so the
# state is kept before the hook runs.
case=always
dir=$W/$case
mkdir -p "$dir/hooks"
e2e_make_bundle
e2e_hooks_json "$(e2e_save_state_hook "$dir")" >"$dir/hooks/10-state.json"
e2e_hooks_json "$(e2e_hook_line_hook "$dir")" >"$dir/hooks/20-mervane.json"
e2e_run_podman "$case" --hooks-dir "$dir/hooks" -- localhost/mervane-e2e:1 /e2e-check
e2e_expect "$case" "podman exit status" 0 "$RC"
e2e_expect "$case" "podman stderr" "" "$ERR"
e2e_expect "$case" "what the container sees" "$E2E_INJECTED_VIEW" "$OUT"
e2e_expect "$case" "the state carries podman's annotations" "libpod" \
  "$(jq -r '.annotations["io.container.manager"]' "$dir/state.json")"
e2e_expect "$case" "hook's summary line" "$(e2e_summary_for "$dir" "$(jq -r .root "$dir/state.json")")" \
  "$(cat "$dir/hook.line")"

# The hooks JSON that installation ships: containers opt in by annotation.
case=packaged
dir=$W/$case
mkdir -p "$dir/hooks"
sed "s|@MERVANE_HOOK_PATH@|$HOOK|" "$PACKAGED_JSON" >"$dir/hooks/mervane.json"
e2e_run_podman "$case" --hooks-dir "$dir/hooks" -- --annotation mervane.inject=true localhost/mervane-e2e:1 /e2e-check
e2e_expect "$case" "annotated: podman exit status" 0 "$RC"
e2e_expect "$case" "annotated: what the container sees" "$E2E_INJECTED_VIEW" "$OUT"
e2e_run_podman "$case" --hooks-dir "$dir/hooks" -- localhost/mervane-e2e:1 sh -c 'ls /usr/lib; ls -d /usr/local 2>&1; true'
e2e_expect "$case" "not annotated: podman exit status" 0 "$RC"
e2e_expect "$case" "not annotated: nothing injected" "os-release
ls: /usr/local: No such file or directory" "$OUT"

# --userns=auto: podman gives the container a user namespace of its own,
# taken from the subordinate ids of the user "containers" (added here, in the
# overlay over /etc, and removed again). The user itself must exist where
# podman reads the ids through shadow's libsubid 6 (forky's shadow 4.20:
# "no subuid ranges found for user" otherwise); with libsubid 4 (Debian 12
# and 13) the subuid and subgid lines were enough. It is made here, in the
# overlay, where the machine has none. The image has no /usr/local: the
# directories the hook creates there belong to the container's root, which
# can create files in them; the injected files show as owned by 65534.
case=userns-auto
dir=$W/$case
mkdir -p "$dir/hooks"
e2e_hooks_json "$(e2e_hook_line_hook "$dir")" >"$dir/hooks/mervane.json"
getent passwd containers >/dev/null || useradd --system --no-create-home --shell /usr/sbin/nologin containers
sub_base=$((2000000000 + (${E2E_TAG##*-} % 1000) * 1000000))
for f in /etc/subuid /etc/subgid; do echo "containers:$sub_base:1000000" >>"$f"; done
# shellcheck disable=SC2016  # expanded by the container's shell
e2e_run_podman "$case" --hooks-dir "$dir/hooks" -- --userns=auto localhost/mervane-e2e:1 sh -c '/e2e-check
echo "owners: $(busybox stat -c "%u:%g %n" /usr/local /usr/local/bin /usr/lib/libx.so | tr "\n" " ")"
touch /usr/local/bin/mytool && echo "touch /usr/local/bin/mytool: ok"
mkdir /usr/local/share && echo "mkdir /usr/local/share: ok"
cat /proc/self/uid_map'
sed -i '/^containers:/d' /etc/subuid /etc/subgid
e2e_expect "$case" "podman exit status" 0 "$RC"
e2e_expect "$case" "podman stderr" "" "$ERR"
e2e_expect "$case" "what the container sees" "$E2E_INJECTED_VIEW
owners: 0:0 /usr/local 0:0 /usr/local/bin 65534:65534 /usr/lib/libx.so 
touch /usr/local/bin/mytool: ok
mkdir /usr/local/share: ok" "$(sed '$d' <<<"$OUT")"
read -r ctr_first host_first size < <(tail -n 1 <<<"$OUT")
e2e_expect "$case" "the container's ids come from the containers range" "0 in range" \
  "$ctr_first $( ((host_first >= sub_base && host_first + size <= sub_base + 1000000)) && echo in range || echo "out of range: $host_first $size")"
e2e_expect_match "$case" "hook's summary line" "mervane: injected $E2E_INJECTED_FILES files into container [0-9a-f]+ \\(pid [0-9]+, rootfs .*\\)" \
  "$(cat "$dir/hook.line")"

# A bundle without its tool: podman refuses to start the container. Its
# runtime (crun) reports only the exit code, so the line is kept by the wrapper.
case=failing-hook
dir=$W/$case
mkdir -p "$dir/hooks"
rm "$BUNDLE/nvidia-smi"
e2e_hooks_json "$(e2e_hook_line_hook "$dir")" >"$dir/hooks/mervane.json"
e2e_run_podman "$case" --hooks-dir "$dir/hooks" -- localhost/mervane-e2e:1 sh -c 'echo container ran'
e2e_expect_refused_without_tool "$case" "$dir"
e2e_expect "$case" "no container left" "" "$("${P[@]}" ps --all --quiet)"
