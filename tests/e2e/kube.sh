# shellcheck shell=bash
# The stand-in kubelet (tests/e2e/kubelet.py) as the installer tests drive
# it: the shipped DaemonSets and the test's own pods run through a
# containerd's CRI service. Sourced after lib.sh, by installer_test.sh and
# installer_distro_test.sh.
#
# The caller sets, before it calls these:
#   KUBELET  kubelet.py with its options (--address, --log-root "$W/pods",
#            the manifests with -f)
#   IMAGE    the busybox image of the test's pods (e2e_make_rootfs)
# and writes its pods' manifests (pod, below) to $W/pods.yaml.

# kube_images SANDBOX-IMAGE IMAGE: the archives of the pods' sandbox image
# (tests/e2e/pause.c, built static) as $W/pause.tar and of the busybox
# image as $W/busybox.tar, for `ctr image import`.
kube_images() {
  mkdir -p "$W/pause-root"
  gcc -static -O2 -o "$W/pause-root/pause" "$E2E_DIR/pause.c"
  e2e_oci_image "$W/pause-root" "$1" '["/pause"]' "$W/pause.tar"
  e2e_make_rootfs "$W/rootfs"
  e2e_oci_image "$W/rootfs" "$2" '["/bin/sh"]' "$W/busybox.tar"
}

# kube_manifest_image FILE: the image of each DaemonSet's container in the
# manifest FILE.
kube_manifest_image() {
  /usr/bin/python3 -c 'import sys, yaml
[print(c["image"]) for d in yaml.safe_load_all(open(sys.argv[1])) if d["kind"] == "DaemonSet"
 for c in d["spec"]["template"]["spec"]["containers"]]' "$1"
}

# kube_installer_files: the installer image's archive (ARCHIVE,
# dist/mervane-installer-VERSION.tar, made by scripts/image.sh where dist/
# has none), the shipped manifests (INSTALLER_YAML, CLEANUP_YAML), the
# installer's image as they name it (INSTALLER_IMAGE) and its interval
# between its looks at the node, as its manifest sets it (RECHECK).
# shellcheck disable=SC2034  # set for the test that calls it
kube_installer_files() {
  local src version
  src=$(realpath "$E2E_DIR/../..")
  version=$(sed -n 's/^project(mervane VERSION \([^ ]*\) .*/\1/p' "$src/CMakeLists.txt")
  ARCHIVE=$src/dist/mervane-installer-$version.tar
  if [[ ! -f $ARCHIVE ]]; then
    echo "no $ARCHIVE: scripts/image.sh builds it"
    bash "$src/scripts/image.sh" >"$W/image.log" 2>&1 || { cat "$W/image.log"; exit 1; }
  fi
  INSTALLER_YAML=$src/packaging/kubernetes/mervane-installer.yaml
  CLEANUP_YAML=$src/packaging/kubernetes/mervane-cleanup.yaml
  INSTALLER_IMAGE=$(kube_manifest_image "$INSTALLER_YAML")
  RECHECK=$(/usr/bin/python3 -c 'import sys, yaml
[print(w[w.index("--recheck-interval") + 1]) for d in yaml.safe_load_all(open(sys.argv[1])) if d["kind"] == "DaemonSet"
 for c in d["spec"]["template"]["spec"]["containers"] for w in [c["command"]]]' "$INSTALLER_YAML")
}

# kube ARGS...: the stand-in with the shipped manifests and the test's pods;
# sets RC, OUT and ERR.
# shellcheck disable=SC2034  # OUT and ERR are for the caller
kube() {
  "${KUBELET[@]}" -f "$W/pods.yaml" "$@" >"$W/kube.out" 2>"$W/kube.err" && RC=0 || RC=$?
  OUT=$(cat "$W/kube.out")
  ERR=$(cat "$W/kube.err")
}
# run UID KIND/NAME [ARGS...]: a pod that must start.
run() {
  kube run "$2" --uid "$1" "${@:3}"
  ((RC == 0)) || { echo "FAIL: kubelet.py run $2 --uid $1: $ERR" >&2; exit 1; }
}
# status UID: the pod as kubelet.py shows it (JSON).
status() { "${KUBELET[@]}" status "$1"; }
# ctr_field UID FIELD: the field of the pod's first container (state, pid, id).
ctr_field() { status "$1" | jq -r ".containers[0].$2"; }
# pod_log UID: what the pod's first container printed, without the CRI
# log's time and stream; log_times UID: each line with its time in
# nanoseconds since the epoch first.
pod_log() { sed -E 's/^[^ ]+ [^ ]+ [PF] ?//' "$W"/pods/*_"$1"/*/0.log 2>/dev/null || true; }
# The same with each backup's time stamp as TIME.
pod_log_untimed() { pod_log "$1" | sed -E 's/\.[0-9]{8}T[0-9]{6}Z\b/.TIME/g'; }
log_times() {
  local t rest
  while read -r t _ _ rest; do echo "$(date -d "$t" +%s%N) $rest"; done < <(cat "$W"/pods/*_"$1"/*/0.log 2>/dev/null)
}
# wait_log UID TEXT: waits up to 60 s for a line holding TEXT in the pod's
# log, or for its container to end.
wait_log() {
  local _
  for _ in {1..600}; do
    pod_log "$1" | grep -qF "$2" && return 0
    [[ $(ctr_field "$1" state) == CONTAINER_RUNNING ]] || break
    sleep 0.1
  done
  echo "FAIL: no line '$2' from pod $1; its log:" >&2
  pod_log "$1" >&2
  exit 1
}
# run_to_end UID POD: the pod run until its container ends; sets VIEW (what
# it printed) and STATUS (exit code), and removes the pod.
# shellcheck disable=SC2034  # VIEW and STATUS are for the caller
run_to_end() {
  local _
  run "$1" "Pod/$2"
  for _ in {1..100}; do
    [[ $(ctr_field "$1" state) == CONTAINER_EXITED ]] && break
    sleep 0.1
  done
  STATUS=$(ctr_field "$1" exit_code)
  VIEW=$(pod_log "$1")
  "${KUBELET[@]}" stop "$1" >/dev/null
}
# pod NAME RESTART-POLICY COMMAND-JSON [SPEC-LINE] [CONTAINER-LINE]: a Pod
# manifest of the test's (a later key of the same name wins).
pod() {
  cat <<EOF
---
apiVersion: v1
kind: Pod
metadata: {name: $1, namespace: e2e, labels: {app: $1}}
spec:
  hostNetwork: true
  automountServiceAccountToken: false
  enableServiceLinks: false
  terminationGracePeriodSeconds: 2
  restartPolicy: $2
  ${4:-}
  containers:
    - name: main
      image: $IMAGE
      command: $3
      ${5:-}
EOF
}

# expect_bundle CASE UID: a pod of the RuntimeClass (Pod/bundle, which runs
# /e2e-check) run to its end: it exits 0 and sees the injected view.
expect_bundle() {
  run_to_end "$2" bundle
  e2e_expect "$1" "a pod of the RuntimeClass: exit code and what it sees" "0
$E2E_INJECTED_VIEW" "$STATUS
$VIEW"
}
