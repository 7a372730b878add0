#!/usr/bin/env bash
# The installer image's DaemonSets (packaging/kubernetes/mervane-installer.yaml
# and mervane-cleanup.yaml, the files themselves) on the stand-in k3s and
# RKE2 nodes of tests/e2e/distro.sh, run by tests/e2e/kubelet.py through the
# CRI service on the distribution's socket, /run/k3s/containerd/containerd.sock,
# with the image scripts/image.sh builds (dist/mervane-installer-VERSION.tar,
# made first where dist/ has none).
#
# Two nodes, one after the other, in this sandbox (overlays over /etc, /var,
# /opt and /usr; / made shared for the pods' hostPath / with
# HostToContainer; containerd's snapshots on a tmpfs of their own, since
# overlay snapshots cannot lie on the overlay of /var):
#   k3s   k3s.service, the newer releases' form (the rendered file imports
#         the drop-in directory): on containerd 2 the route is the drop-in,
#         on 1.x the template; the node has no /etc/containerd, as a k3s
#         node has none;
#   RKE2  rke2-agent.service (an agent's unit), the older form (no imports,
#         no template yet): the template; the node keeps the
#         /etc/containerd of Debian's package, whose containerd.service is
#         not there.
# The node's systemctl is a stand-in bound over the system's: it shows the
# distribution's unit active (every other not found) and its restart is the
# stand-in unit's (distro.sh: containerd stopped by its pid, the file
# rendered anew, containerd started again). mervane-node in the pod runs it
# under /host in an environment of its own, so every path is written into
# it. The images (the installer's, a sandbox image from tests/e2e/pause.c,
# busybox) are imported into the distribution's containerd (k8s.io).
#
# For each node: a pod of the RuntimeClass is not admitted before the
# install; the installer's log begins with the line naming the layout, the
# distribution's unit is restarted once (its file rendered anew), the ready
# label appears only once the restarted containerd runs, the route is in the
# drop-in or the template (the rendered file left to the distribution); a
# pod of the RuntimeClass gets the bundle, a default pod nothing; another
# restart of the unit (a render anew) keeps the route; the installer
# stopped, the clean-up takes the label off before it restarts the unit,
# gives the distribution's containerd directory and /etc/containerd back
# byte for byte (or leaves no file where there was none), removes the files
# and directories install made, leaves in /var/lib/mervane only what
# docs/kubernetes.md says stays, and the running containerd no longer has
# the handler. The clean-up's label grace is 2 s here (kubelet.py --flag),
# not the manifest's 70: the stand-in reads the label files itself.
# Usage: installer_distro_test.sh HOOK
E2E_NEEDS=(containerd ctr containerd-shim-runc-v2 runc gcc tar sha256sum /usr/bin/python3)
# shellcheck source=tests/e2e/lib.sh  # the path from the top of the tree
source "$(dirname "$0")/lib.sh"
# shellcheck source=tests/e2e/distro.sh  # the path from the top of the tree
source "$(dirname "$0")/distro.sh"
# shellcheck source=tests/e2e/kube.sh  # the path from the top of the tree
source "$(dirname "$0")/kube.sh"
e2e_enter "$@"
/usr/bin/python3 -c 'import grpc, google.protobuf, yaml' 2>/dev/null ||
  e2e_skip "Debian's python3-grpcio, python3-protobuf or python3-yaml is missing (scripts/deps.sh test installs them)"
T0=$(date +%s%N)
LAYOUT=$(e2e_containerd_layout)
echo "containerd: $(containerd --version) (configuration version ${LAYOUT:-unknown})"

# --- The installer image -------------------------------------------------------
kube_installer_files

# --- What both nodes share -------------------------------------------------------
[[ -d /opt ]] || mkdir /opt
# Debian's /etc/containerd as this machine has it, for the node that keeps it.
[[ ! -d /etc/containerd ]] || cp -a /etc/containerd "$W/etc-containerd"
e2e_overlay /etc /var /opt /usr
mount --make-rshared /
mkdir -p /run/systemd/system
e2e_make_bundle
SANDBOX_IMAGE=e2e.invalid/pause:1
IMAGE=e2e.invalid/busybox:1
kube_images "$SANDBOX_IMAGE" "$IMAGE"
READY=/etc/kubernetes/node-feature-discovery/features.d/mervane
LABEL=feature.node.kubernetes.io/mervane-ready=true
NODE_FILES=(/opt/mervane/sbin/mervane-node /opt/mervane/libexec/oci/hooks.d/mervane /etc/cdi/mervane.json)
CRI=(/usr/bin/python3 "$E2E_DIR/cri.py" --address /run/k3s/containerd/containerd.sock --timeout 10
  --cache "$W/cri-schema.pb")
KUBELET=(/usr/bin/python3 "$E2E_DIR/kubelet.py" --address /run/k3s/containerd/containerd.sock
  --cache "$W/cri-schema.pb" --log-root "$W/pods" --cgroup-parent "/$E2E_TAG"
  -f "$INSTALLER_YAML" -f "$CLEANUP_YAML")
{
  pod bundle Never '["/e2e-check"]' 'runtimeClassName: mervane'
  pod plain Never "$(jq -cn --arg c "$E2E_PLAIN_CHECK" '["sh", "-c", $c]')"
} >"$W/pods.yaml"

# The node's systemctl: the stand-in, over the system's (mervane-node runs
# the node's programs from the system's directories first), or where there
# is none, in /usr/local/sbin. Its text is the node's (write_systemctl).
SYSTEMCTL=$W/sbin/systemctl
SYSTEMCTL_LOG=$W/systemctl.log
mkdir -p "$W/sbin"
: >"$SYSTEMCTL"
chmod 0755 "$SYSTEMCTL"
if [[ -e /usr/bin/systemctl ]]; then
  mount --bind "$SYSTEMCTL" /usr/bin/systemctl
else
  mkdir -p /usr/local/sbin
  ln -s "$SYSTEMCTL" /usr/local/sbin/systemctl
fi
# write_systemctl: the stand-in for the node distro_init made: its unit
# loaded and active, every other not found; `restart` of its unit is the
# stand-in unit's. Each call is logged with its time in $SYSTEMCTL_LOG.
write_systemctl() {
  cat >"$SYSTEMCTL" <<EOF
#!/bin/bash
# The node's systemctl, as far as mervane-node uses it, for
# installer_distro_test.sh: $DISTRO_UNIT is the active unit.
echo "\$(date +%s%N) systemctl \$*" >>$SYSTEMCTL_LOG
unit=\${!#}
case "\$*" in
  "show --property=LoadState --value $DISTRO_UNIT") echo loaded ;;
  "show --property=LoadState --value "*) echo not-found ;;
  "show --property=LoadState,ActiveState,ExecStart -- $DISTRO_UNIT")
    printf 'LoadState=loaded\nActiveState=active\nExecStart=\n' ;;
  "show --property=LoadState,ActiveState,ExecStart -- "*)
    printf 'LoadState=not-found\nActiveState=inactive\nExecStart=\n' ;;
  "restart $DISTRO_UNIT") exec $DISTRO_UNIT_SCRIPT restart ;;
  "restart "*) echo "Failed to restart \$unit: Unit \$unit not found." >&2; exit 5 ;;
  *) echo "systemctl (the test's stand-in): not supported: \$*" >&2; exit 1 ;;
esac
EOF
}
restarts() { grep -c " systemctl restart $DISTRO_UNIT$" "$SYSTEMCTL_LOG" || true; }
renders() { wc -l <"$DISTRO_RENDERS"; }
# Every file and directory under the distribution's containerd directory
# (but the rendered file, the distribution's) and /etc/containerd, the
# files by their content; a directory that is not there shows nothing.
files_state() {
  local d
  for d in "$DISTRO_ETC" /etc/containerd; do
    [[ ! -d $d ]] || find "$d" \( -type d -printf 'dir %p\n' \) -o \
      \( -type f ! -path "$DISTRO_CONFIG" -exec sha256sum {} + \)
  done | sort
}
# route_lines -v|"" LOG: the lines of a pod's LOG after its first that
# name the route's place (the template, the drop-in directory), or with -v
# the others (and the first).
route_lines() {
  awk -v t="$DISTRO_TEMPLATE" -v d="$DISTRO_DROPINS" -v others="${1:+1}" \
    'NR > 1 && (index($0, t) || index($0, d)) { if (!others) print; next } others { print }' "$2"
}
# route_before_restart LOG: yes where the LOG has route lines, all of them
# before its line of the unit's restart.
route_before_restart() {
  awk -v t="$DISTRO_TEMPLATE" -v d="$DISTRO_DROPINS" -v r="restarted $DISTRO_UNIT" '
    $0 == r { restart = NR }
    NR > 1 && (index($0, t) || index($0, d)) { n++; if (!restart) before++ }
    END { print (n > 0 && n == before && restart) ? "yes" : "no: " n " route lines, " before " before the restart at line " restart }' "$1"
}
# present FILE...: those of the FILEs that are there, on one line.
present() {
  local f out=()
  for f; do [[ ! -e $f ]] || out+=("$f"); done
  echo "${out[*]}"
}

# node_case CASE KIND FORM UNIT ETC: one node, from its start to the
# clean-up; ETC is "none" (no /etc/containerd) or "debian" (the package's,
# where this machine has it).
node_case() {
  local case=$1 kind=$2 form=$3 unit=$4 etc=$5 cri way what who
  # This machine's settings in the distribution's base: the sandbox image,
  # and restrict_oom_score_adj (root here lacks CAP_SYS_RESOURCE).
  if [[ $LAYOUT == 2 ]]; then
    DISTRO_BASE_CRI="  sandbox_image = \"$SANDBOX_IMAGE\"
  restrict_oom_score_adj = true"
    cri='plugins."io.containerd.grpc.v1.cri"'
  else
    DISTRO_BASE_CRI="  restrict_oom_score_adj = true

[plugins.\"io.containerd.cri.v1.images\".pinned_images]
  sandbox = \"$SANDBOX_IMAGE\""
    cri='plugins."io.containerd.cri.v1.runtime"'
  fi
  # A node that has not had mervane: no state of mervane-node, no label.
  rm -rf /var/lib/mervane /etc/containerd /etc/kubernetes
  [[ $etc == none || ! -d $W/etc-containerd ]] || cp -a "$W/etc-containerd" /etc/containerd
  distro_init "$kind" "$form" "$unit"
  # containerd's overlay snapshots cannot lie on the overlay of /var.
  mountpoint -q "$DISTRO_DATA/agent/containerd" ||
    mount -t tmpfs -o mode=0700 tmpfs "$DISTRO_DATA/agent/containerd"
  write_systemctl
  : >"$SYSTEMCTL_LOG"
  distro_start
  local a _
  for a in "$W/pause.tar" "$W/busybox.tar" "$ARCHIVE"; do
    "${DISTRO_CTR[@]}" --namespace k8s.io image import "$a" >"$W/import.log" 2>&1 ||
      { cat "$W/import.log"; exit 1; }
  done
  for _ in {1..100}; do
    "${CRI[@]}" --timeout 1 Version >/dev/null 2>&1 && break
    sleep 0.1
  done
  "${CRI[@]}" ListImages >"$W/images.json" ||
    { echo "FAIL: the CRI service of $kind does not answer" >&2; cat "$DISTRO_LOG" >&2; exit 1; }
  e2e_expect "$case" "the distribution's CRI service lists the images, the installer's under its manifests' name" \
    "$(printf '%s\n' "$IMAGE" "$INSTALLER_IMAGE" "$SANDBOX_IMAGE" | sort)" \
    "$(jq -r '.images[].repo_tags[]' "$W/images.json" | sort)"

  if [[ $form == imports && $LAYOUT == 3 ]]; then way=drop-in; else way=template; fi
  if [[ $way == drop-in ]]; then what="the drop-in $DISTRO_DROPINS/mervane.toml (version $LAYOUT)"; else
    what="the template $DISTRO_TEMPLATE (version $LAYOUT, new)"
  fi
  who="containerd of k3s"
  [[ $kind == k3s ]] || who="containerd of RKE2"
  local layout_line="$who ($DISTRO_UNIT), $DISTRO_CONFIG, $DISTRO_SOCK: the route in $what"
  local made=() d
  for d in /opt/mervane /opt/mervane/sbin /opt/mervane/libexec /opt/mervane/libexec/oci \
    /opt/mervane/libexec/oci/hooks.d /etc/cdi /etc/containerd /etc/kubernetes \
    /etc/kubernetes/node-feature-discovery "$(dirname "$READY")" "$DISTRO_DROPINS"; do
    [[ -d $d ]] || made+=("$d")
  done
  # The clean-up's lines for the directories install made (the route's own,
  # /etc/containerd and the drop-in directory, come with the route's lines):
  # deepest first.
  local removed_dirs
  removed_dirs=$(for i in "${!made[@]}"; do
    [[ ${made[i]} == /etc/containerd || ${made[i]} == "$DISTRO_DROPINS" ]] ||
      echo "${#made[i]} $i ${made[i]}"
  done | sort -k1,1nr -k2,2n | awk '{ print "removed " $3 "/" }')
  local before
  before=$(files_state)

  # --- Before the install ---
  kube labels
  e2e_expect "$case" "the node has no labels" "0 " "$RC $OUT"
  kube run Pod/bundle --uid "$case-early"
  e2e_expect "$case" "a pod of the RuntimeClass is not admitted" \
    "3 kubelet.py: not admitted: the node's labels lack $LABEL" "$RC $ERR"

  # --- The installer ---
  local old_pid r0 new_pid
  old_pid=$(distro_pid)
  r0=$(renders)
  run "$case-installer" DaemonSet/mervane-installer
  local installer_pid
  installer_pid=$(jq -r '.containers[0].pid' <<<"$OUT")
  # Until the label appears: each sample the label's presence and the
  # running containerd; the first time it is there, a pod of the
  # RuntimeClass at once.
  : >"$W/samples"
  for _ in {1..3000}; do
    if [[ -e $READY ]]; then
      echo "label $(distro_pid)" >>"$W/samples"
      expect_bundle "$case" "$case-at-label"
      break
    fi
    echo "none $(distro_pid)" >>"$W/samples"
    kill -0 "$installer_pid" 2>/dev/null || break
    sleep 0.02
  done
  wait_log "$case-installer" "waiting until stopped"
  new_pid=$(distro_pid)
  e2e_expect "$case" "the installer's first line names the layout" "$layout_line" \
    "$(pod_log "$case-installer" | head -n 1)"
  pod_log_untimed "$case-installer" >"$W/$case-install.log"
  e2e_expect "$case" "the installer's log, the route's lines aside" "$layout_line
installed /opt/mervane/sbin/mervane-node
installed /opt/mervane/libexec/oci/hooks.d/mervane
installed /etc/cdi/mervane.json
wrote /etc/containerd/mervane-base-spec.json: containerd's default spec with the hook
restarted $DISTRO_UNIT
node ready: $READY says $LABEL
waiting until stopped (stopping this process takes nothing down); looking at the node every $RECHECK s" \
    "$(route_lines -v "$W/$case-install.log")"
  if [[ $way == drop-in ]]; then
    e2e_expect_contains "$case" "the installer's route lines: the drop-in created" \
      "created $DISTRO_DROPINS/mervane.toml" "$(route_lines "" "$W/$case-install.log")"
  else
    e2e_expect "$case" "the installer's route line: the template created" \
      "created the template $DISTRO_TEMPLATE: the route's lines after its base line ($DISTRO_UNIT renders $DISTRO_CONFIG from it when it starts)" \
      "$(route_lines "" "$W/$case-install.log")"
  fi
  e2e_expect "$case" "the installer's route lines come before the restart" yes \
    "$(route_before_restart "$W/$case-install.log")"
  e2e_expect "$case" "the distribution's unit restarted once, rendering anew, a new containerd" \
    "1 $((r0 + 1)) yes" "$(restarts) $(renders) $([[ $new_pid != "$old_pid" ]] && echo yes || echo no)"
  e2e_expect "$case" "the installer's pod survives the restart" "CONTAINER_RUNNING $installer_pid" \
    "$(ctr_field "$case-installer" state) $(ctr_field "$case-installer" pid)"
  e2e_expect "$case" "the label: no sample had it before the restarted containerd ran" "" \
    "$(grep "^label $old_pid$" "$W/samples" || true)"
  e2e_expect "$case" "the label: the first sample with it, the restarted containerd" "label $new_pid" \
    "$(grep -m1 '^label ' "$W/samples" || true)"
  echo "     samples before the label: $(grep -c '^none ' "$W/samples")"
  e2e_expect "$case" "the node's labels" "$LABEL" "$("${KUBELET[@]}" labels)"
  e2e_expect_contains "$case" "the rendered file is the distribution's (its generated line)" \
    "# File generated by $kind" "$(head -n 1 "$DISTRO_CONFIG")"
  if [[ $way == drop-in ]]; then
    e2e_expect "$case" "the drop-in: the handler's table in the rendered file's version; no template" \
      "version = $LAYOUT 1 no" \
      "$(grep '^version' "$DISTRO_DROPINS/mervane.toml") $(grep -c "^\[$cri.containerd.runtimes.mervane\]" "$DISTRO_DROPINS/mervane.toml") \
$([[ -e $DISTRO_TEMPLATE ]] && echo yes || echo no)"
    e2e_expect "$case" "the rendered file has no handler of mervane's" 0 "$(grep -c mervane "$DISTRO_CONFIG" || true)"
  else
    e2e_expect "$case" "the template: its base line first, the handler's table once" \
      '{{ template "base" . }} 1' \
      "$(head -n 1 "$DISTRO_TEMPLATE") $(grep -c "^\[$cri.containerd.runtimes.mervane\]" "$DISTRO_TEMPLATE")"
    e2e_expect "$case" "the rendered file: the stand-in's render of that template" yes \
      "$(grep -qxF "[$cri.containerd.runtimes.mervane]" "$DISTRO_CONFIG" && echo yes || echo no)"
  fi
  e2e_expect "$case" "the installer's files on the node" "${NODE_FILES[*]}" "$(present "${NODE_FILES[@]}")"

  # --- Pods ---
  expect_bundle "$case" "$case-bundle"
  run_to_end "$case-plain" plain
  e2e_expect "$case" "a default pod: exit code and what it sees" "0
$E2E_PLAIN_VIEW" "$STATUS
$VIEW"

  # --- A restart of the unit renders anew, and keeps the route ---
  distro_restart
  e2e_expect "$case" "a restart of the unit rendered again" "$((r0 + 2))" "$(renders)"
  expect_bundle "$case" "$case-bundle-again"
  e2e_expect "$case" "the label stays" "$LABEL" "$("${KUBELET[@]}" labels)"

  # --- The clean-up ---
  kube stop "$case-installer"
  e2e_expect "$case" "the installer stopped" "0 stopped by SIGTERM" "$RC $(pod_log "$case-installer" | tail -n 1)"
  e2e_expect "$case" "stopping it took nothing down" "$LABEL ${NODE_FILES[*]}" \
    "$("${KUBELET[@]}" labels) $(present "${NODE_FILES[@]}")"
  local r1
  r1=$(renders)
  # Each sample: the label's presence and the renders so far.
  : >"$W/samples"
  (
    for _ in {1..6000}; do
      echo "$([[ -e $READY ]] && echo label || echo none) $(wc -l <"$DISTRO_RENDERS")" >>"$W/samples"
      [[ -e $W/samples.stop ]] && break
      sleep 0.05
    done
  ) &
  local sampler=$!
  run "$case-cleanup" DaemonSet/mervane-cleanup --flag "uninstall:--label-grace=2"
  wait_log "$case-cleanup" "waiting until stopped"
  touch "$W/samples.stop"
  wait "$sampler"
  rm "$W/samples.stop"
  # The template there now is mervane-node's own where there was none.
  [[ $way == drop-in ]] || layout_line=${layout_line/%", new)"/", mervane-node's own)"}
  e2e_expect "$case" "the clean-up's first line names the layout" "$layout_line" \
    "$(pod_log "$case-cleanup" | head -n 1)"
  pod_log_untimed "$case-cleanup" >"$W/$case-cleanup.log"
  local etc_line=''
  [[ " ${made[*]} " != *" /etc/containerd "* ]] || etc_line=$'\nremoved /etc/containerd/ (mervane-node made it)'
  e2e_expect "$case" "the clean-up's log, the route's lines aside: the label first, the grace, the files" \
    "$layout_line
label off: removed $READY
waiting 2 s for the label to go from the node
no container runs the handler mervane
removed /etc/containerd/mervane-base-spec.json$etc_line
restarted $DISTRO_UNIT
removed /etc/cdi/mervane.json
removed /opt/mervane/libexec/oci/hooks.d/mervane
removed /opt/mervane/sbin/mervane-node
$removed_dirs
taken down: the handler, its files and the ready label are gone from the node
waiting until stopped (stopping this process takes nothing down)" "$(route_lines -v "$W/$case-cleanup.log")"
  if [[ $way == drop-in ]]; then
    e2e_expect_contains "$case" "the clean-up's route lines: the drop-in removed" \
      "removed $DISTRO_DROPINS/mervane.toml" "$(route_lines "" "$W/$case-cleanup.log")"
    e2e_expect_contains "$case" "the clean-up's route lines: the directory made for it removed" \
      "removed $DISTRO_DROPINS/ (mervane-node made it)" "$(route_lines "" "$W/$case-cleanup.log")"
  else
    e2e_expect "$case" "the clean-up's route line: the template removed" \
      "removed the template $DISTRO_TEMPLATE (mervane-node made it) (the old file: /var/lib/mervane/backups$DISTRO_TEMPLATE.TIME)" \
      "$(route_lines "" "$W/$case-cleanup.log")"
  fi
  e2e_expect "$case" "the clean-up's route lines come before the restart" yes \
    "$(route_before_restart "$W/$case-cleanup.log")"
  e2e_expect "$case" "the unit restarted once more, rendering anew" "2 $((r1 + 1))" "$(restarts) $(renders)"
  e2e_expect "$case" "no sample had the label after the unit's restart" "" \
    "$(grep -v " $r1$" "$W/samples" | grep '^label' || true)"
  e2e_expect "$case" "the label went first: samples without it, before the restart" yes \
    "$(grep -q "^none $r1$" "$W/samples" && echo yes || echo no)"
  e2e_expect "$case" "the distribution's containerd directory and /etc/containerd: byte for byte as before" \
    "$before" "$(files_state)"
  e2e_expect "$case" "the label, the hook, mervane-node and the CDI file are gone" "" \
    "$(present "$READY" "${NODE_FILES[@]}")"
  e2e_expect "$case" "no directory that install made is left" "" "$(present "${made[@]}")"
  e2e_expect "$case" "what stays in /var/lib/mervane: the lock and the backups" "backups node.lock" \
    "$(find /var/lib/mervane -mindepth 1 -maxdepth 1 -printf '%f\n' | sort | tr '\n' ' ' | sed 's/ $//')"
  kube run Pod/bundle --uid "$case-after"
  e2e_expect "$case" "a pod of the RuntimeClass is not admitted" \
    "3 kubelet.py: not admitted: the node's labels lack $LABEL" "$RC $ERR"
  E2E_CRI_HANDLER=mervane e2e_cri_run_in_pod "$case-handler" '{}' '{}' '[]' '["true"]'
  e2e_expect_contains "$case" "the handler is gone from the running containerd" \
    'no runtime for "mervane" is configured' "$CREATE"
  kube stop "$case-cleanup"
  e2e_expect "$case" "the clean-up's pod stopped" "0 stopped by SIGTERM" "$RC $(pod_log "$case-cleanup" | tail -n 1)"
  e2e_expect "$case" "no pod left" 0 "$("${CRI[@]}" ListPodSandbox | jq '.items | length')"
  distro_stop
  e2e_expect "$case" "the distribution's containerd stopped, no shim left" "" "$(pgrep -a containerd || true)"
}

node_case k3s-imports k3s imports k3s.service none
node_case rke2-agent rke2 none rke2-agent.service debian
echo "e2e_installer_distro took $((($(date +%s%N) - T0) / 1000000)) ms"
