#!/usr/bin/env bash
# Rootless podman: an ordinary user, made by this test with subordinate ids,
# imports a busybox image and runs it with the hook from --hooks-dir, and
# from the installed hooks file in the default hooks directory. The
# hook runs as uid 0 of podman's user namespace, which owns the container's
# mount namespace. The container sees the injected files, owned by 65534 (the
# host's root is not mapped), and cannot write them, also when the hook comes
# from the installed CDI spec (crun and runc); a failing hook keeps the
# container from starting.
#
# The user, its subordinate ids, its home with podman's storage and its
# runtime directory exist only in this test's namespace: /etc is an overlay
# here, the rest lies on the test's tmpfs. Podman's pause process is stopped
# by its pid at the end, and the pid namespace takes anything else with it.
# Usage: podman_rootless_test.sh HOOK
E2E_NEEDS=(podman tar setpriv useradd groupadd newuidmap newgidmap crun runc)
# shellcheck source=tests/e2e/lib.sh  # the path from the top of the tree
source "$(dirname "$0")/lib.sh"
e2e_enter "$@"

e2e_hide_cgroup2
e2e_overlay /etc /var
# Rootless podman wants "/" shared. The mounts of this namespace were made
# private when it was entered, so sharing them now makes peer groups of this
# namespace (and the ones podman makes from it) alone.
mount --make-rshared /

# A user, uid and subordinate range that nothing else on the machine uses.
tag=${E2E_TAG##*-}
NAME=mervane-e2e-$tag
ID=$((20000 + tag % 30000))
SUB=$((1000000000 + (tag % 1000) * 65536))
HOME_DIR=$W/home
RUNTIME_DIR=/run/user/$ID
groupadd --gid "$ID" "$NAME"
useradd --no-create-home --home-dir "$HOME_DIR" --uid "$ID" --gid "$ID" --shell /bin/sh "$NAME"
E2E_CLEANUP+=("userdel $NAME || true" "groupdel $NAME || true")
for f in /etc/subuid /etc/subgid; do echo "$NAME:$SUB:65536" >>"$f"; done
install -d -o "$ID" -g "$ID" -m 0700 "$HOME_DIR" "$RUNTIME_DIR"

# as_user CMD...: runs CMD as the test user, with the environment of a login
# without systemd, from its home: the test's own working directory may lie
# where the user cannot go (a checkout under /root).
as_user() {
  (cd "$HOME_DIR" && setpriv --reuid="$ID" --regid="$ID" --init-groups \
    env -i HOME="$HOME_DIR" USER="$NAME" LOGNAME="$NAME" XDG_RUNTIME_DIR="$RUNTIME_DIR" \
    PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin "$@")
}
P=(as_user podman --cgroup-manager cgroupfs --events-backend none --storage-driver vfs)
RUN=(run --rm --network none --cgroups disabled)
# Stops the user's pause process (it holds podman's user namespace open).
stop_pause() {
  local pid
  pid=$(cat "$RUNTIME_DIR/libpod/tmp/pause.pid" 2>/dev/null) || return 0
  kill "$pid" 2>/dev/null || true
  while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
}
E2E_CLEANUP+=("${P[*]} rm --all --force || true" stop_pause)

# The hook must be reachable by the user: a copy in the test's directory.
install -m 0755 "$HOOK" "$W/mervane"
HOOK=$W/mervane

e2e_make_bundle
e2e_make_rootfs "$W/rootfs"
tar -C "$W/rootfs" -cf "$W/rootfs.tar" .
"${P[@]}" import "$W/rootfs.tar" localhost/mervane-e2e:1 >"$W/import.log" 2>&1 ||
  { cat "$W/import.log"; exit 1; }

case=rootless
dir=$W/$case
mkdir -p "$dir/hooks"
chown "$ID:$ID" "$dir"  # the hook runs as the user (uid 0 of its namespace) and writes its line here
e2e_hooks_json "$(e2e_hook_line_hook "$dir")" >"$dir/hooks/mervane.json"
# shellcheck disable=SC2016  # expanded by the container's shell
e2e_run_podman "$case" --hooks-dir "$dir/hooks" -- localhost/mervane-e2e:1 sh -c '/e2e-check
echo "owners: $(busybox stat -c "%u:%g %n" /usr/local /usr/local/bin /usr/lib/libx.so /usr/local/bin/nvidia-smi | tr "\n" " ")"
touch /usr/local/bin/mytool && echo "touch /usr/local/bin/mytool: ok"'
e2e_expect "$case" "podman exit status" 0 "$RC"
e2e_expect "$case" "podman stderr" "" "$ERR"
e2e_expect "$case" "what the container sees" "$E2E_INJECTED_VIEW
owners: 0:0 /usr/local 0:0 /usr/local/bin 65534:65534 /usr/lib/libx.so 65534:65534 /usr/local/bin/nvidia-smi 
touch /usr/local/bin/mytool: ok" "$OUT"
e2e_expect_match "$case" "hook's summary line" \
  "mervane: injected $E2E_INJECTED_FILES files into container [0-9a-f]+ \\(pid [0-9]+, rootfs .*\\)" \
  "$(cat "$dir/hook.line")"

# The hooks directories rootless podman reads by default: the installed
# (opt-in) hooks file, naming this hook, at one of the two system places, and
# a container annotated to get the hook. As rootful podman (podman_cdi_test.sh):
# /usr/share/containers/oci/hooks.d only.
#   case | where the hooks file lies | what the container sees
e2e_overlay /usr/share/containers
rootless_dirs=(
  "rootless-etc-hooks-dir|/etc/containers/oci/hooks.d|cat: can't open '/usr/lib/libx.so': No such file or directory"
  "rootless-usr-share-hooks-dir|/usr/share/containers/oci/hooks.d|fake libx 1.0"
)
for row in "${rootless_dirs[@]}"; do
  IFS='|' read -r case place want <<<"$row"
  mkdir -p "$place"
  sed "s|@MERVANE_HOOK_PATH@|$HOOK|" "$(dirname "$0")/../../packaging/mervane.json.in" >"$place/mervane.json"
  e2e_run_podman "$case" --annotation mervane.inject=true localhost/mervane-e2e:1 sh -c 'cat /usr/lib/libx.so 2>&1; true'
  e2e_expect "$case" "podman exit status, stderr" "0, " "$RC, $ERR"
  e2e_expect "$case" "what the container sees" "$want" "$OUT"
  rm "$place/mervane.json"
done

# The installed CDI spec, system-wide in /etc/cdi (this test's overlay),
# naming the hook: the device gives a rootless container the same view,
# with crun and with runc, and no hooks file is needed.
mkdir -p /etc/cdi
sed "s|@MERVANE_HOOK_PATH@|$HOOK|" "$(dirname "$0")/../../packaging/cdi.json.in" >/etc/cdi/mervane.json
# podman refuses runc with --cgroups disabled; rootless on cgroup v1 it
# makes no cgroups for it anyway.
for runtime in crun runc; do
  case=cdi-$runtime
  dir=$W/$case
  mkdir -p "$dir/hooks"
  cgroups=disabled
  [[ $runtime == runc ]] && cgroups=enabled
  e2e_run_podman "$case" --hooks-dir "$dir/hooks" -- --runtime "$runtime" --cgroups "$cgroups" \
    --device mervane.dev/bundle=all localhost/mervane-e2e:1 /e2e-check
  e2e_expect "$case" "podman exit status" 0 "$RC"
  e2e_expect "$case" "podman stderr" "" "$ERR"
  e2e_expect "$case" "what the container sees" "$E2E_INJECTED_VIEW" "$OUT"
done
rm /etc/cdi/mervane.json

# A bundle without its tool: podman refuses to start the container.
case=failing-hook
dir=$W/$case
mkdir -p "$dir/hooks"
chown "$ID:$ID" "$dir"
e2e_hooks_json "$(e2e_hook_line_hook "$dir")" >"$dir/hooks/mervane.json"
mv "$BUNDLE/nvidia-smi" "$W/nvidia-smi.away"
e2e_run_podman "$case" --hooks-dir "$dir/hooks" -- localhost/mervane-e2e:1 sh -c 'echo container ran'
mv "$W/nvidia-smi.away" "$BUNDLE/nvidia-smi"
e2e_expect_refused_without_tool "$case" "$dir"

# Nothing left: no container, no storage, no process of the user, no user.
case=leftovers
e2e_expect "$case" "no container left" "" "$("${P[@]}" ps --all --quiet)"
"${P[@]}" system reset --force >"$W/reset.log" 2>&1 || { cat "$W/reset.log"; E2E_FAILS=$((E2E_FAILS + 1)); }
stop_pause
# (podman leaves empty directories and its blob cache behind, podman 5 its
# storage's lock files too, and crun 1.21 its cache of compiled seccomp
# filters; none holds a layer, an image or a container. The home and the
# runtime directory go with the tmpfs.)
e2e_expect "$case" "no storage left" "" \
  "$(find "$HOME_DIR/.local/share/containers/storage" "$RUNTIME_DIR" -mindepth 1 ! -type d \
    ! -name '*.lock' ! -path "$RUNTIME_DIR/crun/.cache/seccomp/*" 2>/dev/null || true)"
e2e_expect "$case" "no process of the user left" "" "$(ps -u "$ID" -o pid=,comm= || true)"
userdel "$NAME"
groupdel "$NAME" 2>/dev/null || true  # userdel may have removed it already
e2e_expect "$case" "no user left" "" "$(getent passwd "$NAME" || true)$(getent group "$NAME" || true)"
e2e_expect "$case" "no subordinate ids left" "" "$(grep "^$NAME:" /etc/subuid /etc/subgid || true)"
