#!/usr/bin/env bash
# Docker 20.10 (Debian's docker.io) with the hook through the runc wrapper
# packaging/mervane-runc, registered as the runtime "mervane" by the packaged
# daemon.json. dockerd, started by this test with its own data root, exec
# root, socket and pid file, no bridge and no iptables rules, starts its own
# containerd; the image is a `docker import` of the busybox root filesystem.
# Containers run with --runtime mervane: the injected view, with --read-only,
# through `docker exec`, after `docker stop` and `docker start`; a failing
# hook's line is in docker's error. A container of the default runtime gets
# nothing.
#
# /etc and /var are overlays in this namespace (dockerd writes
# /etc/docker/key.json); the client is Debian's /usr/bin/docker with its
# configuration under the test's directory.
# Usage: docker_test.sh HOOK
E2E_NEEDS=(dockerd containerd containerd-shim-runc-v2 runc tar /usr/bin/python3 /usr/bin/docker)
# shellcheck source=tests/e2e/lib.sh  # the path from the top of the tree
source "$(dirname "$0")/lib.sh"
e2e_enter "$@"
PACKAGING=$(dirname "$0")/../../packaging

e2e_overlay /etc /var
D=$W/docker
mkdir -p "$D/bin" "$D/cli"
# The wrapper and daemon.json as an operator installs them, naming this
# test's hook and wrapper.
sed "s|^HOOK=[^ ]*|HOOK=$HOOK|" "$PACKAGING/mervane-runc" >"$D/bin/mervane-runc"
chmod 0755 "$D/bin/mervane-runc"
jq --arg w "$D/bin/mervane-runc" '.runtimes.mervane.path = $w' "$PACKAGING/docker-daemon.json" >"$D/daemon.json"
e2e_expect setup "the wrapper names the hook" "HOOK=$HOOK" "$(grep -o '^HOOK=[^ ]*' "$D/bin/mervane-runc")"

export DOCKER_CONFIG=$D/cli
DOCKER=(/usr/bin/docker -H "unix://$D/docker.sock")
dockerd --config-file "$D/daemon.json" --data-root "$D/root" --exec-root "$D/exec" \
  -H "unix://$D/docker.sock" --pidfile "$D/docker.pid" --bridge=none --iptables=false \
  --ip-forward=false --ip-masq=false --userland-proxy=false --storage-driver vfs \
  --cgroup-parent "/$E2E_TAG" >"$D/log" 2>&1 &
DOCKERD_PID=$!
# stop_dockerd: removes what containers are left, stops dockerd by its pid
# (it stops its containerd) and waits for it to end.
stop_dockerd() {
  [[ -n $DOCKERD_PID ]] || return 0
  local ids
  ids=$("${DOCKER[@]}" ps --all --quiet 2>/dev/null)
  # shellcheck disable=SC2086  # one id a line: split into one argument each on purpose
  if [[ -n $ids ]]; then "${DOCKER[@]}" rm --force $ids; fi
  kill -TERM "$DOCKERD_PID"
  wait "$DOCKERD_PID"
  DOCKERD_PID=
}
E2E_CLEANUP+=(stop_dockerd)
for _ in {1..200}; do
  "${DOCKER[@]}" version >/dev/null 2>&1 && break
  kill -0 "$DOCKERD_PID" 2>/dev/null || break
  sleep 0.1
done
"${DOCKER[@]}" version >/dev/null 2>&1 || { echo "FAIL: dockerd did not start:" >&2; cat "$D/log" >&2; exit 1; }
e2e_expect setup "dockerd's pid file" "$DOCKERD_PID" "$(cat "$D/docker.pid")"
# shellcheck disable=SC2016  # a Go template for docker, not for the shell
e2e_expect setup "the runtimes dockerd knows" "io.containerd.runc.v2 io.containerd.runtime.v1.linux mervane runc" \
  "$("${DOCKER[@]}" info --format '{{range $name, $r := .Runtimes}}{{$name}} {{end}}' | sed 's/ $//')"

e2e_make_rootfs "$W/rootfs"
tar -C "$W/rootfs" -cf "$W/rootfs.tar" .
"${DOCKER[@]}" import "$W/rootfs.tar" mervane-e2e:1 >"$W/import.log" 2>&1 || { cat "$W/import.log"; exit 1; }
RUN=(run --network none)

# docker_cmd CASE ARGS...: runs the docker client; sets RC, OUT, ERR.
docker_cmd() {
  local dir=$W/$1
  shift
  mkdir -p "$dir"
  "${DOCKER[@]}" "$@" >"$dir/out" 2>"$dir/err" && RC=0 || RC=$?
  OUT=$(cat "$dir/out")
  ERR=$(cat "$dir/err")
}

e2e_make_bundle

# Run to the end, with a writable and with a read-only root; the hook's line
# goes nowhere on success.
refused="sh: can't create /usr/lib/control: Read-only file system"
declare -A OPTS=([run]="" [read-only]=--read-only)
declare -A VIEW=([run]=$E2E_INJECTED_VIEW
  [read-only]=${E2E_INJECTED_VIEW/"write /usr/lib/control: ok"/"$refused"})
for case in run read-only; do
  # shellcheck disable=SC2086  # the options are empty or one word: no argument when empty
  docker_cmd "$case" "${RUN[@]}" --rm --runtime mervane ${OPTS[$case]} mervane-e2e:1 /e2e-check
  e2e_expect "$case" "docker exit status" 0 "$RC"
  e2e_expect "$case" "docker stderr" "" "$ERR"
  e2e_expect "$case" "what the container sees" "${VIEW[$case]}" "$OUT"
done

# The default runtime, runc, is left as it was.
case=default-runtime
docker_cmd $case "${RUN[@]}" --rm mervane-e2e:1 sh -c 'ls /usr/lib; ls -d /usr/local 2>&1; true'
e2e_expect "$case" "docker exit status" 0 "$RC"
e2e_expect "$case" "nothing injected" "os-release
ls: /usr/local: No such file or directory" "$OUT"

# A long-running container: exec sees the files; after stop and start (a new
# runc container from the same container's bundle) the hook runs again and
# exec still sees them.
case=exec-stop-start
docker_cmd $case "${RUN[@]}" --detach --name e2e-$case --runtime mervane mervane-e2e:1 sleep 600
e2e_expect "$case" "docker run --detach exit status" 0 "$RC"
for step in started restarted; do
  docker_cmd $case exec e2e-$case sh -c 'cat /usr/lib/libx.so; /usr/local/bin/nvidia-smi | sed -n 3p'
  e2e_expect "$case" "$step: docker exec sees the files" "fake libx 1.0
| GPU 0: E2E Test Device     00:00.0   |" "$OUT"
  if [[ $step == started ]]; then
    docker_cmd $case stop --time 1 e2e-$case
    e2e_expect "$case" "docker stop exit status" 0 "$RC"
    docker_cmd $case start e2e-$case
    e2e_expect "$case" "docker start exit status, stderr" "0, " "$RC, $ERR"
  fi
done
docker_cmd $case inspect --format '{{.HostConfig.Runtime}} {{.State.Status}}' e2e-$case
e2e_expect "$case" "runtime and state" "mervane running" "$OUT"
docker_cmd $case rm --force e2e-$case
e2e_expect "$case" "docker rm exit status" 0 "$RC"

# A bundle without its tool: the hook fails, docker refuses to start the
# container, and the hook's line is in docker's error.
rm "$BUNDLE/nvidia-smi"
case=failing-hook
docker_cmd $case "${RUN[@]}" --rm --runtime mervane mervane-e2e:1 sh -c 'echo container ran'
e2e_expect "$case" "docker refuses to start the container: exit status" 127 "$RC"
e2e_expect "$case" "the container's process never ran" "" "$OUT"
e2e_expect_contains "$case" "docker's error holds the hook's line" \
  "error running hook #0: error running hook: exit status 1, stdout: , stderr: mervane: resolve bundle nvidia-smi: lstat /run/nvidia-bundle/nvidia-smi: no such file or directory" \
  "$ERR"

case=end
e2e_expect "$case" "no container left" "" "$("${DOCKER[@]}" ps --all --quiet)"
stop_dockerd
e2e_expect "$case" "dockerd stopped, no process of its left (containerd, shims)" "" \
  "$(pgrep -a dockerd || true; pgrep -a containerd || true)"
e2e_expect "$case" "no mount beneath the test's directory left" "" \
  "$(grep -F " $W/" /proc/self/mountinfo | grep -v " $W/overlay" || true)"
