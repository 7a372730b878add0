#!/usr/bin/env bash
# podman (rootful) and the hook's two registrations that `cmake --install`
# ships, read from podman's default places:
# - the OCI hooks directories podman reads by default (only
#   /usr/share/containers/oci/hooks.d; /etc/containers/oci/hooks.d only when
#   containers.conf names it);
# - the CDI spec, from /etc/cdi and from /var/run/cdi: `--device
#   mervane.dev/bundle=all` runs the hook, with crun and with runc; a failing
#   hook stops the container;
# - both at once for one container: the second run of the hook fails, and so
#   does the container.
#
# /etc, /var and /usr/share/containers are overlays in this test's namespace
# (the files put there vanish with it); the image, podman's storage and
# cgroups are set up by e2e_podman_init, as in podman_test.sh.
# Usage: podman_cdi_test.sh HOOK
E2E_NEEDS=(podman tar runc crun)
# shellcheck source=tests/e2e/lib.sh  # the path from the top of the tree
source "$(dirname "$0")/lib.sh"
e2e_enter "$@"
PACKAGING=$(dirname "$0")/../../packaging

e2e_overlay /usr/share/containers
e2e_podman_init
e2e_make_bundle

# installed TEMPLATE FILE: the packaged file TEMPLATE (in packaging/) as
# `cmake --install` writes it, naming this hook, placed at FILE.
installed() {
  mkdir -p "$(dirname "$2")"
  sed "s|@MERVANE_HOOK_PATH@|$HOOK|" "$PACKAGING/$1" >"$2"
}

expect_no_container() {
  e2e_expect "$1" "no container left" "" "$("${P[@]}" ps --all --quiet)"
}

# hooks_dirs_read: the hooks directories podman reads for a container, as
# its debug log names them. Only `podman init` runs with debug logging: it
# builds the container's config.json, reading the hooks files, and creates the
# container. (A container started with debug logging makes podman wait 20 s
# for its end: conmon's clean-up command, started with podman's log level and
# --syslog, fails at once without a syslog socket: "Failed to initialize
# syslog hook: Unix syslog delivery error".) The container is removed before
# the function returns, and it waits for conmon and its clean-up command to
# end.
hooks_dirs_read() {
  local id conmon
  id=$("${P[@]}" create "${RUN[@]:1}" localhost/mervane-e2e:1 true)
  "${P[@]}" --log-level=debug init "$id" 2>&1 | grep -o 'reading hooks from [^"]*' || true
  conmon=$("${P[@]}" inspect --format '{{.State.ConmonPid}}' "$id")
  "${P[@]}" rm --force "$id" >/dev/null
  for _ in {1..100}; do
    if ! kill -0 "$conmon" 2>/dev/null && ! pgrep -f "container cleanup $id" >/dev/null; then return; fi
    sleep 0.1
  done
  echo "conmon $conmon or its clean-up command still runs"
}

# Podman's default hooks directories. The installed (opt-in) hooks file is
# placed at one of them; a container annotated to get the hook shows whether
# it ran, and podman's debug log names the directories read.
#   case | where the hooks file lies | hooks_dir set in /etc/containers/containers.conf | directories read | what the container sees
PROBE='cat /usr/lib/libx.so 2>&1; true'
hooks_dirs=(
  "etc-hooks-dir|/etc/containers/oci/hooks.d||/usr/share/containers/oci/hooks.d|cat: can't open '/usr/lib/libx.so': No such file or directory"
  "usr-share-hooks-dir|/usr/share/containers/oci/hooks.d||/usr/share/containers/oci/hooks.d|fake libx 1.0"
  "etc-named-in-containers.conf|/etc/containers/oci/hooks.d|/etc/containers/oci/hooks.d|/etc/containers/oci/hooks.d|fake libx 1.0"
)
for row in "${hooks_dirs[@]}"; do
  IFS='|' read -r case place conf read want <<<"$row"
  installed mervane.json.in "$place/mervane.json"
  if [[ -n $conf ]]; then printf '[engine]\nhooks_dir = ["%s"]\n' "$conf" >/etc/containers/containers.conf; fi
  e2e_run_podman "$case" --annotation mervane.inject=true localhost/mervane-e2e:1 sh -c "$PROBE"
  e2e_expect "$case" "podman exit status" 0 "$RC"
  e2e_expect "$case" "what the container sees" "$want" "$OUT"
  e2e_expect "$case" "hooks directories podman reads" "reading hooks from $read" "$(hooks_dirs_read)"
  rm -f "$place/mervane.json" /etc/containers/containers.conf
done
expect_no_container hooks-dirs

# The installed CDI spec, from either directory podman reads CDI specs from,
# with either runtime. The device's own edit sets an environment variable.
#   case | runtime | CDI spec directory
cdi=(
  "cdi-crun|crun|/etc/cdi"
  "cdi-runc|runc|/var/run/cdi"
)
for row in "${cdi[@]}"; do
  IFS='|' read -r case runtime specdir <<<"$row"
  installed cdi.json.in "$specdir/mervane.json"
  # shellcheck disable=SC2016  # expanded by the container's shell
  e2e_run_podman "$case" --runtime "$runtime" -- --device mervane.dev/bundle=all localhost/mervane-e2e:1 \
    sh -c '/e2e-check; echo "MERVANE_CDI_DEVICE=$MERVANE_CDI_DEVICE"'
  e2e_expect "$case" "podman exit status" 0 "$RC"
  e2e_expect "$case" "podman stderr (the hook's line goes nowhere)" "" "$ERR"
  e2e_expect "$case" "what the container sees" "$E2E_INJECTED_VIEW
MERVANE_CDI_DEVICE=mervane.dev/bundle=all" "$OUT"
  rm "$specdir/mervane.json"
done
expect_no_container cdi

# What podman refuses of a CDI spec: a device without edits of its own, and
# a cdiVersion beyond what its CDI library knows (podman 4.3.1 knows up to
# 0.5.0; podman 5 knows 0.6.0 and takes such a file, container and all). The
# installed file's 0.5.0 is taken by both.
#   case | jq filter applied to the installed spec | podman 4 | podman 5 and later
PODMAN_MAJOR=$(e2e_major_version "$(podman --version)")
REFUSED="126, Error: setting up CDI devices: unresolvable CDI devices mervane.dev/bundle=all"
TAKEN="0, "
refused=(
  "device without edits|.devices[0].containerEdits = {}|$REFUSED|$REFUSED"
  "cdiVersion 0.6.0|.cdiVersion = \"0.6.0\"|$REFUSED|$TAKEN"
)
for row in "${refused[@]}"; do
  IFS='|' read -r case filter want4 want5 <<<"$row"
  installed cdi.json.in "$W/cdi.json"
  jq "$filter" "$W/cdi.json" >/etc/cdi/mervane.json
  e2e_run_podman "$case" --device mervane.dev/bundle=all localhost/mervane-e2e:1 sh -c 'cat /usr/lib/libx.so'
  if ((PODMAN_MAJOR >= 5)); then want=$want5; else want=$want4; fi
  e2e_expect "$case" "podman $PODMAN_MAJOR: exit status, stderr" "$want" "$RC, $ERR"
  e2e_expect "$case" "what the container sees" "$([[ $want == "$TAKEN" ]] && echo "fake libx 1.0")" "$OUT"
  rm /etc/cdi/mervane.json
done

# Registered twice for one container (a hooks file that matches, and the CDI
# device): the second run finds the first one's read-only copies in place of
# its mount points and fails. runc shows the hook's line.
case=twice
installed mervane.json.in /usr/share/containers/oci/hooks.d/mervane.json
installed cdi.json.in /etc/cdi/mervane.json
e2e_run_podman "$case" --runtime runc -- --annotation mervane.inject=true --device mervane.dev/bundle=all \
  localhost/mervane-e2e:1 sh -c 'echo container ran'
e2e_expect "$case" "podman refuses to start the container" "refused" "$( ((RC != 0)) && echo refused || echo "exit status $RC")"
e2e_expect "$case" "the container's process never ran" "" "$OUT"
e2e_expect_match "$case" "podman's error holds the second run's line" \
  ".*$(e2e_runc_hook_error createRuntime 1 exit).* stderr: mervane: inject /run/nvidia-bundle/lib/libx\.so\.1 -> /usr/lib/libx\.so: create target file \"[^\"]*/usr/lib/libx\.so\": open [^ ]*/usr/lib/libx\.so: read-only file system.*" \
  "$ERR"
rm /usr/share/containers/oci/hooks.d/mervane.json
expect_no_container "$case"

# A bundle without its tool: podman refuses to start the container. Through
# runc podman's error holds the hook's line; crun names only the hook.
rm "$BUNDLE/nvidia-smi"
line="mervane: resolve bundle nvidia-smi: lstat /run/nvidia-bundle/nvidia-smi: no such file or directory"
for runtime in crun runc; do
  case=failing-hook-$runtime
  e2e_run_podman "$case" --runtime "$runtime" -- --device mervane.dev/bundle=all localhost/mervane-e2e:1 sh -c 'echo container ran'
  e2e_expect "$case" "podman refuses to start the container" "refused" "$( ((RC != 0)) && echo refused || echo "exit status $RC")"
  e2e_expect "$case" "the container's process never ran" "" "$OUT"
  if [[ $runtime == runc ]]; then
    e2e_expect_contains "$case" "podman's error holds the hook's line" "$line" "$ERR"
  else
    e2e_expect_contains "$case" "podman's error names the failing hook" "error executing hook \`$HOOK\` (exit code: 1)" "$ERR"
  fi
  expect_no_container "$case"
done
