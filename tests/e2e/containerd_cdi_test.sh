#!/usr/bin/env bash
# containerd 1.7 or newer with CDI in its CRI plugin (`enable_cdi = true`,
# `cdi_spec_dirs`) and the installed CDI file in /etc/cdi: a Kubernetes pod,
# made through the CRI API (tests/e2e/cri.py) as a kubelet makes it, whose
# container asks for mervane.dev/bundle=all the ways a device plugin and a
# newer kubelet do, gets the hook with no runtime handler of its own:
# - the annotation cdi.k8s.io/<any name> on the container;
# - the CRI field CDI_devices of the container;
# - both at once (the hook runs once: a second run would fail on the first
#   one's read-only mounts);
# - neither, or the annotation on the pod alone: nothing;
# - an unknown device fails CreateContainer, a failing hook StartContainer,
#   each with its error.
# Skips where containerd is older than 1.7 (Debian 12's 1.6 has no CDI; the
# runtime handler of containerd_test.sh is the way there).
#
# containerd runs with its own root, state and socket as
# e2e_containerd_start starts it (lib.sh); the pod shares the
# host's network (no CNI) and its cgroups go under this test's parent. /etc,
# /var and /opt are overlays in this namespace.
# Usage: containerd_cdi_test.sh HOOK
E2E_NEEDS=(containerd ctr containerd-shim-runc-v2 runc tar /usr/bin/python3)
# shellcheck source=tests/e2e/lib.sh  # the path from the top of the tree
source "$(dirname "$0")/lib.sh"
version=$(containerd --version 2>/dev/null | grep -oE ' v?[0-9]+\.[0-9]+' | head -1 | tr -d ' v' || true)
IFS=. read -r major minor <<<"${version:-0.0}"
((major > 1 || (major == 1 && minor >= 7))) ||
  e2e_unsupported "containerd ${version:-(no version)} has no CDI in its CRI plugin: containerd 1.7 or newer has it"
e2e_enter "$@"
/usr/bin/python3 -c 'import grpc, google.protobuf' 2>/dev/null ||
  e2e_skip "Debian's python3-grpcio or python3-protobuf is missing (scripts/deps.sh test installs them)"
HERE=$(dirname "$0")
echo "containerd: $(containerd --version) (configuration version $(e2e_containerd_layout))"

e2e_overlay /etc /var /opt
e2e_containerd_init --cri
IMAGE=localhost/mervane-e2e:1
mkdir -p "$W/cni" /etc/cdi
sed "s|@MERVANE_HOOK_PATH@|$HOOK|" "$HERE/../../packaging/cdi.json.in" >/etc/cdi/mervane.json
# write_config ENABLE_CDI: containerd's configuration, in this containerd's
# layout (containerd 2: version 3, the CRI runtime's settings and the
# sandbox image in plugins of their own; CDI is on by default there, and
# written out all the same); the pods' sandbox image is the test's busybox
# image. (restrict_oom_score_adj: root in a machine's container may lack
# CAP_SYS_RESOURCE, and the sandbox's score stays as it is.)
LAYOUT=$(e2e_containerd_layout)
write_config() {
  if [[ $LAYOUT == 3 ]]; then
    cat >/etc/containerd/config.toml <<TOML
version = 3
[plugins."io.containerd.cri.v1.runtime"]
  enable_cdi = $1
  cdi_spec_dirs = ["/etc/cdi", "/var/run/cdi"]
  restrict_oom_score_adj = true
  [plugins."io.containerd.cri.v1.runtime".cni]
    conf_dir = "$W/cni"
[plugins."io.containerd.cri.v1.images".pinned_images]
  sandbox = "$IMAGE"
TOML
  else
    cat >/etc/containerd/config.toml <<TOML
version = 2
[plugins."io.containerd.grpc.v1.cri"]
  enable_cdi = $1
  cdi_spec_dirs = ["/etc/cdi", "/var/run/cdi"]
  sandbox_image = "$IMAGE"
  restrict_oom_score_adj = true
  [plugins."io.containerd.grpc.v1.cri".cni]
    conf_dir = "$W/cni"
TOML
  fi
}

write_config true
e2e_containerd_start --cri
"${CRI[@]}" --fields ContainerConfig | grep -qx CDI_devices ||
  e2e_expect setup "ContainerConfig has CDI_devices" present absent
e2e_make_rootfs "$W/rootfs"
e2e_oci_image "$W/rootfs" "$IMAGE" '["sleep", "3600"]' "$W/image.tar"
e2e_containerd_import "$W/image.tar"
e2e_expect setup "the image, as CRI sees it" "$IMAGE" \
  "$("${CRI[@]}" ImageStatus "{\"image\": {\"image\": \"$IMAGE\"}}" | jq -r '.image.repo_tags[]')"
e2e_make_bundle

# How a container asks for the device, and what it sees.
PROBE_NONE=$(jq -cn --arg c "$E2E_PLAIN_CHECK" '["sh", "-c", $c]')
# shellcheck disable=SC2016  # the container's shell expands it
PROBE_ALL='["sh", "-c", "/e2e-check; echo \"MERVANE_CDI_DEVICE=$MERVANE_CDI_DEVICE\""]'
ANN='{"cdi.k8s.io/mervane-e2e": "mervane.dev/bundle=all"}'
DEV='["mervane.dev/bundle=all"]'
#   case | pod annotations | container annotations | CDI_devices | command | what the container sees
rows=(
  "annotation|{}|$ANN|[]|all"
  "cdi-devices-field|{}|{}|$DEV|all"
  "annotation-and-field|{}|$ANN|$DEV|all"
  "neither|{}|{}|[]|none"
  "pod-annotation-only|$ANN|{}|[]|none"
)
for row in "${rows[@]}"; do
  IFS='|' read -r case podann ann devs want <<<"$row"
  if [[ $want == all ]]; then
    e2e_cri_run_in_pod "$case" "$podann" "$ann" "$devs" "$PROBE_ALL"
    view="$E2E_INJECTED_VIEW
MERVANE_CDI_DEVICE=mervane.dev/bundle=all"
  else
    e2e_cri_run_in_pod "$case" "$podann" "$ann" "$devs" "$PROBE_NONE"
    view=$E2E_PLAIN_VIEW
  fi
  e2e_expect "$case" "CreateContainer and StartContainer errors" "" "$CREATE$START"
  e2e_expect "$case" "exit code, reason" "0 Completed" "$STATUS"
  e2e_expect "$case" "what the container sees" "$view" "$OUT"
done

case=unknown-device
e2e_cri_run_in_pod $case '{}' '{}' '["mervane.dev/bundle=nope"]' "$PROBE_NONE"
e2e_expect $case "CreateContainer's error" \
  "cri.py: CreateContainer: UNKNOWN: failed to create containerd container: CDI device injection failed: unresolvable CDI devices mervane.dev/bundle=nope" \
  "$CREATE"

# A bundle without its tool: the hook fails StartContainer with its line.
rm "$BUNDLE/nvidia-smi"
case=failing-hook
e2e_cri_run_in_pod $case '{}' "$ANN" '[]' "$PROBE_NONE"
e2e_expect $case "CreateContainer's error" "" "$CREATE"
e2e_expect_contains $case "StartContainer's error holds the hook's line" \
  "mervane: resolve bundle nvidia-smi: lstat /run/nvidia-bundle/nvidia-smi: no such file or directory" "$START"
e2e_expect $case "exit code, reason" "128 StartError" "$STATUS"
e2e_make_bundle

# With CDI off, the annotation and the field are ignored without a word.
case=cdi-off
e2e_containerd_stop
write_config false
e2e_containerd_start --cri
e2e_cri_run_in_pod $case '{}' "$ANN" "$DEV" "$PROBE_NONE"
e2e_expect $case "CreateContainer and StartContainer errors" "" "$CREATE$START"
e2e_expect $case "exit code, reason" "0 Completed" "$STATUS"
e2e_expect $case "nothing injected" "$E2E_PLAIN_VIEW" "$OUT"

case=end
e2e_expect $case "no pod left" "" "$("${CRI[@]}" ListPodSandbox | jq -r '.items[].id')"
e2e_containerd_stop
e2e_expect $case "containerd stopped, no shim left" "" "$(pgrep -a containerd || true)"
e2e_expect $case "no mount beneath the test's directory left" "" \
  "$(grep -F " $W/" /proc/self/mountinfo | grep -v " $W/overlay" || true)"
