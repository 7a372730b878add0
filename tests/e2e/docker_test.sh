#!/usr/bin/env bash
# Docker (docker.io: 20.10 on Debian 12, 26 on 13) with the hook through the runc wrapper
# packaging/mervane-runc, registered as the runtime "mervane" by the packaged
# daemon.json. dockerd, started by this test with its own data root, exec
# root, socket and pid file, no bridge and no iptables rules, starts its own
# containerd; the image is a `docker import` of the busybox root filesystem.
# Containers run with --runtime mervane: the injected view, with --read-only,
# through `docker exec`, after `docker stop` and `docker start`; a failing
# hook's line is in docker's error. A container of the default runtime gets
# nothing.
#
# dockerd runs as e2e_docker_init starts it (lib.sh).
# Usage: docker_test.sh HOOK
E2E_NEEDS=(dockerd containerd containerd-shim-runc-v2 runc tar /usr/bin/python3 /usr/bin/docker)
# shellcheck source=tests/e2e/lib.sh  # the path from the top of the tree
source "$(dirname "$0")/lib.sh"
e2e_enter "$@"
PACKAGING=$(dirname "$0")/../../packaging

D=$W/docker
mkdir -p "$D/bin"
# The wrapper and daemon.json as an operator installs them, naming this
# test's hook and wrapper.
sed "s|^HOOK=[^ ]*|HOOK=$HOOK|" "$PACKAGING/mervane-runc" >"$D/bin/mervane-runc"
chmod 0755 "$D/bin/mervane-runc"
jq --arg w "$D/bin/mervane-runc" '.runtimes.mervane.path = $w' "$PACKAGING/docker-daemon.json" >"$W/daemon.json"
e2e_expect setup "the wrapper names the hook" "HOOK=$HOOK" "$(grep -o '^HOOK=[^ ]*' "$D/bin/mervane-runc")"

e2e_overlay /etc /var
e2e_docker_init "$W/daemon.json"
# Docker 20.10 has containerd's v1 runtime as well; Docker 26 has not.
# shellcheck disable=SC2016  # a Go template for docker, not for the shell
e2e_expect setup "the runtimes dockerd knows, the wrapper among them" "io.containerd.runc.v2 mervane runc" \
  "$("${DOCKER[@]}" info --format '{{range $name, $r := .Runtimes}}{{$name}} {{end}}' |
    sed 's/ $//; s/ io\.containerd\.runtime\.v1\.linux//')"
RUN=(run --network none)

e2e_make_bundle

# Run to the end, with a writable and with a read-only root; the hook's line
# goes nowhere on success.
declare -A OPTS=([run]="" [read-only]=--read-only)
declare -A VIEW=([run]=$E2E_INJECTED_VIEW [read-only]=$E2E_READONLY_VIEW)
for case in run read-only; do
  # shellcheck disable=SC2086  # an empty option is no word
  e2e_docker $case "${RUN[@]}" --rm --runtime mervane ${OPTS[$case]} mervane-e2e:1 /e2e-check
  e2e_expect $case "docker exit status" 0 "$RC"
  e2e_expect $case "docker stderr" "" "$ERR"
  e2e_expect $case "what the container sees" "${VIEW[$case]}" "$OUT"
done

# The default runtime, runc, is left as it was.
case=default-runtime
e2e_docker_expect_plain $case "${RUN[@]}"

# A long-running container: exec sees the files; after stop and start (a new
# runc container from the same container's bundle) the hook runs again and
# exec still sees them.
case=exec-stop-start
e2e_docker $case "${RUN[@]}" --detach --name e2e-$case --runtime mervane mervane-e2e:1 sleep 600
e2e_expect $case "docker run --detach exit status" 0 "$RC"
for step in started restarted; do
  e2e_docker $case exec e2e-$case sh -c 'cat /usr/lib/libx.so; /usr/local/bin/nvidia-smi | sed -n 3p'
  e2e_expect $case "$step: docker exec sees the files" "fake libx 1.0
| GPU 0: E2E Test Device     00:00.0   |" "$OUT"
  if [[ $step == started ]]; then
    e2e_docker $case stop --time 1 e2e-$case
    e2e_expect $case "docker stop exit status" 0 "$RC"
    e2e_docker $case start e2e-$case
    e2e_expect $case "docker start exit status, stderr" "0, " "$RC, $ERR"
  fi
done
e2e_docker $case inspect --format '{{.HostConfig.Runtime}} {{.State.Status}}' e2e-$case
e2e_expect $case "runtime and state" "mervane running" "$OUT"
e2e_docker $case rm --force e2e-$case
e2e_expect $case "docker rm exit status" 0 "$RC"

# A bundle without its tool: the hook fails, docker refuses to start the
# container, and the hook's line is in docker's error.
rm "$BUNDLE/nvidia-smi"
case=failing-hook
e2e_docker $case "${RUN[@]}" --rm --runtime mervane mervane-e2e:1 sh -c 'echo container ran'
e2e_expect $case "docker refuses to start the container: exit status" 127 "$RC"
e2e_expect $case "the container's process never ran" "" "$OUT"
e2e_expect_contains $case "docker's error holds the hook's line" \
  "$(e2e_runc_hook_error createRuntime 0 exit)exit status 1, stdout: , stderr: mervane: resolve bundle nvidia-smi: lstat /run/nvidia-bundle/nvidia-smi: no such file or directory" \
  "$ERR"

e2e_docker_end
