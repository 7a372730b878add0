# shellcheck shell=bash
# Shared by the end-to-end tests, which start real containers with real OCI
# runtimes and the built hook. Sourced by each *_test.sh after it set E2E_NEEDS
# (the programs it runs); the script then calls e2e_enter "$@" first thing.
#
# e2e_enter re-runs the calling script in the private sandbox of
# scripts/lib/sandbox.sh: pid 1 of its own pid namespace, its own mount
# namespace, a tmpfs over /run. Everything the test makes (bundles, root
# filesystems, runtime state, the fake driver bundle at /run/nvidia-bundle)
# lives on that tmpfs and vanishes with the namespace. The only things that
# reach the host are cgroups, which the runtimes create under a parent named
# after this test run ($E2E_TAG) and e2e_cleanup removes. (podman writes to
# /etc and /var as well, dockerd too, containerd to /etc, /var and /opt, dpkg
# to /usr, /etc and /var, and the tests add users and subordinate ids to
# /etc: e2e_overlay puts overlays over them.)
#
# Exit status: 0 pass, 1 fail, 77 skip (CTest SKIP_RETURN_CODE). A test that
# cannot run skips with the reason, or fails when MERVANE_REQUIRE_PRIVILEGED=1;
# one that MERVANE_REQUIRED_TESTS names fails instead of any skip.

set -Eeuo pipefail
export LC_ALL=C
trap 'echo "FAIL: stopped at line $LINENO: $BASH_COMMAND" >&2' ERR
# shellcheck source=scripts/lib/sandbox.sh  # the path from the top of the tree
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/sandbox.sh"

E2E_FAILS=0
W=/run/e2e  # the test's work directory, on the namespace's own tmpfs
E2E_DIR=$(realpath "$(dirname "${BASH_SOURCE[0]}")")  # tests/e2e
BUNDLE=/run/nvidia-bundle

e2e_skip() {
  if [[ ${MERVANE_REQUIRE_PRIVILEGED:-} == 1 ]]; then
    echo "FAIL: cannot run (MERVANE_REQUIRE_PRIVILEGED=1): $*" >&2
    exit 1
  fi
  e2e_required_here "$*"
  echo "SKIP: $*" >&2
  exit 77
}

# e2e_required_here REASON: fails the test instead of a skip when the run
# requires it (its CTest name, MERVANE_TEST_NAME, is a word of
# MERVANE_REQUIRED_TESTS): on the release whose runtime has the feature, a
# skip would hide a route that stopped working.
e2e_required_here() {
  if [[ -n ${MERVANE_TEST_NAME:-} && " ${MERVANE_REQUIRED_TESTS:-} " == *[[:space:]]"$MERVANE_TEST_NAME"[[:space:]]* ]]; then
    echo "FAIL: $MERVANE_TEST_NAME is required to run here (MERVANE_REQUIRED_TESTS), but: $1" >&2
    exit 1
  fi
}

# e2e_unsupported REASON: the runtime here is a version without the feature
# the test shows. Not a failure to run, so it skips (exit 77) with the reason
# even under MERVANE_REQUIRE_PRIVILEGED=1: the same test runs on a release
# whose runtime has the feature.
e2e_unsupported() {
  e2e_required_here "$*"
  echo "SKIP: $*" >&2
  exit 77
}

# e2e_major_version TEXT: the first number of the first dotted version in
# TEXT ("Docker version 26.1.5+dfsg1, build a72d7cd" gives 26), 0 when none.
e2e_major_version() {
  local re='([0-9]+)\.[0-9]+'
  if [[ $1 =~ $re ]]; then echo "${BASH_REMATCH[1]}"; else echo 0; fi
}

# e2e_enter HOOK [args...]: checks that the test can run and moves it into its
# namespaces; returns inside them with $HOOK set.
e2e_enter() {
  HOOK=${1:?usage: $0 HOOK-EXECUTABLE}
  if [[ -z ${E2E_INSIDE:-} ]]; then
    [[ -x $HOOK ]] || { echo "FAIL: no hook executable at $HOOK (build it first)" >&2; exit 1; }
    # Runtimes run hooks by absolute path.
    HOOK=$(realpath -e "$HOOK")
    ((EUID == 0)) || e2e_skip "needs root: starts real containers"
    local c
    for c in unshare jq "${E2E_NEEDS[@]}"; do
      command -v "$c" >/dev/null || e2e_skip "$c is not installed (scripts/deps.sh test installs it)"
    done
    [[ -x /bin/busybox ]] || e2e_skip "/bin/busybox is missing (package busybox-static)"
    unshare --mount true 2>/dev/null || e2e_skip "cannot create a mount namespace here"
    # The pid alone can repeat: CI runs another release's tests at the same
    # time in a pid namespace of its own, on the same cgroup hierarchies.
    export E2E_INSIDE=1 E2E_TAG="mervane-e2e-$$-$SRANDOM"
    sandbox_exec "$0" "$HOOK" "${@:2}"
  fi
  # Everything below relies on being pid 1 of a fresh pid namespace with its
  # own /proc (a hook given "pid 1" must meet this test, never the host's init).
  if (($$ != 1)); then
    echo "FAIL: not pid 1 of a new pid namespace (E2E_INSIDE set by hand?)" >&2
    exit 1
  fi
  sandbox_init
  mkdir -p "$W"
  trap e2e_cleanup EXIT
}

# Runs on exit: stops what the runtimes left and removes the test's cgroups.
E2E_CLEANUP=()
e2e_cleanup() {
  local status=$? cmd dir
  set +e
  for cmd in "${E2E_CLEANUP[@]}"; do eval "$cmd" >/dev/null 2>&1; done
  # Cgroups are the one thing shared with the host.
  sandbox_remove_cgroups "$E2E_TAG" || { echo "FAIL: cgroups left behind" >&2; status=1; }
  if ((E2E_FAILS > 0)); then
    echo "FAIL: $E2E_FAILS checks failed"
    status=1
  fi
  if ((status == 0)); then echo "PASS"; fi
  exit "$status"
}

# crun 1.8.1 refuses this machine's hybrid cgroup layout: see
# sandbox_hide_cgroup2.
e2e_hide_cgroup2() { sandbox_hide_cgroup2; }

# e2e_overlay DIR...: an overlay over each DIR, in this namespace only, whose
# upper layer lies on the test's tmpfs: what is written there vanishes with
# the namespace, and the host's DIR stays as it was.
e2e_overlay() {
  local d
  for d in "$@"; do
    mkdir -p "$W/overlay$d/upper" "$W/overlay$d/work"
    mount -t overlay overlay -o "lowerdir=$d,upperdir=$W/overlay$d/upper,workdir=$W/overlay$d/work" "$d"
  done
}

# e2e_podman_init: podman as the tests run it. Podman writes outside its
# --root, --runroot and --tmpdir: a blob cache under /var/lib/containers,
# temporary files under /var/tmp, locks under /etc/containers/networks and
# /etc/cni/net.d; so /etc and /var get overlays (e2e_overlay). Its cgroups
# (conmon's and the containers') go under a --cgroup-parent named after the
# test run, which the cleanup removes. Sets P (podman with the test's own
# storage) and RUN (`run` with the test's options), and imports a busybox
# image made by e2e_make_rootfs as localhost/mervane-e2e:1.
e2e_podman_init() {
  e2e_hide_cgroup2
  e2e_overlay /etc /var
  P=(podman --root "$W/storage" --runroot "$W/runroot" --tmpdir "$W/tmp"
    --cgroup-manager cgroupfs --events-backend none --storage-driver vfs)
  RUN=(run --rm --network none --cgroup-parent "/$E2E_TAG"
    --ulimit nofile=1024:1024 --ulimit nproc=1024:1024)
  E2E_CLEANUP+=("${P[*]} rm --all --force")
  e2e_make_rootfs "$W/rootfs"
  tar -C "$W/rootfs" -cf "$W/rootfs.tar" .
  "${P[@]}" import "$W/rootfs.tar" localhost/mervane-e2e:1 >"$W/import.log" 2>&1 ||
    { cat "$W/import.log"; return 1; }
}

# e2e_docker_init DAEMON-JSON: dockerd as the tests run it, with the daemon
# configuration DAEMON-JSON, its own data root, exec root, socket and pid
# file, no bridge and no iptables rules; it starts its own containerd. The
# caller puts overlays on /etc and /var first (e2e_overlay; dockerd writes
# /etc/docker/key.json). Sets DOCKER
# (Debian's /usr/bin/docker, its configuration under the test's directory,
# talking to this dockerd) and imports the busybox root filesystem of
# e2e_make_rootfs as mervane-e2e:1. e2e_stop_dockerd (also run on exit)
# removes the containers left, stops dockerd by its pid and waits for it.
e2e_docker_init() {
  D=$W/docker
  mkdir -p "$D/cli"
  export DOCKER_CONFIG=$D/cli
  DOCKER=(/usr/bin/docker -H "unix://$D/docker.sock")
  dockerd --config-file "$1" --data-root "$D/root" --exec-root "$D/exec" \
    -H "unix://$D/docker.sock" --pidfile "$D/docker.pid" --bridge=none --iptables=false \
    --ip-forward=false --ip-masq=false --userland-proxy=false --storage-driver vfs \
    --cgroup-parent "/$E2E_TAG" >"$D/log" 2>&1 &
  DOCKERD_PID=$!
  E2E_CLEANUP+=(e2e_stop_dockerd)
  local _
  for _ in {1..200}; do
    "${DOCKER[@]}" version >/dev/null 2>&1 && break
    kill -0 "$DOCKERD_PID" 2>/dev/null || break
    sleep 0.1
  done
  "${DOCKER[@]}" version >/dev/null 2>&1 || { echo "FAIL: dockerd did not start:" >&2; cat "$D/log" >&2; exit 1; }
  e2e_expect setup "dockerd's pid file" "$DOCKERD_PID" "$(cat "$D/docker.pid")"
  rm -rf "$W/rootfs"
  e2e_make_rootfs "$W/rootfs"
  tar -C "$W/rootfs" -cf "$W/rootfs.tar" .
  "${DOCKER[@]}" import "$W/rootfs.tar" mervane-e2e:1 >"$W/import.log" 2>&1 || { cat "$W/import.log"; exit 1; }
}
e2e_stop_dockerd() {
  [[ -n ${DOCKERD_PID:-} ]] || return 0
  local ids
  ids=$("${DOCKER[@]}" ps --all --quiet 2>/dev/null)
  # shellcheck disable=SC2086  # one word per container id
  if [[ -n $ids ]]; then "${DOCKER[@]}" rm --force $ids; fi
  kill -TERM "$DOCKERD_PID"
  wait "$DOCKERD_PID"
  DOCKERD_PID=
}

# e2e_containerd_init [--cri]: containerd as the tests run it, with its own
# root, state and socket beneath C=$W/containerd (SOCK, the socket), its
# configuration the one the test writes to /etc/containerd/config.toml. The
# caller puts overlays on /etc and /var first (e2e_overlay), and on /opt
# unless the configuration moves containerd's opt plugin. With --cri, sets
# CRI: tests/e2e/cri.py calling this containerd's CRI service, its schema
# cached in $W/cri-schema.pb. e2e_containerd_stop runs on exit.
e2e_containerd_init() {
  C=$W/containerd
  SOCK=$C/containerd.sock
  CRI=()
  local opt
  for opt; do
    [[ $opt == --cri ]] || { echo "e2e_containerd_init: unknown option $opt" >&2; exit 1; }
    CRI=(/usr/bin/python3 "$E2E_DIR/cri.py" --address "$SOCK" --timeout 10 --cache "$W/cri-schema.pb")
  done
  CONTAINERD_PID=
  mkdir -p "$C" /etc/containerd
  E2E_CLEANUP+=(e2e_containerd_stop)
}

# e2e_containerd_start [--cri] [--supervised]: starts containerd, its output
# in $C/log (of this start alone); returns once it answers, and with --cri
# once its CRI service answers as well. Without --cri the CRI plugin may have
# failed to load (which a test may be showing). When containerd does not
# answer, the test fails with containerd's log. With --supervised,
# containerd runs as a node's service manager runs it: a loop of the test's
# (CONTAINERD_PID) starts it again whenever it ends, keeps the running one's
# pid in $C/containerd.pid, and appends each start's output to $C/log;
# e2e_containerd_stop ends the loop and the containerd it runs.
e2e_containerd_start() {
  local what='' opt cri='' supervised=''
  for opt; do
    case $opt in
      --cri) cri=1 ;;
      --supervised) supervised=1 ;;
      *) echo "e2e_containerd_start: unknown option $opt" >&2; exit 1 ;;
    esac
  done
  if [[ -n $supervised ]]; then
    : >"$C/log"
    e2e_containerd_supervise &
  else
    containerd --config /etc/containerd/config.toml --root "$C/root" --state "$C/state" \
      --address "$SOCK" >"$C/log" 2>&1 &
  fi
  CONTAINERD_PID=$!
  e2e_containerd_answers ctr --address "$SOCK" version || what=containerd
  # The CRI plugin answers a little after containerd; each try has a short
  # deadline. (A first cri.py call without the cached schema reads it from
  # the containerd binary, which takes a few seconds.)
  if [[ -z $what && -n $cri ]]; then
    e2e_containerd_answers "${CRI[@]}" --timeout 1 Version || what="containerd's CRI service"
  fi
  [[ -n $what ]] || return 0
  echo "FAIL: $what does not answer: $(cat "$C/answer.err")" >&2
  cat "$C/log" >&2
  exit 1
}
# The loop of e2e_containerd_start --supervised, in a subshell of its own:
# SIGTERM ends it, and the containerd it runs, which it waits for. A
# containerd that ends otherwise (stopped by its pid) is started again, as
# systemd's Restart= does; the new pid replaces the old in one rename.
e2e_containerd_supervise() {
  local pid='' stop=''
  trap - ERR EXIT
  set +e
  trap 'stop=1; [[ -z $pid ]] || kill -TERM "$pid" 2>/dev/null' TERM
  while [[ -z $stop ]]; do
    containerd --config /etc/containerd/config.toml --root "$C/root" --state "$C/state" \
      --address "$SOCK" >>"$C/log" 2>&1 &
    pid=$!
    echo "$pid" >"$C/containerd.pid.new"
    mv "$C/containerd.pid.new" "$C/containerd.pid"
    [[ -z $stop ]] || kill -TERM "$pid"
    # A trapped signal ends the first wait early; the second waits for the end.
    wait "$pid"
    wait "$pid" 2>/dev/null
    [[ -n $stop ]] || sleep 0.2
  done
}
# e2e_containerd_answers CMD...: runs CMD every 0.1 s until it succeeds (100
# tries), or fails when containerd has ended or the tries are spent; the last
# try's stderr is in $C/answer.err.
e2e_containerd_answers() {
  local _
  for _ in {1..100}; do
    "$@" >/dev/null 2>"$C/answer.err" && return 0
    kill -0 "$CONTAINERD_PID" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# e2e_containerd_cdi: 1 where this containerd's CRI plugin has CDI (1.7 and
# later), else 0.
e2e_containerd_cdi() {
  local major minor
  IFS=. read -r major minor <<<"$(containerd --version 2>/dev/null | grep -oE ' v?[0-9]+\.[0-9]+' | head -1 | tr -d ' v')"
  if ((${major:-0} > 1 || (${major:-0} == 1 && ${minor:-0} >= 7))); then echo 1; else echo 0; fi
}

# e2e_runc_hook_error STAGE N KIND: the words runc puts before the error of
# hook N of STAGE, where KIND is exit (the hook ran and exited non-zero) or
# exec (runc could not start it). runc 1.1 (Debian 12 and 13) names neither
# the stage nor, for exit, the hook only once:
#   error running hook #0: error running hook: exit status 1, stdout: ...
#   error running hook #0: fork/exec /x: no such file or directory
# runc 1.3 (forky) names the stage, once:
#   error running createRuntime hook #0: exit status 1, stdout: ...
#   error running startContainer hook #0: fork/exec /x: no such file or directory
e2e_runc_hook_error() {
  local major minor
  IFS=. read -r major minor <<<"$(runc --version 2>/dev/null | sed -n 's/^runc version \([0-9]*\.[0-9]*\).*/\1/p')"
  if ((${major:-0} > 1 || (${major:-0} == 1 && ${minor:-0} >= 3))); then
    printf 'error running %s hook #%s: ' "$1" "$2"
  elif [[ $3 == exit ]]; then
    printf 'error running hook #%s: error running hook: ' "$2"
  else
    printf 'error running hook #%s: ' "$2"
  fi
}

# e2e_containerd_layout: the configuration version this containerd writes
# (`containerd config default`): 3 for containerd 2, whose CRI settings are
# under plugins."io.containerd.cri.v1.runtime" (runtimes, CDI, CNI) and
# plugins."io.containerd.cri.v1.images" (the sandbox image); 2 for 1.6 and
# 1.7, whose CRI settings are all under plugins."io.containerd.grpc.v1.cri".
# Empty where containerd is missing.
e2e_containerd_layout() {
  { containerd config default 2>/dev/null || true; } | sed -n 's/^version = \([0-9]*\)$/\1/p' | head -n 1
}

# e2e_containerd_base_spec_warning FILE ERROR: the warning containerd logs
# when a handler's base runtime spec FILE cannot be loaded (ERROR, what is
# wrong with it), as far as this containerd words it. 1.6 and 1.7 name the
# CRI plugin; containerd 2 names its CRI runtime plugin, where base specs are
# loaded now (the CRI plugin then fails as well, for the want of it).
e2e_containerd_base_spec_warning() {
  if [[ $(e2e_containerd_layout) == 3 ]]; then
    printf 'msg="failed to load plugin" error="failed to create load basic oci spec: failed to load base OCI spec from file: %s: %s" id=io.containerd.cri.v1.runtime' "$1" "$2"
  else
    printf 'failed to load plugin io.containerd.grpc.v1.cri" error="failed to create CRI service: failed to load base OCI spec from file: %s: %s"' "$1" "$2"
  fi
}

# e2e_containerd_error_end: how containerd ends an error of the runtime that
# it passes on: 1.6 and 1.7 add the error's kind, ": unknown"; containerd 2
# adds nothing.
e2e_containerd_error_end() {
  [[ $(e2e_containerd_layout) == 3 ]] || printf ': unknown'
}

# e2e_containerd_stop (also run on exit): removes what is left, then stops
# containerd by its pid and waits for it to end. What is left: with CRI
# (e2e_containerd_init --cri), the pods and their containers, through the CRI
# service (none where the CRI plugin did not load); then the tasks and
# containers of every containerd namespace, through ctr.
e2e_containerd_stop() {
  [[ -n ${CONTAINERD_PID:-} ]] || return 0
  local id ns pods
  if ((${#CRI[@]} > 0)); then
    pods=$("${CRI[@]}" --timeout 5 ListPodSandbox 2>/dev/null) || pods='{"items": []}'
    for id in $(jq -r '.items[].id' <<<"$pods"); do
      "${CRI[@]}" StopPodSandbox "{\"pod_sandbox_id\": \"$id\"}" >/dev/null
      "${CRI[@]}" RemovePodSandbox "{\"pod_sandbox_id\": \"$id\"}" >/dev/null
    done
  fi
  for ns in $(ctr --address "$SOCK" namespaces ls -q 2>/dev/null); do
    for id in $(ctr --address "$SOCK" --namespace "$ns" task ls -q 2>/dev/null); do
      ctr --address "$SOCK" --namespace "$ns" task delete --force "$id"
    done
    for id in $(ctr --address "$SOCK" --namespace "$ns" container ls -q 2>/dev/null); do
      ctr --address "$SOCK" --namespace "$ns" container delete "$id"
    done
  done
  kill -TERM "$CONTAINERD_PID"
  wait "$CONTAINERD_PID"
  CONTAINERD_PID=
}

# e2e_containerd_import ARCHIVE...: imports each image archive (e2e_oci_image)
# into containerd's k8s.io namespace, where its CRI service looks for images.
e2e_containerd_import() {
  local a
  for a in "$@"; do
    ctr --address "$SOCK" --namespace k8s.io image import "$a" >"$W/import.log" 2>&1 ||
      { cat "$W/import.log"; exit 1; }
  done
}

# e2e_containerd_cri_plugin: the CRI plugin's status in containerd's plugin
# list (ok, or error where it failed to load).
e2e_containerd_cri_plugin() {
  ctr --address "$SOCK" plugins ls | awk '$1 == "io.containerd.grpc.v1" && $2 == "cri" { print $4 }'
}

# e2e_cri_pod_config NAME [POD-ANNOTATIONS-JSON]: a pod's CRI config, on the
# host's network, its cgroups under the test's.
e2e_cri_pod_config() {
  jq -cn --arg name "$1" --arg logs "$W/pods/$1" --arg cg "/$E2E_TAG" --argjson ann "${2:-{\}}" \
    '{metadata: {name: $name, uid: ("uid-" + $name), namespace: "default"},
      log_directory: $logs, annotations: $ann,
      linux: {cgroup_parent: $cg, security_context: {namespace_options: {network: "NODE"}}}}'
}

# e2e_cri_run_in_pod CASE POD-ANNOTATIONS CONTAINER-ANNOTATIONS CDI-DEVICES
# CMD-JSON: through the CRI service (CRI, IMAGE), a pod on the runtime
# handler E2E_CRI_HANDLER (the default handler when empty) with one
# container, run to its end; sets CREATE, START (the calls'
# stderr, empty when they succeeded), STATUS (exit code and reason) and OUT
# (the container's output). The pod is removed afterwards.
# shellcheck disable=SC2034  # CREATE, START, STATUS and OUT are for the caller
e2e_cri_run_in_pod() {
  local case=$1 pod cfg ctr state _
  mkdir -p "$W/pods/$case" "$W/$case"
  cfg=$(e2e_cri_pod_config "$case" "$2")
  CREATE='' START='' STATUS='' OUT=''
  pod=$("${CRI[@]}" RunPodSandbox "$(jq -cn --argjson c "$cfg" --arg h "${E2E_CRI_HANDLER:-}" \
    '{config: $c, runtime_handler: $h}')" 2>"$W/$case/run.err" | jq -r .pod_sandbox_id) || true
  if [[ -s $W/$case/run.err ]]; then
    CREATE=$(cat "$W/$case/run.err")
    return
  fi
  ctr=$("${CRI[@]}" CreateContainer "$(jq -cn --arg pod "$pod" --argjson sc "$cfg" --arg img "$IMAGE" \
    --argjson ann "$3" --argjson devs "$4" --argjson cmd "$5" \
    '{pod_sandbox_id: $pod, sandbox_config: $sc,
      config: ({metadata: {name: "c"}, image: {image: $img}, command: $cmd, log_path: "c.log",
                annotations: $ann}
               + if ($devs | length) > 0 then {CDI_devices: ($devs | map({name: .}))} else {} end)}')" \
    2>"$W/$case/create.err" |
    jq -r .container_id) || true
  CREATE=$(cat "$W/$case/create.err")
  if [[ -z $CREATE ]]; then
    "${CRI[@]}" StartContainer "{\"container_id\": \"$ctr\"}" >/dev/null 2>"$W/$case/start.err" || true
    START=$(cat "$W/$case/start.err")
    for _ in {1..100}; do
      state=$("${CRI[@]}" ContainerStatus "{\"container_id\": \"$ctr\"}")
      [[ $(jq -r .status.state <<<"$state") == CONTAINER_EXITED ]] && break
      sleep 0.1
    done
    STATUS=$(jq -r '"\(.status.exit_code) \(.status.reason)"' <<<"$state")
    # CRI log lines: time, stream, P (partial) or F (full), then the text.
    OUT=$(sed -E 's/^[^ ]+ [^ ]+ [PF] ?//' "$W/pods/$case/c.log" 2>/dev/null || true)
  fi
  "${CRI[@]}" StopPodSandbox "{\"pod_sandbox_id\": \"$pod\"}" >/dev/null
  "${CRI[@]}" RemovePodSandbox "{\"pod_sandbox_id\": \"$pod\"}" >/dev/null
}

# e2e_docker CASE ARGS...: runs "${DOCKER[@]}" ARGS, its output kept in
# $W/CASE; sets RC, OUT and ERR.
e2e_docker() {
  local dir=$W/$1
  shift
  mkdir -p "$dir"
  "${DOCKER[@]}" "$@" >"$dir/out" 2>"$dir/err" && RC=0 || RC=$?
  OUT=$(cat "$dir/out")
  ERR=$(cat "$dir/err")
}

# e2e_docker_expect_plain CASE RUN-ARGS...: a container of `docker RUN-ARGS`
# (run and its options) gets nothing: it runs E2E_PLAIN_CHECK, exits 0 and
# prints E2E_PLAIN_VIEW.
e2e_docker_expect_plain() {
  local case=$1
  shift
  e2e_docker "$case" "$@" --rm mervane-e2e:1 sh -c "$E2E_PLAIN_CHECK"
  e2e_expect "$case" "docker exit status" 0 "$RC"
  e2e_expect "$case" "nothing injected" "$E2E_PLAIN_VIEW" "$OUT"
}

# e2e_docker_end: the checks that close a Docker test: no container left,
# dockerd stopped with nothing of its left running, no mount left.
e2e_docker_end() {
  e2e_expect end "no container left" "" "$("${DOCKER[@]}" ps --all --quiet)"
  e2e_stop_dockerd
  e2e_expect end "dockerd stopped, no process of its left (containerd, shims)" "" \
    "$(pgrep -a dockerd || true; pgrep -a containerd || true)"
  e2e_expect end "no mount beneath the test's directory left" "" \
    "$(grep -F " $W/" /proc/self/mountinfo | grep -v " $W/overlay" || true)"
}

# e2e_run_podman CASE [podman options --] [run options and command...]: runs
# "${P[@]}" [podman options] "${RUN[@]}" [run options and command] (P and RUN
# as e2e_podman_init sets them, or as the test sets them itself), its output
# kept in $W/CASE; sets RC, OUT and ERR.
e2e_run_podman() {
  local dir=$W/$1 opts=()
  shift
  if [[ " $* " == *" -- "* ]]; then
    while [[ $1 != -- ]]; do opts+=("$1"); shift; done
    shift
  fi
  mkdir -p "$dir"
  "${P[@]}" "${opts[@]}" "${RUN[@]}" "$@" >"$dir/out" 2>"$dir/err" && RC=0 || RC=$?
  OUT=$(cat "$dir/out")
  e2e_without_host_notices "$dir/err" "$dir/err.checked"
  ERR=$(cat "$dir/err.checked")
}

# What a runtime says about the host rather than the container, on every run
# whatever the container does: extended regular expressions, one per notice.
#   podman 5 on a cgroup v1 host (silenced by PODMAN_IGNORE_CGROUPSV1_WARNING,
#   which the tests leave unset so that the notice is met and told apart):
# shellcheck disable=SC2016  # the backquotes are podman's text, not a command
E2E_HOST_NOTICES=(
  '^time="[^"]*" level=warning msg="Using cgroups-v1 which is deprecated in favor of cgroups-v2 with Podman v5 and will be removed in a future version\. Set environment variable `PODMAN_IGNORE_CGROUPSV1_WARNING` to hide this warning\."$'
)

# e2e_without_host_notices FILE OUT: writes to OUT the lines of FILE that are
# not E2E_HOST_NOTICES; each kind of notice taken out is shown once on the
# test's output, so that the log still tells what the runtime printed.
E2E_NOTICES_SEEN=()
e2e_without_host_notices() {
  local line i kind
  : >"$2"
  while IFS= read -r line || [[ -n $line ]]; do
    kind=
    for i in "${!E2E_HOST_NOTICES[@]}"; do
      [[ $line =~ ${E2E_HOST_NOTICES[i]} ]] && { kind=$i; break; }
    done
    if [[ -z $kind ]]; then
      printf '%s\n' "$line" >>"$2"
    elif [[ -z ${E2E_NOTICES_SEEN[kind]:-} ]]; then
      E2E_NOTICES_SEEN[kind]=1
      echo "note: a host notice, left out of the stderr checks: $line"
    fi
  done <"$1"
}

# e2e_expect_refused_without_tool CASE DIR: after e2e_run_podman with the
# bundle's tool gone and the hook entry of e2e_hook_line_hook DIR: podman
# refused the container, whose process never ran, and the hook's line names
# the missing tool.
e2e_expect_refused_without_tool() {
  local case=$1 dir=$2
  e2e_expect "$case" "podman refuses to start the container" "refused" \
    "$( ((RC != 0)) && echo refused || echo "exit status $RC")"
  e2e_expect "$case" "the container's process never ran" "" "$OUT"
  e2e_expect_contains "$case" "podman's error names the failing hook" "error executing hook" "$ERR"
  e2e_expect "$case" "the hook's line" \
    "mervane: resolve bundle nvidia-smi: lstat /run/nvidia-bundle/nvidia-smi: no such file or directory" \
    "$(cat "$dir/hook.line")"
}

# e2e_report: for a test that does not enter the sandbox (e2e_cleanup reports
# for those that do): PASS, or FAIL with the count of failed checks and exit
# status 1.
e2e_report() {
  if ((E2E_FAILS > 0)); then
    echo "FAIL: $E2E_FAILS checks failed"
    exit 1
  fi
  echo PASS
}

# e2e_hooks_json HOOK-ENTRY [WHEN]: an OCI hooks.d file (podman --hooks-dir)
# for the createRuntime stage, by default for every container.
e2e_hooks_json() {
  jq -n --argjson hook "$1" --argjson when "${2:-{\"always\": true\}}" \
    '{version: "1.0.0", hook: $hook, when: $when, stages: ["createRuntime"]}'
}

# The fake driver bundle, at /run/nvidia-bundle in this namespace only:
#   lib/libx.so -> libx.so.1         a relative library link
#   lib/libx.so.1                    a library file
#   lib/liby.so.2 -> $W/elsewhere/liby.so.2.0   a link leading out of the bundle
#   lib/sub/inner.conf               a subdirectory entry
#   nvidia-smi                       a /bin/sh script printing a device table
# The script's interpreter is the container's /bin/sh (busybox), since the
# container runs it.
e2e_make_bundle() {
  rm -rf "$BUNDLE" "$W/elsewhere"
  mkdir -p "$BUNDLE/lib/sub" "$W/elsewhere"
  echo "fake libx 1.0" >"$BUNDLE/lib/libx.so.1"
  ln -s libx.so.1 "$BUNDLE/lib/libx.so"
  echo "fake liby 2.0" >"$W/elsewhere/liby.so.2.0"
  ln -s "$W/elsewhere/liby.so.2.0" "$BUNDLE/lib/liby.so.2"
  echo "inner 1" >"$BUNDLE/lib/sub/inner.conf"
  cat >"$BUNDLE/nvidia-smi" <<'EOF'
#!/bin/sh
echo "+--------------------------------------+"
echo "| FAKE-SMI 1.0      Driver Version 0.1 |"
echo "| GPU 0: E2E Test Device     00:00.0   |"
echo "+--------------------------------------+"
EOF
  chmod 0755 "$BUNDLE/nvidia-smi"
}

# What busybox's sh puts before its error about a redirection in a `sh -c`
# command, as the containers (whose sh is this machine's /bin/busybox) print
# it: "sh: " up to busybox 1.37 (Debian 12 and 13), "sh: line 0: " from 1.38
# (forky's 1.38.0).
E2E_SH_ERR='sh: '
if [[ $({ /bin/busybox 2>/dev/null || true; } | sed -n '1s/^BusyBox v\([0-9]*\.[0-9]*\).*/\1/p') =~ ^([0-9]+)\.([0-9]+)$ ]] &&
  ((BASH_REMATCH[1] > 1 || BASH_REMATCH[2] >= 38)); then
  E2E_SH_ERR='sh: line 0: '
fi

# What the container sees of the bundle above: the output of /e2e-check (written
# by e2e_make_rootfs) when every entry was injected read-only.
# shellcheck disable=SC2034  # read by the tests that source this library
E2E_INJECTED_VIEW='ls /usr/lib: libx.so libx.so.1 liby.so.2 os-release sub
/usr/lib/libx.so: fake libx 1.0
/usr/lib/libx.so.1: fake libx 1.0
/usr/lib/liby.so.2: fake liby 2.0
/usr/lib/sub/inner.conf: inner 1
/usr/lib/os-release: NAME="e2e busybox"
/usr/lib/sub: directory
/usr/local/bin: directory
mounts:
  /usr/lib/libx.so ro
  /usr/lib/libx.so.1 ro
  /usr/lib/liby.so.2 ro
  /usr/lib/sub ro
  /usr/local/bin/nvidia-smi ro
nvidia-smi:
+--------------------------------------+
| FAKE-SMI 1.0      Driver Version 0.1 |
| GPU 0: E2E Test Device     00:00.0   |
+--------------------------------------+
'"$E2E_SH_ERR"'can'"'"'t create /usr/lib/libx.so: Read-only file system
'"$E2E_SH_ERR"'can'"'"'t create /usr/lib/libx.so.1: Read-only file system
'"$E2E_SH_ERR"'can'"'"'t create /usr/lib/liby.so.2: Read-only file system
'"$E2E_SH_ERR"'can'"'"'t create /usr/local/bin/nvidia-smi: Read-only file system
touch: /usr/lib/sub/new: Read-only file system
write /usr/lib/control: ok
/bin/busybox: ok'
E2E_INJECTED_FILES=5  # the summary line's count: 4 library entries and nvidia-smi

# The same with a read-only root: the container's own write to /usr/lib fails.
# shellcheck disable=SC2034  # read by the tests that source this library
E2E_READONLY_VIEW=${E2E_INJECTED_VIEW/"write /usr/lib/control: ok"/"${E2E_SH_ERR}can't create /usr/lib/control: Read-only file system"}
# A container that gets nothing: E2E_PLAIN_CHECK, a command for the
# container's sh -c, prints E2E_PLAIN_VIEW (the image's /usr/lib, no /usr/local).
# shellcheck disable=SC2034  # read by the tests that source this library
E2E_PLAIN_CHECK='ls /usr/lib; ls -d /usr/local 2>&1; true'
# shellcheck disable=SC2034  # read by the tests that source this library
E2E_PLAIN_VIEW='os-release
ls: /usr/local: No such file or directory'

# A busybox root filesystem at DIR with /e2e-check, the container's command, which
# prints what the container sees of the injected files. /usr/lib holds one
# file of its own; /usr/local does not exist (the hook creates the path).
e2e_make_rootfs() {
  local root=$1 applet
  mkdir -p "$root"/{bin,dev,proc,sys,tmp,etc,usr/lib}
  cp /bin/busybox "$root/bin/busybox"
  for applet in sh ls cat echo tr sed awk touch rm mkdir true sleep; do
    ln -s busybox "$root/bin/$applet"
  done
  echo 'NAME="e2e busybox"' >"$root/usr/lib/os-release"
  echo "root:x:0:0:root:/:/bin/sh" >"$root/etc/passwd"
  cat >"$root/e2e-check" <<'EOF'
#!/bin/sh
# Runs inside the container: what it sees of the injected files.
echo "ls /usr/lib: $(ls /usr/lib | tr '\n' ' ' | sed 's/ $//')"
for f in /usr/lib/libx.so /usr/lib/libx.so.1 /usr/lib/liby.so.2 /usr/lib/sub/inner.conf /usr/lib/os-release; do
  echo "$f: $(cat "$f" 2>&1)"
done
for d in /usr/lib/sub /usr/local/bin; do
  if [ -d "$d" ]; then echo "$d: directory"; else echo "$d: not a directory"; fi
done
echo "mounts:"
awk '$5 ~ /^\/usr\// { split($6, o, ","); print "  " $5, o[1] }' /proc/self/mountinfo
echo "nvidia-smi:"
/usr/local/bin/nvidia-smi 2>&1
for p in /usr/lib/libx.so /usr/lib/libx.so.1 /usr/lib/liby.so.2 /usr/local/bin/nvidia-smi; do
  sh -c "echo overwritten > $p" 2>&1
done
touch /usr/lib/sub/new 2>&1
sh -c 'echo ok > /usr/lib/control && echo "write /usr/lib/control: $(cat /usr/lib/control)" && rm /usr/lib/control' 2>&1
/bin/busybox true && echo "/bin/busybox: ok"
EOF
  chmod 0755 "$root/e2e-check"
}

# e2e_oci_image ROOTFS NAME CMD-JSON OUT: an OCI image layout archive at OUT
# holding one image NAME (one uncompressed layer of ROOTFS, for linux/amd64,
# whose default command is CMD-JSON, with the usual PATH: runc looks a command
# up in the container's environment), as `ctr image import` reads it.
e2e_oci_image() {
  local dir=$W/oci-image blobs layer config manifest
  rm -rf "$dir"
  blobs=$dir/blobs/sha256
  mkdir -p "$blobs"
  tar -C "$1" -cf "$dir/layer" .
  layer=$(sha256sum <"$dir/layer" | cut -d' ' -f1)
  mv "$dir/layer" "$blobs/$layer"
  jq -cnj --arg layer "sha256:$layer" --argjson cmd "$3" \
    '{architecture: "amd64", os: "linux",
      config: {Cmd: $cmd, Env: ["PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"]},
      rootfs: {type: "layers", diff_ids: [$layer]}}' >"$dir/config"
  config=$(sha256sum <"$dir/config" | cut -d' ' -f1)
  mv "$dir/config" "$blobs/$config"
  jq -cnj --arg c "sha256:$config" --argjson cs "$(stat -c %s "$blobs/$config")" \
    --arg l "sha256:$layer" --argjson ls "$(stat -c %s "$blobs/$layer")" \
    '{schemaVersion: 2, mediaType: "application/vnd.oci.image.manifest.v1+json",
      config: {mediaType: "application/vnd.oci.image.config.v1+json", digest: $c, size: $cs},
      layers: [{mediaType: "application/vnd.oci.image.layer.v1.tar", digest: $l, size: $ls}]}' >"$dir/manifest"
  manifest=$(sha256sum <"$dir/manifest" | cut -d' ' -f1)
  mv "$dir/manifest" "$blobs/$manifest"
  jq -cn --arg m "sha256:$manifest" --argjson ms "$(stat -c %s "$blobs/$manifest")" --arg name "$2" \
    '{schemaVersion: 2, manifests: [{mediaType: "application/vnd.oci.image.manifest.v1+json",
      digest: $m, size: $ms, platform: {architecture: "amd64", os: "linux"},
      annotations: {"io.containerd.image.name": $name}}]}' >"$dir/index.json"
  echo '{"imageLayoutVersion": "1.0.0"}' >"$dir/oci-layout"
  tar -C "$dir" -cf "$4" oci-layout index.json blobs
}

# A listing of the tree at DIR, one line per object with its type, and for a
# file its checksum, for a link its target: two snapshots tell what changed.
e2e_snapshot() {
  (cd "$1" && find . -mindepth 1 -printf '%y %p\t%l\n' | sort |
    while IFS=$'\t' read -r entry link; do
      case $entry in
        f*) echo "$entry $(md5sum <"${entry#f }" | cut -d' ' -f1)" ;;
        l*) echo "$entry -> $link" ;;
        *) echo "$entry" ;;
      esac
    done)
}

# e2e_use_runtime: for runc or crun ($RUNTIME), R: the runtime's command with
# its state beneath $W; for crun, cgroup2 hidden first (e2e_hide_cgroup2).
e2e_use_runtime() {
  if [[ $RUNTIME == crun ]]; then e2e_hide_cgroup2; fi
  R=("$RUNTIME" --root "$W/state")
}

# e2e_new_container CASE HOOKS [FILTER]: for runc or crun ($RUNTIME, run as
# the array R, e.g. (runc --root "$W/state")), a bundle at $W/CASE with a
# fresh busybox root filesystem, the runtime's own default config.json,
# /e2e-check as the process, a writable root and HOOKS (a JSON object) as its
# hooks, then the jq FILTER applied; the container's id is e2e-CASE. The
# root filesystem's listing goes to $W/CASE/before.
e2e_new_container() {
  local dir=$W/$1
  mkdir -p "$dir"
  e2e_make_rootfs "$dir/rootfs"
  (cd "$dir" && "$RUNTIME" spec)
  jq --arg cg "/$E2E_TAG/$1" --argjson hooks "$2" '
    .process.terminal = false | .process.args = ["/e2e-check"] | .root.readonly = false
    | .hostname = "e2e" | .linux.cgroupsPath = $cg | .hooks = $hooks | '"${3:-.}" \
    "$dir/config.json" >"$dir/config.json.new"
  mv "$dir/config.json.new" "$dir/config.json"
  e2e_snapshot "$dir/rootfs" >"$dir/before"
  E2E_CLEANUP+=("${R[*]} delete --force e2e-$1")
}

# e2e_run_container CASE: runs e2e_new_container's container to its end; sets
# RC, OUT and ERR, and lists the root filesystem to $W/CASE/after.
e2e_run_container() {
  local dir=$W/$1
  "${R[@]}" run -b "$dir" "e2e-$1" >"$dir/out" 2>"$dir/err" && RC=0 || RC=$?
  OUT=$(cat "$dir/out")
  ERR=$(cat "$dir/err")
  e2e_snapshot "$dir/rootfs" >"$dir/after"
}

# The mount points the hook leaves in the root filesystem: empty files and
# directories, as e2e_snapshot lists them after the container is gone.
# shellcheck disable=SC2034  # read by the tests that source this library
E2E_MOUNT_POINTS='d ./usr/lib/sub
d ./usr/local
d ./usr/local/bin
f ./usr/lib/libx.so d41d8cd98f00b204e9800998ecf8427e
f ./usr/lib/libx.so.1 d41d8cd98f00b204e9800998ecf8427e
f ./usr/lib/liby.so.2 d41d8cd98f00b204e9800998ecf8427e
f ./usr/local/bin/nvidia-smi d41d8cd98f00b204e9800998ecf8427e'

# e2e_expect CASE WHAT WANT GOT: records a failure, with a diff, when GOT
# differs from WANT.
e2e_expect() {
  local case=$1 what=$2 want=$3 got=$4
  if [[ $want == "$got" ]]; then
    echo "ok   [$case] $what"
  else
    echo "FAIL [$case] $what:"
    diff -u <(printf '%s\n' "$want") <(printf '%s\n' "$got") | sed '1,2d; s/^/       /' || true
    E2E_FAILS=$((E2E_FAILS + 1))
  fi
}

# e2e_expect_match CASE WHAT REGEX GOT: the same for a whole-text pattern.
e2e_expect_match() {
  local case=$1 what=$2 re=$3 got=$4
  if [[ $got =~ ^$re$ ]]; then
    echo "ok   [$case] $what"
  else
    echo "FAIL [$case] $what:"
    echo "       want (pattern): $re"
    echo "       got: $got"
    E2E_FAILS=$((E2E_FAILS + 1))
  fi
}

# Hook entries for config.json: the first keeps the state the runtime sends,
# the second runs the hook with its stdin untouched and copies its one line to
# a file as well as to the runtime (which shows a hook's stderr only when it
# fails, if at all). Both write into DIR.
e2e_save_state_hook() {
  jq -cn --arg d "$1" '{path: "/bin/sh", args: ["sh", "-c", "cat >\($d)/state.json"]}'
}
e2e_hook_line_hook() {
  jq -cn --arg d "$1" --arg h "$HOOK" \
    '{path: "/bin/sh", args: ["sh", "-c", "\($h) 2>\($d)/hook.line; rc=$?; cat \($d)/hook.line >&2; exit $rc"]}'
}
e2e_direct_hook() { jq -cn --arg h "$HOOK" '{path: $h}'; }

# The summary line the hook must print for the state saved in DIR and the root
# filesystem path ROOTFS.
e2e_summary_for() {
  local state=$1/state.json
  printf 'mervane: injected %d files into container %s (pid %s, rootfs %s)' \
    "$E2E_INJECTED_FILES" "$(jq -r .id "$state")" "$(jq -r .pid "$state")" "$2"
}

# e2e_expect_contains CASE WHAT NEEDLE GOT: GOT holds NEEDLE as it stands.
e2e_expect_contains() {
  local case=$1 what=$2 needle=$3 got=$4
  if [[ $got == *"$needle"* ]]; then
    echo "ok   [$case] $what"
  else
    echo "FAIL [$case] $what:"
    echo "       want to contain: $needle"
    echo "       got: $got"
    E2E_FAILS=$((E2E_FAILS + 1))
  fi
}
