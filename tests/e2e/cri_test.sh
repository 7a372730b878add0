#!/usr/bin/env bash
# Kubernetes' path to the hook: containerd's CRI plugin (1.6, 1.7, 2), driven over gRPC
# as the kubelet drives it (RunPodSandbox, CreateContainer, StartContainer,
# ...) by tests/e2e/cri.py, against containerd started by this test with its
# own root, state and socket, and stopped by its pid (lib.sh's
# e2e_containerd_init, e2e_containerd_start and e2e_containerd_stop).
#
# The node is set up as the drop-in of its configuration's version tells an
# operator: the base runtime spec made by packaging/containerd/make-base-spec,
# the drop-in copied to /etc/containerd/mervane.toml and imported from the
# node's config.toml. For 1.6 and 1.7 (version 2), packaging/containerd/
# mervane.toml with the node's own CRI settings added under its first table
# (here the test's sandbox image and restrict_oom_score_adj, since root here
# lacks CAP_SYS_RESOURCE); for containerd 2 (version 3),
# packaging/containerd/mervane-v3.toml as shipped, the node's CRI settings
# staying in config.toml, which containerd 2 merges with the drop-in key by
# key. The copy also gains a handler of the
# test's own, "mervane-state": the same base spec plus a hook that keeps
# each container state it is given, and pod_annotations and
# container_annotations patterns. Before the base spec is made, containerd
# starts once to show what the drop-in does to a node without it.
#
# Images are made here and imported offline into containerd's k8s.io
# namespace: a static pause program (tests/e2e/pause.c) as the sandbox image,
# and the e2e busybox root filesystem. Pods use the host's network.
#
# /etc and /var are overlays in this namespace; containerd's opt plugin
# writes beneath the test's directory.
# Usage: cri_test.sh HOOK
E2E_NEEDS=(containerd ctr containerd-shim-runc-v2 runc gcc sha256sum /usr/bin/python3)
# shellcheck source=tests/e2e/lib.sh  # the path from the top of the tree
source "$(dirname "$0")/lib.sh"
e2e_enter "$@"
/usr/bin/python3 -c 'import grpc, google.protobuf, yaml' 2>/dev/null ||
  e2e_skip "Debian's python3-grpcio, python3-protobuf or python3-yaml is missing (scripts/deps.sh test installs them)"
START=$(date +%s%N)
SRC=$(realpath "$(dirname "$0")/../..")
LAYOUT=$(e2e_containerd_layout)
echo "containerd: $(containerd --version) (configuration version ${LAYOUT:-unknown})"
if [[ $LAYOUT == 3 ]]; then
  DROP_IN=$SRC/packaging/containerd/mervane-v3.toml
  RUNTIMES='plugins."io.containerd.cri.v1.runtime".containerd.runtimes'
else
  DROP_IN=$SRC/packaging/containerd/mervane.toml
  RUNTIMES='plugins."io.containerd.grpc.v1.cri".containerd.runtimes'
fi

e2e_overlay /etc /var
e2e_containerd_init --cri
CTR=(ctr --address "$SOCK" --namespace k8s.io)
BASE_SPEC=/etc/containerd/mervane-base-spec.json
STATES=$W/states  # one container state per line, from the mervane-state handler
SANDBOX_IMAGE=e2e.invalid/pause:1
# The handler the shipped RuntimeClass names, as the kubelet would pass it.
HANDLER=$(/usr/bin/python3 -c 'import sys, yaml; print(yaml.safe_load(open(sys.argv[1]))["handler"])' \
  "$SRC/packaging/kubernetes/runtimeclass.yaml")
IMAGE=e2e.invalid/busybox:1

# The schema is read from the containerd binary once; a failure here says more
# than a failed call later.
"${CRI[@]}" --fields PodSandboxConfig >/dev/null

# --- The node's configuration ------------------------------------------------
# The node's own config.toml: a plugin section that the drop-in leaves alone
# (opt), and CRI settings: for version 2 one that the drop-in supersedes, for
# version 3 the ones that stay in force beside the drop-in.
if [[ $LAYOUT == 3 ]]; then
  cat >/etc/containerd/config.toml <<EOF
version = 3
imports = ["/etc/containerd/mervane.toml"]

[plugins."io.containerd.internal.v1.opt"]
  path = "$C/opt"

[plugins."io.containerd.cri.v1.images".pinned_images]
  sandbox = "$SANDBOX_IMAGE"

[plugins."io.containerd.cri.v1.runtime"]
  restrict_oom_score_adj = true
EOF
  cp "$DROP_IN" /etc/containerd/mervane.toml
else
  cat >/etc/containerd/config.toml <<EOF
version = 2
imports = ["/etc/containerd/mervane.toml"]

[plugins."io.containerd.internal.v1.opt"]
  path = "$C/opt"

[plugins."io.containerd.grpc.v1.cri"]
  sandbox_image = "e2e.invalid/superseded:1"
EOF
  # The drop-in as shipped, with the node's CRI settings added under its
  # first table.
  sed '/^\[plugins\."io\.containerd\.grpc\.v1\.cri"\]$/a\
  sandbox_image = "'"$SANDBOX_IMAGE"'"\
  restrict_oom_score_adj = true' "$DROP_IN" >/etc/containerd/mervane.toml
fi
# --- containerd --------------------------------------------------------------
# Before the base spec is made, the handler's missing file keeps the whole
# CRI plugin from loading: why the package leaves the drop-in inert. (The
# copy has only the shipped handlers yet: containerd reads the handlers' base
# specs in no fixed order, and would name the first missing one.)
case=missing-base-spec
e2e_containerd_start
e2e_expect $case "CRI plugin" error "$(e2e_containerd_cri_plugin)"
e2e_expect_contains $case "containerd's warning names the base spec" \
  "$(e2e_containerd_base_spec_warning "$BASE_SPEC" "failed to open base OCI spec: $BASE_SPEC: open $BASE_SPEC: no such file or directory")" \
  "$(cat "$C/log")"
e2e_containerd_stop

# The test's own handler, at the end of the drop-in's copy.
cat >>/etc/containerd/mervane.toml <<EOF

[$RUNTIMES.mervane-state]
  runtime_type = "io.containerd.runc.v2"
  base_runtime_spec = "$C/state-spec.json"
  pod_annotations = ["e2e.pass/*"]
  container_annotations = ["e2e.pass/*"]
EOF
# The base spec script as `cmake --install` fills it in, run as documented,
# with this test's hook.
sed "s|@MERVANE_HOOK_PATH@|$HOOK|g" "$SRC/packaging/containerd/make-base-spec.in" >"$W/make-base-spec"
sh "$W/make-base-spec" "$BASE_SPEC" "$HOOK"
jq -c --arg states "$STATES" \
  '.hooks.createRuntime += [{path: "/bin/sh", args: ["sh", "-c", "cat >>\($states); echo >>\($states)"]}]' \
  "$BASE_SPEC" >"$C/state-spec.json"

case=node-config
e2e_expect $case "the drop-in: the shipped file with lines added only" "" \
  "$(diff "$DROP_IN" /etc/containerd/mervane.toml | grep '^[<>|-]' | grep -v '^>' || true)"
e2e_expect $case "the base spec: containerd's default spec plus the hook at createRuntime" \
  "$(ctr oci spec | jq -S --arg h "$HOOK" '. + {hooks: {createRuntime: [{path: $h}]}}')" "$(jq -S . "$BASE_SPEC")"
# The dump of containerd 2 quotes with ' where 1.x quotes with ", and has the
# sandbox image under the images plugin; the lines are compared sorted.
dump=$(containerd --config /etc/containerd/config.toml config dump 2>&1 | tr "'" '"')
if [[ $LAYOUT == 3 ]]; then
  SANDBOX_LINE="images sandbox = \"$SANDBOX_IMAGE\""
else
  SANDBOX_LINE="cri sandbox_image = \"$SANDBOX_IMAGE\""
fi
e2e_expect $case "config dump: handlers, sandbox image, the node's opt section" \
  "$(printf '%s\n' "cri restrict_oom_score_adj = true" "$SANDBOX_LINE" \
    "runtimes.mervane base_runtime_spec = \"$BASE_SPEC\"" \
    'runtimes.mervane runtime_type = "io.containerd.runc.v2"' \
    "runtimes.mervane-state base_runtime_spec = \"$C/state-spec.json\"" \
    'runtimes.mervane-state runtime_type = "io.containerd.runc.v2"' \
    'runtimes.runc base_runtime_spec = ""' 'runtimes.runc runtime_type = "io.containerd.runc.v2"' \
    "opt path = \"$C/opt\"" | sort)" \
  "$(awk '/^ *\[/ { s = ""; if (match($0, /runtimes\.[a-z-]+\]$/)) s = substr($0, RSTART, RLENGTH - 1)
                    else if ($0 ~ /\."io\.containerd\.(grpc\.v1\.cri|cri\.v1\.runtime)"\]$/) s = "cri"
                    else if ($0 ~ /\."io\.containerd\.cri\.v1\.images"\.pinned_images\]$/) s = "images"
                    else if ($0 ~ /\."io\.containerd\.internal\.v1\.opt"\]$/) s = "opt"; next }
          s ~ /^runtimes/ && /^ *(base_runtime_spec|runtime_type) =/ { $1 = $1; print s, $0 }
          s == "cri" && /^ *(sandbox_image|restrict_oom_score_adj) =/ { $1 = $1; print s, $0 }
          s == "images" && /^ *sandbox =/ { $1 = $1; print s, $0 }
          s == "opt" && /^ *path =/ { $1 = $1; print s, $0 }' <<<"$dump" | sort)"

e2e_containerd_start --cri

# --- Images ------------------------------------------------------------------
mkdir -p "$W/pause-root"
gcc -static -O2 -o "$W/pause-root/pause" "$SRC/tests/e2e/pause.c"
e2e_oci_image "$W/pause-root" "$SANDBOX_IMAGE" '["/pause"]' "$W/pause.tar"
e2e_make_rootfs "$W/rootfs"
e2e_oci_image "$W/rootfs" "$IMAGE" '["/bin/sh"]' "$W/busybox.tar"
e2e_containerd_import "$W/pause.tar" "$W/busybox.tar"
e2e_make_bundle

case=images
e2e_expect $case "the CRI plugin lists both images" "$(printf '%s\n' "$IMAGE" "$SANDBOX_IMAGE")" \
  "$("${CRI[@]}" ListImages | jq -r '.images[].repo_tags[]' | sort)"

# --- Pods --------------------------------------------------------------------
# pod_config NAME [ANNOTATIONS]: a PodSandboxConfig on the host's network,
# its cgroups under this test's.
pod_config() {
  jq -cn --arg n "$1" --arg logs "$W/logs/$1" --arg cg "/$E2E_TAG/$1" --argjson a "${2:-{\}}" \
    '{metadata: {name: $n, namespace: "e2e", uid: ("uid-" + $n)}, log_directory: $logs,
      annotations: $a, linux: {cgroup_parent: $cg, security_context: {namespace_options: {network: "NODE"}}}}'
}
# cri CASE METHOD JSON: one call, its response in $W/CASE.METHOD.json; sets
# RC, OUT (the response) and ERR.
cri() {
  local case=$1 method=$2
  "${CRI[@]}" "$method" "$3" >"$W/$case.$method.json" 2>"$W/$case.$method.err" && RC=0 || RC=$?
  OUT=$(cat "$W/$case.$method.json")
  ERR=$(cat "$W/$case.$method.err")
}
# run_pod CASE HANDLER [POD-ANNOTATIONS]: RunPodSandbox; sets POD.
run_pod() {
  mkdir -p "$W/logs/$1"
  cri "$1" RunPodSandbox "$(jq -cn --argjson c "$(pod_config "$1" "${3:-{\}}")" --arg h "$2" \
    '{config: $c, runtime_handler: $h}')"
  ((RC == 0)) || { echo "FAIL: RunPodSandbox [$1]: $ERR" >&2; exit 1; }
  POD=$(jq -r .pod_sandbox_id <<<"$OUT")
}
# create_container CASE [ANNOTATIONS]: CreateContainer in the pod POD, with
# /e2e-check as the command; sets CID.
create_container() {
  cri "$1" CreateContainer "$(jq -cn --arg p "$POD" --argjson sc "$(pod_config "$1" "${3:-{\}}")" \
    --arg i "$IMAGE" --argjson a "${2:-{\}}" \
    '{pod_sandbox_id: $p, sandbox_config: $sc, config: {metadata: {name: "check"}, image: {image: $i},
      command: ["/e2e-check"], log_path: "check.log", annotations: $a}}')"
  ((RC == 0)) || { echo "FAIL: CreateContainer [$1]: $ERR" >&2; exit 1; }
  CID=$(jq -r .container_id <<<"$OUT")
}
# run_check CASE: starts container CID and waits for it to exit; sets VIEW to
# what it printed (its CRI log without timestamps and stream names).
run_check() {
  cri "$1" StartContainer "{\"container_id\": \"$CID\"}"
  ((RC == 0)) || { echo "FAIL: StartContainer [$1]: $ERR" >&2; exit 1; }
  local state
  for _ in {1..100}; do
    state=$("${CRI[@]}" ContainerStatus "{\"container_id\": \"$CID\"}" | jq -r .status.state)
    [[ $state == CONTAINER_EXITED ]] && break
    sleep 0.1
  done
  e2e_expect "$1" "the container ran to its end" CONTAINER_EXITED "$state"
  VIEW=$(cut -d' ' -f4- "$W/logs/$1/check.log")
}
# upper ID: the writable layer of container (or sandbox) ID's root filesystem.
upper() {
  "${CTR[@]}" snapshots mounts /mnt "$1" | grep -o 'upperdir=[^,]*' | cut -d= -f2
}
state_of() { "${CRI[@]}" ContainerStatus "{\"container_id\": \"$1\"}"; }

# The RuntimeClass's handler, "mervane", injects the bundle, read-only; the
# pause container's root filesystem never sees the hook.
case=mervane
run_pod $case "$HANDLER"
MERVANE_POD=$POD
create_container $case
MERVANE_CID=$CID
run_check $case
e2e_expect $case "what the container sees" "$E2E_INJECTED_VIEW" "$VIEW"
e2e_expect $case "the container's exit code" 0 "$(state_of "$CID" | jq -r .status.exit_code)"
e2e_expect $case "the pause container's writable layer has no /usr" "" \
  "$(e2e_snapshot "$(upper "$POD")" | grep ' ./usr' || true)"

# The default handler: nothing injected. Its container's writable layer is
# the baseline for the mervane container's: the same outside /usr, where the
# runtime makes its own mount points (/etc/hosts, ...); beneath /usr, the
# mervane container's holds the hook's mount points and no other file (the
# container's writes there failed or were removed again).
case=default-handler
run_pod $case ""
create_container $case
run_check $case
e2e_expect $case "/usr/lib as the image has it" "ls /usr/lib: os-release" "$(head -n1 <<<"$VIEW")"
e2e_expect $case "no mount under /usr" "" "$(sed -n '/^mounts:$/,/^nvidia-smi:$/p' <<<"$VIEW" | sed '1d;$d')"
e2e_expect_contains $case "no nvidia-smi" "/usr/local/bin/nvidia-smi: not found" "$VIEW"
e2e_snapshot "$(upper "$CID")" >"$W/default.upper"
e2e_snapshot "$(upper "$MERVANE_CID")" >"$W/mervane.upper"
case=mount-points
e2e_expect $case "the writable layer beneath /usr: the hook's mount points only" \
  "$(printf '%s\n' "d ./usr/lib" "$E2E_MOUNT_POINTS" | sort)" "$(grep ' \./usr/' "$W/mervane.upper")"
e2e_expect $case "the writable layer elsewhere: as the default handler's" \
  "$(grep -v ' \./usr/' "$W/default.upper")" "$(grep -v ' \./usr/' "$W/mervane.upper")"

# An unknown handler: containerd refuses the pod.
case=unknown-handler
cri $case RunPodSandbox "$(jq -cn --argjson c "$(pod_config $case)" '{config: $c, runtime_handler: "no-such-handler"}')"
e2e_expect $case "RunPodSandbox fails" 1 "$RC"
# (containerd 2 words it differently, with the new pod's id.)
if [[ $LAYOUT == 3 ]]; then
  e2e_expect_match $case "containerd's error" \
    'cri\.py: RunPodSandbox: UNKNOWN: unable to get OCI runtime for sandbox "[0-9a-f]{64}": no runtime for "no-such-handler" is configured' "$ERR"
else
  e2e_expect $case "containerd's error" \
    'cri.py: RunPodSandbox: UNKNOWN: failed to get sandbox runtime: no runtime for "no-such-handler" is configured' "$ERR"
fi

# Annotations reach the hook's state only as the handler's pod_annotations and
# container_annotations let them; the hooks run for the container, never for
# the pause container.
case=annotations
: >"$STATES"
run_pod $case mervane-state '{"e2e.pass/pod": "p1", "e2e.drop/pod": "p2"}'
create_container $case '{"e2e.pass/ctr": "c1", "e2e.drop/ctr": "c2"}' '{"e2e.pass/pod": "p1", "e2e.drop/pod": "p2"}'
run_check $case
e2e_expect $case "what the container sees" "$E2E_INJECTED_VIEW" "$VIEW"
e2e_expect $case "the hooks ran once, for the container only" "$CID" "$(jq -r .id "$STATES" | grep . || true)"
e2e_expect $case "the annotations in the hook's state" '{"e2e.pass/ctr":"c1","e2e.pass/pod":"p1"}' \
  "$(jq -cS '.annotations | with_entries(select(.key | startswith("e2e.")))' "$STATES")"

# A bundle without its tool: StartContainer fails with the hook's line, the
# container shows the start error, and the pod stays ready.
case=failing-hook
mv "$BUNDLE/nvidia-smi" "$W/nvidia-smi"
run_pod $case "$HANDLER"
create_container $case
cri $case StartContainer "{\"container_id\": \"$CID\"}"
e2e_expect $case "StartContainer fails" 1 "$RC"
HOOK_LINE="mervane: resolve bundle nvidia-smi: lstat /run/nvidia-bundle/nvidia-smi: no such file or directory"
e2e_expect_match $case "StartContainer's error holds the hook's line" \
  "cri.py: StartContainer: UNKNOWN: failed to create containerd task: failed to create shim task: OCI runtime create failed: runc create failed: .*$(e2e_runc_hook_error createRuntime 0 exit)exit status 1, stdout: , stderr: $HOOK_LINE$(e2e_containerd_error_end)" \
  "$ERR"
echo "     StartContainer's error: ${ERR#cri.py: StartContainer: UNKNOWN: }"
status=$(state_of "$CID")
e2e_expect $case "ContainerStatus: state and reason" "CONTAINER_EXITED StartError 128" \
  "$(jq -r '.status | "\(.state) \(.reason) \(.exit_code)"' <<<"$status")"
e2e_expect_contains $case "ContainerStatus: the message holds the hook's line" "$HOOK_LINE" \
  "$(jq -r .status.message <<<"$status")"
echo "     ContainerStatus's message: $(jq -r .status.message <<<"$status")"
e2e_expect $case "the pod stays ready" SANDBOX_READY \
  "$("${CRI[@]}" PodSandboxStatus "{\"pod_sandbox_id\": \"$POD\"}" | jq -r .status.state)"
mv "$W/nvidia-smi" "$BUNDLE/nvidia-smi"

# Removing the pods removes their containers and writable layers; no mount,
# shim or snapshot of theirs is left.
case=remove
pods=$("${CRI[@]}" ListPodSandbox | jq -r '.items[].id' | sort)
e2e_expect $case "pods before" 4 "$(grep -c . <<<"$pods")"
for id in $pods; do
  cri $case StopPodSandbox "{\"pod_sandbox_id\": \"$id\"}"
  cri $case RemovePodSandbox "{\"pod_sandbox_id\": \"$id\"}"
done
e2e_expect $case "no pod left" "0" "$("${CRI[@]}" ListPodSandbox | jq '.items | length')"
e2e_expect $case "no container left" "0" "$("${CRI[@]}" ListContainers | jq '.containers | length')"
e2e_expect $case "no snapshot of a pod or container left" "" \
  "$("${CTR[@]}" snapshots ls | awk 'NR > 1 { print $1 }' | grep -Fx -e "$MERVANE_POD" -e "$MERVANE_CID" || true)"
e2e_expect $case "only the images' snapshots left" 2 "$("${CTR[@]}" snapshots ls | awk 'NR > 1' | grep -c .)"
e2e_expect $case "no shim left" "" "$(pgrep -a containerd-shim || true)"
e2e_expect $case "no mount beneath containerd's directories" "" "$(grep -F " $C/" /proc/self/mountinfo || true)"

e2e_containerd_stop
e2e_expect end "containerd stopped, no process of its left" "" "$(pgrep -a containerd || true)"
echo "e2e_cri took $((($(date +%s%N) - START) / 1000000)) ms"
