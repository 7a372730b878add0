#!/usr/bin/env bash
# Docker 25 or newer with CDI devices (`"features": {"cdi": true}` in
# daemon.json) and the installed CDI file in /etc/cdi: `docker run --device
# mervane.dev/bundle=all` runs the hook with no wrapper and no runtime of its
# own. The injected view, with --read-only; through `docker exec`, after
# `docker stop` and `docker start` and after `docker restart`; a failing
# hook's line in docker's error (exit status 127); an unknown device refused
# (125); a container without the device gets nothing; without the feature the
# device is refused (and Docker 28.2 and later, whose default has the
# feature on, take the device with no setting). Skips where Docker is older than 25 (Debian 12's 20.10
# has no CDI; docker_test.sh shows the wrapper there).
#
# dockerd runs as e2e_docker_init starts it (lib.sh). Every `docker run`
# passes --pull never: a mistyped argument would otherwise make the client
# try to pull an image.
# Usage: docker_cdi_test.sh HOOK
E2E_NEEDS=(dockerd containerd containerd-shim-runc-v2 runc tar /usr/bin/docker)
# shellcheck source=tests/e2e/lib.sh  # the path from the top of the tree
source "$(dirname "$0")/lib.sh"
version=$(dockerd --version 2>/dev/null || true)
(($(e2e_major_version "$version") >= 25)) ||
  e2e_unsupported "this dockerd (${version:-no version}) has no CDI devices: Docker 25 or newer has them"
e2e_enter "$@"
PACKAGING=$(dirname "$0")/../../packaging
echo "dockerd: $version"

e2e_overlay /etc /var
mkdir -p /etc/cdi
sed "s|@MERVANE_HOOK_PATH@|$HOOK|" "$PACKAGING/cdi.json.in" >/etc/cdi/mervane.json
echo '{"features": {"cdi": true}}' >"$W/daemon.json"
e2e_docker_init "$W/daemon.json"
RUN=(run --pull never --network none)
DEVICE=(--device mervane.dev/bundle=all)
e2e_make_bundle

# Run to the end, with a writable and with a read-only root; the hook's line
# goes nowhere on success. The device's own edit sets an environment variable.
declare -A OPTS=([run]="" [read-only]=--read-only)
declare -A VIEW=([run]=$E2E_INJECTED_VIEW [read-only]=$E2E_READONLY_VIEW)
for case in run read-only; do
  # shellcheck disable=SC2086,SC2016  # an empty option is no word; the container's shell expands
  e2e_docker $case "${RUN[@]}" --rm "${DEVICE[@]}" ${OPTS[$case]} mervane-e2e:1 \
    sh -c '/e2e-check; echo "MERVANE_CDI_DEVICE=$MERVANE_CDI_DEVICE"'
  e2e_expect $case "docker exit status" 0 "$RC"
  e2e_expect $case "docker stderr" "" "$ERR"
  e2e_expect $case "what the container sees" "${VIEW[$case]}
MERVANE_CDI_DEVICE=mervane.dev/bundle=all" "$OUT"
done

# Without the device, nothing.
case=no-device
e2e_docker_expect_plain $case "${RUN[@]}"

# A long-running container: exec sees the files; after stop and start, and
# after restart (each a new runc container from the same bundle) the hook
# has run again and exec still sees them.
case=exec-stop-start
e2e_docker $case "${RUN[@]}" --detach --name e2e-$case "${DEVICE[@]}" mervane-e2e:1 sleep 600
e2e_expect $case "docker run --detach exit status" 0 "$RC"
for step in started stop-start restart; do
  case $step in
    stop-start)
      e2e_docker $case stop --time 1 e2e-$case
      e2e_expect $case "docker stop exit status" 0 "$RC"
      e2e_docker $case start e2e-$case
      e2e_expect $case "docker start exit status, stderr" "0, " "$RC, $ERR"
      ;;
    restart)
      e2e_docker $case restart --time 1 e2e-$case
      e2e_expect $case "docker restart exit status, stderr" "0, " "$RC, $ERR"
      ;;
  esac
  e2e_docker $case exec e2e-$case sh -c 'cat /usr/lib/libx.so; /usr/local/bin/nvidia-smi | sed -n 3p; grep -c " /usr/lib/libx.so " /proc/self/mountinfo'
  e2e_expect $case "$step: docker exec sees the files, each mounted once" "fake libx 1.0
| GPU 0: E2E Test Device     00:00.0   |
1" "$OUT"
done
e2e_docker $case inspect --format '{{.HostConfig.Runtime}} {{.State.Status}}' e2e-$case
e2e_expect $case "runtime and state" "runc running" "$OUT"
e2e_docker $case rm --force e2e-$case
e2e_expect $case "docker rm exit status" 0 "$RC"

# A device the CDI file does not have: refused before any container exists.
case=unknown-device
e2e_docker $case "${RUN[@]}" --rm --device mervane.dev/bundle=nope mervane-e2e:1 sh -c 'echo container ran'
e2e_expect $case "docker exit status" 125 "$RC"
e2e_expect $case "the container's process never ran" "" "$OUT"
e2e_expect_contains $case "docker's error names the device" "unresolvable CDI devices mervane.dev/bundle=nope" "$ERR"

# A bundle without its tool: the hook fails, docker refuses to start the
# container, and the hook's line is in docker's error. With --detach the
# container's id is printed all the same, and the container stays created.
rm "$BUNDLE/nvidia-smi"
line="mervane: resolve bundle nvidia-smi: lstat /run/nvidia-bundle/nvidia-smi: no such file or directory"
case=failing-hook
e2e_docker $case "${RUN[@]}" --rm "${DEVICE[@]}" mervane-e2e:1 sh -c 'echo container ran'
e2e_expect $case "docker refuses to start the container: exit status" 127 "$RC"
e2e_expect $case "the container's process never ran" "" "$OUT"
e2e_expect_contains $case "docker's error holds the hook's line" "$line" "$ERR"
case=failing-hook-detached
e2e_docker $case "${RUN[@]}" --detach --name e2e-$case "${DEVICE[@]}" mervane-e2e:1 sh -c 'echo container ran'
e2e_expect $case "docker exit status" 127 "$RC"
e2e_expect_match $case "the container's id is printed" '[0-9a-f]{64}' "$OUT"
e2e_expect_contains $case "docker's error holds the hook's line" "$line" "$ERR"
e2e_docker $case inspect --format '{{.State.Status}}' e2e-$case
e2e_expect $case "the container's state" created "$OUT"
e2e_docker $case rm --force e2e-$case
e2e_make_bundle

# Without the feature, dockerd has no CDI device driver. The default
# differs: Docker 25 up to 28.1 (Debian 13's 26.1.5) have the feature off
# unless daemon.json turns it on; Docker 28.2 and later (forky's 28.5.2) have
# it on unless daemon.json turns it off.
refuse_device() {
  e2e_docker $case "${RUN[@]}" --rm "${DEVICE[@]}" mervane-e2e:1 sh -c 'echo container ran'
  e2e_expect $case "docker exit status" 125 "$RC"
  e2e_expect_contains $case "docker's error" 'could not select device driver "cdi"' "$ERR"
}
e2e_docker_end
echo '{}' >"$W/daemon.json"
e2e_docker_init "$W/daemon.json"
IFS=. read -r major minor <<<"$(grep -oE '[0-9]+\.[0-9]+' <<<"$version" | head -n 1)"
if ((major > 28 || (major == 28 && minor >= 2))); then
  case=feature-default-on
  e2e_docker $case "${RUN[@]}" --rm "${DEVICE[@]}" mervane-e2e:1 sh -c 'cat /usr/lib/libx.so'
  e2e_expect $case "docker exit status, stderr" "0, " "$RC, $ERR"
  e2e_expect $case "the device's files, with no daemon.json setting" "fake libx 1.0" "$OUT"
  case=feature-off
  e2e_docker_end
  echo '{"features": {"cdi": false}}' >"$W/daemon.json"
  e2e_docker_init "$W/daemon.json"
  refuse_device
else
  case=feature-off
  refuse_device
fi

e2e_docker_end
