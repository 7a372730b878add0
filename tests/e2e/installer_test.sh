#!/usr/bin/env bash
# The installer image on a node, as Kubernetes runs it: the shipped
# DaemonSets (packaging/kubernetes/mervane-installer.yaml and
# mervane-cleanup.yaml, the files themselves) run by tests/e2e/kubelet.py, a
# stand-in for the node's kubelet, through containerd's CRI service, with
# the image scripts/image.sh builds (dist/mervane-installer-VERSION.tar, made
# first where dist/ has none).
#
# The node is this test's sandbox: overlays over /etc, /var, /opt and
# /usr/local/sbin, a tmpfs /run with the test's driver bundle and
# /run/systemd/system, / made shared in this namespace (the pod's hostPath
# / is mounted with HostToContainer, which containerd allows only from a
# shared or slave mount). containerd runs under a loop of the test's, which
# starts it again whenever it ends (lib.sh's e2e_containerd_start
# --supervised), from Debian's own config.toml with this machine's settings
# (a sandbox image made from tests/e2e/pause.c; restrict_oom_score_adj,
# since root here lacks CAP_SYS_RESOURCE). The node's systemctl is a
# stand-in in /usr/local/sbin: containerd.service is loaded, and its
# restart stops the running containerd by its pid and returns once the one
# the loop started answers, CRI included. Images are imported offline into
# containerd's k8s.io namespace.
#
# The second image, the "new version" of a rolling update, is this build's
# own mervane-node, hook and CDI file (cmake --install --prefix
# /opt/mervane) in the image's layout: the same version built by the tree's
# build rather than the package's, so that its executables differ from the
# first image's byte for byte, as a new release's would.
#
# The clean-up's --label-grace is 3 seconds here (kubelet.py --flag), not
# the manifest's 70: that minute is node-feature-discovery's, and the
# stand-in reads the label files itself; 3 seconds are enough for samples
# taken every 50 ms to show the order of the take-down. Its --drain-timeout
# is 2 s where the drain is to fail, 120 s where the pod is deleted during
# it; the installer's --recheck-interval is 1 s where the label is to
# follow the bundle.
#
# What it shows, in order: a pod of the node's own runs throughout, the same
# container with the same pid; a pod of the RuntimeClass is not admitted
# before the install; the installer's pod restarts containerd and survives
# the restart, and the ready label appears only once the restarted
# containerd has the handler; a pod of the RuntimeClass then gets the
# bundle, a default pod nothing; a rolling update to the second image
# changes no configuration byte and restarts nothing; stopping the
# installer leaves the handler and the label; a clean-up that meets a
# running pod of the RuntimeClass names it and, its drain's time up, fails
# as the manifest says, with nothing taken down; an installer that looks at
# the node every second takes the label off when the bundle goes (a pod of
# the RuntimeClass is then not admitted) and puts it back when it returns
# (and one look's cost is printed); the clean-up's pod takes the label off
# first, waits for that pod until it is deleted, then gives back config.toml
# byte for byte, restarts containerd, removes the files and the directories
# install made, leaving the lock and the backups in /var/lib/mervane; two
# installer pods at once, the first held in its restart, take their turns
# on the lock; nothing is left.
# Usage: installer_test.sh HOOK BUILD-DIR
E2E_NEEDS=(containerd ctr containerd-shim-runc-v2 runc gcc cmake tar sha256sum /usr/bin/python3)
# shellcheck source=tests/e2e/lib.sh  # the path from the top of the tree
source "$(dirname "$0")/lib.sh"
# shellcheck source=tests/e2e/kube.sh  # the path from the top of the tree
source "$(dirname "$0")/kube.sh"
e2e_enter "$@"
BUILD=${2:?usage: installer_test.sh HOOK BUILD-DIR}
/usr/bin/python3 -c 'import grpc, google.protobuf, yaml' 2>/dev/null ||
  e2e_skip "Debian's python3-grpcio, python3-protobuf or python3-yaml is missing (scripts/deps.sh test installs them)"
T0=$(date +%s%N)
echo "containerd: $(containerd --version) (configuration version $(e2e_containerd_layout))"

# --- The installer image -------------------------------------------------------
kube_installer_files
IMAGE_V1=$INSTALLER_IMAGE
IMAGE_V2=$IMAGE_V1-rebuilt

# --- The node ----------------------------------------------------------------
[[ -d /opt ]] || mkdir /opt
e2e_overlay /etc /var /opt /usr/local/sbin
mount --make-rshared /
mkdir -p /run/systemd/system
e2e_make_bundle
e2e_containerd_init --cri
SANDBOX_IMAGE=e2e.invalid/pause:1
IMAGE=e2e.invalid/busybox:1
READY=/etc/kubernetes/node-feature-discovery/features.d/mervane
LABEL=feature.node.kubernetes.io/mervane-ready=true
NODE_FILES=(/opt/mervane/sbin/mervane-node /opt/mervane/libexec/oci/hooks.d/mervane /etc/cdi/mervane.json)

# Debian's own configuration, with this machine's settings in its CRI table.
settings=$(printf '    sandbox_image = "%s"\n    restrict_oom_score_adj = true' "$SANDBOX_IMAGE")
awk -v add="$settings" '{ print } /^ *\[plugins\."io\.containerd\.grpc\.v1\.cri"\] *$/ { print add }' \
  /etc/containerd/config.toml >"$W/config.toml"
grep -q restrict_oom_score_adj "$W/config.toml" || { echo "FAIL: Debian's config.toml has no CRI table" >&2; exit 1; }
cp "$W/config.toml" /etc/containerd/config.toml
rm -f /etc/containerd/mervane-base-spec.json /etc/cdi/mervane.json "$READY"
rm -rf /opt/mervane /var/lib/mervane
# present FILE...: those of the FILEs that are there, on one line.
present() {
  local f out=()
  for f; do [[ ! -e $f ]] || out+=("$f"); done
  echo "${out[*]}"
}
# The directories install makes on this node (those not there before it),
# and the lines of the clean-up that removes them: deepest first.
MADE_DIRS=()
for d in /opt/mervane /opt/mervane/sbin /opt/mervane/libexec /opt/mervane/libexec/oci \
  /opt/mervane/libexec/oci/hooks.d /etc/cdi /etc/kubernetes /etc/kubernetes/node-feature-discovery \
  "$(dirname "$READY")"; do
  [[ -d $d ]] || MADE_DIRS+=("$d")
done
REMOVED_DIRS=$(for i in "${!MADE_DIRS[@]}"; do echo "${#MADE_DIRS[i]} $i ${MADE_DIRS[i]}"; done |
  sort -k1,1nr -k2,2n | awk '{ print "removed " $3 "/" }')
# Every file of containerd's configuration, byte for byte.
config_bytes() { find /etc/containerd -type f -exec sha256sum {} + | sort -k2; }
BEFORE_INSTALL=$(config_bytes)

# The node's systemctl.
SYSTEMCTL_LOG=$W/systemctl.log
HOLD=$W/hold-restart  # while it exists, a restart waits before it stops containerd
cat >/usr/local/sbin/systemctl <<EOF
#!/bin/bash
# The node's systemctl, as far as mervane-node uses it, for installer_test.sh.
log() { echo "\$(date +%s%N) \$*" >>$SYSTEMCTL_LOG; }
log "systemctl \$*"
case "\$*" in
  "show --property=LoadState --value containerd.service") echo loaded; exit 0 ;;
  # How mervane-node finds the node's containerd: Debian's unit is the active one.
  "show --property=LoadState,ActiveState,ExecStart -- containerd.service")
    printf 'LoadState=loaded\nActiveState=active\nExecStart=\n'; exit 0 ;;
  "show --property=LoadState,ActiveState,ExecStart -- "*)
    printf 'LoadState=not-found\nActiveState=inactive\nExecStart=\n'; exit 0 ;;
  "restart containerd.service") ;;
  *) echo "systemctl (the test's stand-in): not supported: \$*" >&2; exit 1 ;;
esac
while [[ -e $HOLD ]]; do sleep 0.05; done
old=\$(cat $C/containerd.pid)
kill -TERM "\$old"
for _ in {1..300}; do
  new=\$(cat $C/containerd.pid)
  if [[ \$new != "\$old" ]] && ctr --address $SOCK version >/dev/null 2>&1 &&
    ${CRI[*]} --timeout 1 Version >/dev/null 2>&1; then
    log "restarted containerd: \$old -> \$new"
    exit 0
  fi
  sleep 0.1
done
echo "Job for containerd.service failed because a timeout was exceeded." >&2
exit 1
EOF
chmod 0755 /usr/local/sbin/systemctl
# mervane-node runs the node's programs from the system's directories
# first: the stand-in goes over the system's systemctl, in this namespace.
[[ ! -e /usr/bin/systemctl ]] || mount --bind /usr/local/sbin/systemctl /usr/bin/systemctl
: >"$SYSTEMCTL_LOG"
restarts() { grep -c ' restarted containerd: ' "$SYSTEMCTL_LOG" || true; }
containerd_pid() { cat "$C/containerd.pid"; }

e2e_containerd_start --cri --supervised
"${CRI[@]}" --fields PodSandboxConfig >/dev/null

# --- Images ------------------------------------------------------------------
kube_images "$SANDBOX_IMAGE" "$IMAGE"
DESTDIR=$W/v2-install cmake --install "$BUILD" --prefix /opt/mervane >"$W/v2-install.log" ||
  { cat "$W/v2-install.log"; exit 1; }
V2=$W/v2-root/opt/mervane
mkdir -p "$V2/sbin" "$V2/libexec/oci/hooks.d" "$V2/share/cdi"
cp "$W/v2-install/opt/mervane/sbin/mervane-node" "$V2/sbin/"
cp "$W/v2-install/opt/mervane/libexec/oci/hooks.d/mervane" "$V2/libexec/oci/hooks.d/"
cp "$W/v2-install/etc/opt/mervane/cdi/mervane.json" "$V2/share/cdi/"
e2e_oci_image "$W/v2-root" "$IMAGE_V2" '["/opt/mervane/sbin/mervane-node"]' "$W/v2.tar"
e2e_containerd_import "$W/pause.tar" "$W/busybox.tar" "$W/v2.tar" "$ARCHIVE"
V1=$W/v1-root/opt/mervane
mkdir -p "$W/v1-root"
"${CRI[@]}" ListImages >"$W/images.json"
case=images
e2e_expect $case "the CRI plugin lists the images, the installer's under its manifests' name" \
  "$(printf '%s\n' "$IMAGE" "$IMAGE_V1" "$IMAGE_V2" "$SANDBOX_IMAGE" | sort)" \
  "$(jq -r '.images[].repo_tags[]' "$W/images.json" | sort)"
# The first image's files, as the pod will see them.
mkdir -p "$W/v1-mount"
ctr --address "$SOCK" --namespace k8s.io image mount "$IMAGE_V1" "$W/v1-mount" >/dev/null
cp -a "$W/v1-mount/opt" "$W/v1-root/"
ctr --address "$SOCK" --namespace k8s.io image unmount "$W/v1-mount" >/dev/null
e2e_expect $case "the installer image: the three files under /opt/mervane and nothing else" \
  "$(printf '%s\n' ./sbin/mervane-node ./libexec/oci/hooks.d/mervane ./share/cdi/mervane.json | sort)" \
  "$(cd "$V1" && find . -type f -o -type l | sort)"
e2e_expect $case "the second image's executables differ from the first's" "differs differs" \
  "$(for f in sbin/mervane-node libexec/oci/hooks.d/mervane; do cmp -s "$V1/$f" "$V2/$f" && echo same || echo differs; done | tr '\n' ' ' | sed 's/ $//')"
# The first line of every run of mervane-node: the node's containerd.
LAYOUT_LINE="Debian's containerd (containerd.service), /etc/containerd/config.toml, /run/containerd/containerd.sock: the route in /etc/containerd/config.toml"
# What the second image's install says over the first's: each file that
# differs installed, the others unchanged; nothing else to do.
UPDATE_LOG=$(
  echo "$LAYOUT_LINE"
  for f in sbin/mervane-node:/opt/mervane/sbin/mervane-node libexec/oci/hooks.d/mervane:/opt/mervane/libexec/oci/hooks.d/mervane \
    share/cdi/mervane.json:/etc/cdi/mervane.json; do
    if cmp -s "$V1/${f%%:*}" "$V2/${f%%:*}"; then echo "${f#*:}: unchanged"; else echo "installed ${f#*:}"; fi
  done
  printf '%s\n' "containerd-handler: already enabled" "node ready: $READY says $LABEL" \
    "waiting until stopped (stopping this process takes nothing down); looking at the node every $RECHECK s"
)

# --- The stand-in kubelet ----------------------------------------------------
KUBELET=(/usr/bin/python3 "$E2E_DIR/kubelet.py" --address "$SOCK" --cache "$W/cri-schema.pb"
  --log-root "$W/pods" --cgroup-parent "/$E2E_TAG" -f "$INSTALLER_YAML" -f "$CLEANUP_YAML")
# The test's own pods: the node's own (default handler, sleeping), one of the
# RuntimeClass and a default one that print what they see of the bundle.
{
  pod node-own Always '["sleep", "3600"]'
  pod bundle Never '["/e2e-check"]' 'runtimeClassName: mervane'
  pod plain Never "$(jq -cn --arg c "$E2E_PLAIN_CHECK" '["sh", "-c", $c]')"
  pod gpu Always '["sleep", "3600"]' 'runtimeClassName: mervane'
} >"$W/pods.yaml"
# same_as DIR: for mervane-node, the hook and the CDI file on the node,
# whether each is the one of the image whose /opt/mervane is DIR.
same_as() {
  local f
  for f in sbin/mervane-node libexec/oci/hooks.d/mervane; do
    cmp -s "$1/$f" "/opt/mervane/$f" && echo -n "same " || echo -n "differs "
  done
  cmp -s "$1/share/cdi/mervane.json" /etc/cdi/mervane.json && echo same || echo differs
}

# The stand-in refuses what it does not run: pods with a field beyond it.
case=stand-in
for row in \
  'an unknown field|shareProcessNamespace: true||spec.shareProcessNamespace: a field the stand-in does not run' \
  'a service account token|automountServiceAccountToken: true||spec.automountServiceAccountToken: must be false (there is no token to mount)' \
  'a pull||imagePullPolicy: Always|spec.containers[0].imagePullPolicy: Always (the stand-in pulls nothing)' \
  'an emptyDir volume|volumes: [{name: v, emptyDir: {}}]||spec.volumes[0].emptyDir: a field the stand-in does not run' \
  'a subPath||volumeMounts: [{name: v, mountPath: /v, subPath: x}]|spec.containers[0].volumeMounts[0].subPath: a field the stand-in does not run'; do
  IFS='|' read -r what spec_line container_line want <<<"$row"
  pod refused Never '["true"]' "$spec_line" "$container_line" >"$W/refused.yaml"
  "${KUBELET[@]}" -f "$W/refused.yaml" run Pod/refused --uid refused >/dev/null 2>"$W/refused.err" && rc=0 || rc=$?
  e2e_expect $case "$what: refused" "2" "$rc"
  e2e_expect_contains $case "$what: the field named" "$want" "$(cat "$W/refused.err")"
done
e2e_expect $case "no pod was made" 0 "$("${CRI[@]}" ListPodSandbox | jq '.items | length')"

# --- The node before the installer ----------------------------------------------
case=node-pod
run node-own Pod/node-own
NODE_CID=$(ctr_field node-own id)
NODE_PID=$(ctr_field node-own pid)
e2e_expect $case "the node's own pod runs" CONTAINER_RUNNING "$(ctr_field node-own state)"
# node_pod_runs CASE: the node's own pod, the same container, the same pid.
node_pod_runs() {
  e2e_expect "$1" "the node's own pod runs on: its container, its state, its pid" \
    "$NODE_CID CONTAINER_RUNNING $NODE_PID" "$(status node-own | jq -r '.containers[0] | "\(.id) \(.state) \(.pid)"')"
}

case=not-ready
kube labels
e2e_expect $case "the node has no labels" "0 " "$RC $OUT"
kube run Pod/bundle --uid early
e2e_expect $case "a pod of the RuntimeClass is not admitted" \
  "3 kubelet.py: not admitted: the node's labels lack $LABEL" "$RC $ERR"

# --- The installer -----------------------------------------------------------
case=install
OLD_CONTAINERD=$(containerd_pid)
run installer-1 DaemonSet/mervane-installer
# Its pid as StartContainer left it: the restart may come at once.
INSTALLER_PID=$(jq -r '.containers[0].pid' <<<"$OUT")
INSTALLER_SHIM=$(awk '/^PPid:/ { print $2 }' "/proc/$INSTALLER_PID/status")
# Until the label appears: each sample the label's presence and the running
# containerd. The first time it is there, a pod of the RuntimeClass at once.
: >"$W/samples"
for _ in {1..3000}; do
  if [[ -e $READY ]]; then
    echo "label $(containerd_pid)" >>"$W/samples"
    "${CRI[@]}" Status '{"verbose": true}' | jq -r '.info.config' >"$W/config-at-label.json"
    expect_bundle $case at-label
    break
  fi
  echo "none $(containerd_pid)" >>"$W/samples"
  kill -0 "$INSTALLER_PID" 2>/dev/null || break
  sleep 0.02
done
wait_log installer-1 "waiting until stopped"
NEW_CONTAINERD=$(containerd_pid)
INSTALL_LOG="$LAYOUT_LINE
installed /opt/mervane/sbin/mervane-node
installed /opt/mervane/libexec/oci/hooks.d/mervane
installed /etc/cdi/mervane.json
wrote /etc/containerd/mervane-base-spec.json: containerd's default spec with the hook
/etc/containerd/config.toml: set plugins.\"io.containerd.grpc.v1.cri\".containerd (the old file: /var/lib/mervane/backups/etc/containerd/config.toml.TIME)
restarted containerd
node ready: $READY says $LABEL
waiting until stopped (stopping this process takes nothing down); looking at the node every $RECHECK s"
e2e_expect $case "the installer's log" "$INSTALL_LOG" "$(pod_log_untimed installer-1)"
e2e_expect $case "containerd restarted once, by the installer" "1 yes" \
  "$(restarts) $([[ $NEW_CONTAINERD != "$OLD_CONTAINERD" ]] && echo yes || echo no)"
e2e_expect $case "the installer's pod survives the restart: state and pid" "CONTAINER_RUNNING $INSTALLER_PID" \
  "$(ctr_field installer-1 state) $(ctr_field installer-1 pid)"
e2e_expect $case "its shim keeps it" "$INSTALLER_SHIM containerd-shim" \
  "$(awk '/^PPid:/ { print $2 }' "/proc/$INSTALLER_PID/status") $(cat "/proc/$INSTALLER_SHIM/comm")"
e2e_expect $case "the label: no sample had it before the restarted containerd ran" "" \
  "$(grep "^label $OLD_CONTAINERD$" "$W/samples" || true)"
e2e_expect $case "the label: the first sample with it, the restarted containerd" "label $NEW_CONTAINERD" \
  "$(grep -m1 '^label ' "$W/samples" || true)"
e2e_expect $case "when the label appeared, the running containerd had the handler" \
  "/etc/containerd/mervane-base-spec.json" \
  "$(jq -r '[.. | objects | .runtimes? | objects | .mervane? | objects | .baseRuntimeSpec // .base_runtime_spec] | first // "no handler mervane"' "$W/config-at-label.json")"
echo "     samples before the label: $(grep -c '^none ' "$W/samples")"
e2e_expect $case "the node's labels" "$LABEL" "$("${KUBELET[@]}" labels)"
# The node's state as docs/kubernetes.md shows it: mervane-node check run
# in the installer's container (kubectl exec), on the node's root.
"${CRI[@]}" --timeout 90 ExecSync "$(jq -cn --arg id "$(ctr_field installer-1 id)" \
  '{container_id: $id, cmd: ["/opt/mervane/sbin/mervane-node", "--host-root", "/host", "check"], timeout: 60}')" \
  >"$W/check.json"
CHECK=$(jq -r '.stdout | @base64d' "$W/check.json")
echo "     check in the installer's pod: exit code $(jq -r .exit_code "$W/check.json"), $(tail -n1 <<<"$CHECK")"
e2e_expect $case "check in the installer's pod: the hook where install put it, the handler" \
  "hook: /opt/mervane/libexec/oci/hooks.d/mervane: a static executable for this machine
  containerd-handler: enabled (RuntimeClass handler mervane)" \
  "$(grep -E '^hook: |^  containerd-handler: ' <<<"$CHECK")"
e2e_expect $case "mervane-node, the hook and the CDI file: the first image's" "same same same" "$(same_as "$V1")"
node_pod_runs $case

case=pods
expect_bundle $case bundle-1
run_to_end plain-1 plain
e2e_expect $case "a default pod: exit code and what it sees" "0
$E2E_PLAIN_VIEW" "$STATUS
$VIEW"
INSTALLED=$(config_bytes)

# --- A rolling update: the old pod stopped, then the new one -------------------
case=rollout
kube stop installer-1
e2e_expect $case "the old pod stopped" 0 "$RC"
e2e_expect $case "it ended on SIGTERM, well within its grace" "stopped by SIGTERM" "$(pod_log installer-1 | tail -n 1)"
e2e_expect $case "its exit code" 0 "$(jq -r '.containers[0].exit_code' <<<"$OUT")"
PID_BEFORE=$(containerd_pid)
run installer-2 DaemonSet/mervane-installer --image "install=$IMAGE_V2"
wait_log installer-2 "waiting until stopped"
e2e_expect $case "the new pod's log: what differs installed, the handler already there, no restart" \
  "$UPDATE_LOG" "$(pod_log installer-2)"
e2e_expect $case "no configuration byte changed" "$INSTALLED" "$(config_bytes)"
e2e_expect $case "no restart: the same containerd" "1 $PID_BEFORE" "$(restarts) $(containerd_pid)"
e2e_expect $case "mervane-node, the hook and the CDI file: the second image's" "same same same" "$(same_as "$V2")"
e2e_expect $case "the label stays" "$LABEL" "$("${KUBELET[@]}" labels)"
expect_bundle $case bundle-2
node_pod_runs $case

# --- Stopping the installer ----------------------------------------------------
case=stop
kube stop installer-2
e2e_expect $case "the pod stopped" "0 stopped by SIGTERM" "$RC $(pod_log installer-2 | tail -n 1)"
e2e_expect $case "the configuration stays" "$INSTALLED" "$(config_bytes)"
e2e_expect $case "the label and the files stay" "$LABEL ${NODE_FILES[*]}" "$("${KUBELET[@]}" labels) $(present "${NODE_FILES[@]}")"
e2e_expect $case "no restart" "1 $PID_BEFORE" "$(restarts) $(containerd_pid)"
expect_bundle $case bundle-3
node_pod_runs $case

# --- A clean-up that meets a pod of the RuntimeClass --------------------------------
# The manifest's choice when the drain's time is up: fail, nothing taken down
# (its time cut to 2 s, and no label grace: the label's going is the next
# case's).
case=drain-fails
run gpu Pod/gpu
GPU_CID=$(ctr_field gpu id)
e2e_expect $case "a pod of the RuntimeClass runs" CONTAINER_RUNNING "$(ctr_field gpu state)"
ON_TIMEOUT=$(/usr/bin/python3 -c 'import sys, yaml
[print(w[w.index("--on-drain-timeout") + 1]) for d in yaml.safe_load_all(open(sys.argv[1]))
 for c in d["spec"]["template"]["spec"]["containers"] for w in [c["command"]]]' "$CLEANUP_YAML")
e2e_expect $case "the manifest's choice when the drain's time is up" fail "$ON_TIMEOUT"
run cleanup-0 DaemonSet/mervane-cleanup --flag "uninstall:--label-grace=0" --flag "uninstall:--drain-timeout=2"
for _ in {1..300}; do
  [[ $(ctr_field cleanup-0 state) == CONTAINER_EXITED ]] && break
  sleep 0.1
done
e2e_expect $case "the clean-up's log: the label, the pod it waits for, then it fails" "$LAYOUT_LINE
label off: removed $READY
waiting up to 2 s for 1 container of the handler mervane to end: pod e2e/gpu (container main)
mervane-node: uninstall: still running after 2 s on the handler mervane: pod e2e/gpu (container main); nothing is taken down (delete those pods, or let the clean-up go on without them: --on-drain-timeout continue)" \
  "$(pod_log cleanup-0)"
e2e_expect $case "its exit code" 1 "$(ctr_field cleanup-0 exit_code)"
e2e_expect $case "nothing taken down: the configuration and the files stay" "$INSTALLED ${NODE_FILES[*]}" \
  "$(config_bytes) $(present "${NODE_FILES[@]}")"
e2e_expect $case "the label is gone, the pod runs on" "0 CONTAINER_RUNNING $GPU_CID" \
  "$("${KUBELET[@]}" labels | wc -l) $(ctr_field gpu state) $(ctr_field gpu id)"
kube stop cleanup-0

# --- The label follows the node ----------------------------------------------------
# An installer that looks every second (the manifest's interval cut short):
# the label comes back with it; the bundle goes, as after a reboot before
# the driver's bundle is mounted, and the label goes; the bundle is back,
# and so is the label.
case=follows
# wait_label yes|no: up to 15 s for the label to be there, or not.
wait_label() {
  local _ want=$1
  for _ in {1..150}; do
    [[ -e $READY ]] && [[ $want == yes ]] && return 0
    [[ ! -e $READY ]] && [[ $want == no ]] && return 0
    sleep 0.1
  done
  return 1
}
run installer-3 DaemonSet/mervane-installer --flag "install:--recheck-interval=1"
wait_log installer-3 "waiting until stopped"
e2e_expect $case "the installer labels the node again" "$LABEL" "$("${KUBELET[@]}" labels)"
mv /run/nvidia-bundle "$W/bundle.away"
e2e_expect $case "the bundle gone: the label goes" yes "$(wait_label no && echo yes || echo no)"
kube run Pod/bundle --uid no-bundle
e2e_expect $case "a pod of the RuntimeClass is not admitted" \
  "3 kubelet.py: not admitted: the node's labels lack $LABEL" "$RC $ERR"
mv "$W/bundle.away" /run/nvidia-bundle
e2e_expect $case "the bundle back: the label returns" yes "$(wait_label yes && echo yes || echo no)"
expect_bundle $case bundle-back
e2e_expect $case "the installer's log: the label went and came back" "node not ready: bundle: every container that asks for the bundle fails (the ready label is taken off)
node ready again: $READY says $LABEL" "$(pod_log installer-3 | grep -E '^node (not ready|ready again)')"
e2e_expect $case "no restart, no configuration byte changed" "1 $INSTALLED" "$(restarts) $(config_bytes)"
# What one look costs: the look is the node's check, run here as the node's
# mervane-node (without the pod's chroot), five times; then once under strace
# for the programs it runs and the files it opens.
look_ms=()
for _ in 1 2 3 4 5; do
  t=$(date +%s%N)
  /opt/mervane/sbin/mervane-node check >/dev/null 2>&1 || true
  look_ms+=("$((($(date +%s%N) - t) / 1000000))")
done
echo "     one look at the node (mervane-node check), 5 runs: ${look_ms[*]} ms"
if command -v strace >/dev/null; then
  strace -f -qq -e trace=execve,openat -e signal=none -o "$W/look.trace" /opt/mervane/sbin/mervane-node check >/dev/null 2>&1 || true
  echo "     one look runs: $(grep -E 'execve\(.* = 0$' "$W/look.trace" | grep -oE 'execve\("[^"]+"' | sed -E 's/.*\/([^/"]+)"?$/\1/' | sort | uniq -c | awk '{ printf "%s%s x%s", sep, $2, $1; sep = ", " }');" \
    "it and they open $(grep -cE 'openat\(.* = [0-9]+$' "$W/look.trace") files"
fi
if [[ -x /usr/bin/time ]]; then
  /usr/bin/time -o "$W/look.mem" -f %M /opt/mervane/sbin/mervane-node check >/dev/null 2>&1 || true
  echo "     one look's peak memory: $(tail -n1 "$W/look.mem") KiB (the largest of mervane-node and the programs it runs)"
fi
kube stop installer-3
e2e_expect $case "the installer stopped" "0 stopped by SIGTERM" "$RC $(pod_log installer-3 | tail -n 1)"

# --- The clean-up ----------------------------------------------------------------
# Its label grace, node-feature-discovery's minute, shortened to what the
# samples need to see the order.
case=cleanup
GRACE=3
INSTALLED_SUM=$(sha256sum </etc/containerd/config.toml | cut -d' ' -f1)
# Each sample: the label's presence, and whether config.toml is the
# installed one; taken from before the pod starts (on a loaded machine its
# start can take longer than the grace) until the pod is done.
: >"$W/samples"
(
  for _ in {1..6000}; do
    echo "$([[ -e $READY ]] && echo label || echo none)" \
      "$([[ $(sha256sum </etc/containerd/config.toml | cut -d' ' -f1) == "$INSTALLED_SUM" ]] && echo installed || echo changed)" >>"$W/samples"
    [[ -e $W/samples.stop ]] && break
    sleep 0.05
  done
) &
SAMPLER=$!
run cleanup-1 DaemonSet/mervane-cleanup --flag "uninstall:--label-grace=$GRACE" --flag "uninstall:--drain-timeout=120"
# The drain names the pod of the RuntimeClass, and goes on once it ends.
wait_log cleanup-1 "for 1 container of the handler mervane to end: pod e2e/gpu (container main)"
e2e_expect $case "while it drains, nothing is taken down" "$INSTALLED" "$(config_bytes)"
kube stop gpu
wait_log cleanup-1 "waiting until stopped"
touch "$W/samples.stop"
wait "$SAMPLER"
e2e_expect $case "the clean-up's log: the label first, the grace, the handler, the files" "$LAYOUT_LINE
label off: removed $READY
waiting $GRACE s for the label to go from the node
waiting up to 120 s for 1 container of the handler mervane to end: pod e2e/gpu (container main)
the handler's containers have ended
/etc/containerd/config.toml: restored plugins.\"io.containerd.grpc.v1.cri\".containerd (the old file: /var/lib/mervane/backups/etc/containerd/config.toml.TIME)
removed /etc/containerd/mervane-base-spec.json
restarted containerd
removed /etc/cdi/mervane.json
removed /opt/mervane/libexec/oci/hooks.d/mervane
removed /opt/mervane/sbin/mervane-node
$REMOVED_DIRS
taken down: the handler, its files and the ready label are gone from the node
waiting until stopped (stopping this process takes nothing down)" "$(pod_log_untimed cleanup-1)"
e2e_expect $case "config.toml byte for byte as before the install; the base spec gone" "$BEFORE_INSTALL" "$(config_bytes)"
e2e_expect $case "the label, the hook, mervane-node and the CDI file are gone" "" \
  "$(present "$READY" "${NODE_FILES[@]}")"
e2e_expect $case "no directory that install made is left" "" "$(present "${MADE_DIRS[@]}")"
e2e_expect $case "what stays in /var/lib/mervane: the lock and the backups" "backups node.lock" \
  "$(find /var/lib/mervane -mindepth 1 -maxdepth 1 -printf '%f\n' | sort | tr '\n' ' ' | sed 's/ $//')"
e2e_expect $case "no sample had the label with config.toml changed" "" "$(grep '^label changed$' "$W/samples" || true)"
e2e_expect $case "the label went first: samples in the grace, without it, config.toml as installed" yes \
  "$(grep -q '^none installed$' "$W/samples" && echo yes || echo no)"
echo "     samples: $(sort "$W/samples" | uniq -c | awk '{ printf "%s%s %s: %s", sep, $2, $3, $1; sep = ", " }')"
e2e_expect $case "containerd restarted" "2" "$(restarts)"
e2e_expect $case "the clean-up's pod waits" CONTAINER_RUNNING "$(ctr_field cleanup-1 state)"
kube run Pod/bundle --uid after-cleanup
e2e_expect $case "a pod of the RuntimeClass is not admitted" \
  "3 kubelet.py: not admitted: the node's labels lack $LABEL" "$RC $ERR"
E2E_CRI_HANDLER=mervane e2e_cri_run_in_pod $case-handler '{}' '{}' '[]' '["true"]'
e2e_expect_contains $case "the handler is gone from the running containerd" 'no runtime for "mervane" is configured' "$CREATE"
node_pod_runs $case
kube stop cleanup-1
e2e_expect $case "the clean-up's pod stopped" "0 stopped by SIGTERM" "$RC $(pod_log cleanup-1 | tail -n 1)"

# --- Two installers at once ------------------------------------------------------
# A rollout's overlap on a node without mervane: the first pod (the first
# image) is held in its restart of containerd, with the lock; the second (the
# second image) starts meanwhile and waits for the lock; then the first goes
# on.
case=overlap
touch "$HOLD"
: >"$SYSTEMCTL_LOG"
run overlap-a DaemonSet/mervane-installer
for _ in {1..600}; do
  grep -q 'systemctl restart containerd.service' "$SYSTEMCTL_LOG" && break
  sleep 0.1
done
e2e_expect $case "the first pod is in its restart" 1 "$(grep -c 'systemctl restart containerd.service' "$SYSTEMCTL_LOG")"
run overlap-b DaemonSet/mervane-installer --image "install=$IMAGE_V2"
B_PID=$(ctr_field overlap-b pid)
for _ in {1..100}; do
  grep -qE "^[0-9]+: -> FLOCK +ADVISORY +WRITE +$B_PID " /proc/locks && break
  sleep 0.1
done
e2e_expect $case "the second pod waits for the lock" "1" \
  "$(grep -cE "^[0-9]+: -> FLOCK +ADVISORY +WRITE +$B_PID " /proc/locks || true)"
WAITING='waiting for another run of mervane-node to end \(pid [0-9]+, install, since [0-9TZ:-]+, holding /var/lib/mervane/node.lock\), at most 60 s$'
# Its first line names the node's containerd (said before the lock), then
# who holds the lock, and nothing else.
e2e_expect $case "the second pod has said only the node's containerd and who holds the lock" \
  "1 1 2" "$(pod_log overlap-b | grep -cxF "$LAYOUT_LINE") $(pod_log overlap-b | grep -cE "$WAITING") \
$(pod_log overlap-b | wc -l)"
e2e_expect $case "meanwhile the node has the first image's files" "same same same" "$(same_as "$V1")"
rm "$HOLD"
wait_log overlap-a "waiting until stopped"
wait_log overlap-b "waiting until stopped"
a_ready=$(log_times overlap-a | awk '/ node ready: / { print $1 }')
b_first=$(log_times overlap-b | grep -vE "$WAITING" | grep -vF "$LAYOUT_LINE" | awk 'NR == 1 { print $1 }')
e2e_expect $case "the second pod's first line comes after the first's node ready" yes \
  "$( ((b_first > a_ready)) && echo yes || echo "no: $b_first <= $a_ready")"
e2e_expect $case "the first pod's log: the first install's" "$INSTALL_LOG" "$(pod_log_untimed overlap-a)"
e2e_expect $case "the second pod's log: what differs installed, the handler already there, no restart" \
  "$UPDATE_LOG" "$(pod_log overlap-b | grep -vE "$WAITING")"
e2e_expect $case "one restart" 1 "$(restarts)"
e2e_expect $case "then it has the second image's files" "same same same" "$(same_as "$V2")"
e2e_expect $case "the configuration is the first install's" "$INSTALLED" "$(config_bytes)"
expect_bundle $case bundle-4
node_pod_runs $case
kube stop overlap-a
kube stop overlap-b

# --- A pod of the RuntimeClass that outlives the clean-up ------------------------------
# The clean-up told to go on when its drain's time is up: the pod runs on;
# an exec into it and the kubelet's new attempt once its container ended
# meet a containerd without the handler.
case=outlived
run gpu-2 Pod/gpu
GPU_PID=$(ctr_field gpu-2 pid)
run cleanup-2 DaemonSet/mervane-cleanup --flag "uninstall:--label-grace=0" --flag "uninstall:--drain-timeout=1" \
  --flag "uninstall:--on-drain-timeout=continue"
wait_log cleanup-2 "waiting until stopped"
e2e_expect_contains $case "the clean-up goes on, and says what that pod is in for" \
  "going on after 1 s with pod e2e/gpu (container main) still running: a restart of their containers, and exec into them, will fail
/etc/containerd/config.toml: restored" "$(pod_log_untimed cleanup-2)"
e2e_expect $case "the pod runs on: the same container, the same pid" "CONTAINER_RUNNING $GPU_PID" \
  "$(ctr_field gpu-2 state) $(ctr_field gpu-2 pid)"
"${CRI[@]}" ExecSync "$(jq -cn --arg id "$(ctr_field gpu-2 id)" '{container_id: $id, cmd: ["true"], timeout: 10}')" \
  >"$W/exec.out" 2>&1 && exec_rc=0 || exec_rc=$?
echo "     exec into it after the clean-up: $( ((exec_rc == 0)) && echo "ran, exit code $(jq -r .exit_code "$W/exec.out")" || echo "failed: $(tail -n1 "$W/exec.out")")"
"${CRI[@]}" StopContainer "$(jq -cn --arg id "$(ctr_field gpu-2 id)" '{container_id: $id, timeout: 2}')" >/dev/null
kube restart Pod/gpu --uid gpu-2
e2e_expect_contains $case "the kubelet's new attempt for its container fails" 'no runtime for "mervane" is configured' "$ERR"
echo "     the new attempt: $ERR"
kube stop gpu-2
e2e_expect $case "the pod is removed" 0 "$RC"
kube stop cleanup-2

# --- The end -----------------------------------------------------------------------
case=end
node_pod_runs $case
kube stop node-own
e2e_expect $case "no pod left" 0 "$("${CRI[@]}" ListPodSandbox | jq '.items | length')"
e2e_containerd_stop
e2e_expect $case "containerd and its loop stopped, no shim left" "" "$(pgrep -a containerd || true)"
echo "e2e_installer took $((($(date +%s%N) - T0) / 1000000)) ms"
