# shellcheck shell=bash
# Stand-in nodes of the Kubernetes distributions whose containerd
# configuration is rendered anew at every start of their service (k3s,
# RKE2), for the end-to-end tests. Sourced after lib.sh, inside the test's
# sandbox (e2e_enter), once the test has put overlays on /etc, /var and /opt
# (e2e_overlay): everything below is written there or on the sandbox's /run.
#
# The node (distro_init KIND FORM [UNIT]) has the distribution's shape, as
# ../shared/reference/kubernetes-distributions.md gives it:
#   DATA            /var/lib/rancher/k3s or /var/lib/rancher/rke2
#   its programs    DATA/data/current/bin (k3s) or DATA/bin (RKE2): Debian's
#                   containerd, ctr, containerd-shim-runc-v2 and runc copied
#                   there; the daemon runs with that directory first on PATH
#                   (its shim and runc are found there)
#   the rendered    DATA/agent/etc/containerd/config.toml, root
#   configuration   DATA/agent/containerd, state /run/k3s/containerd
#   the socket      /run/k3s/containerd/containerd.sock (both distributions)
#   the service     a stand-in of its unit ($DISTRO_UNIT_SCRIPT, named after
#                   the unit): a loop of the test's (distro_start) that, at
#                   every start, renders config.toml and starts containerd on
#                   it; `$DISTRO_UNIT_SCRIPT restart` stops that containerd by
#                   its pid, and the loop renders and starts it again, as a
#                   restart of k3s does.
# The render: the stand-in's base (its own version: 2 for containerd 1.x, 3
# for 2.x; the first line saying it is generated; a runc handler and the CRI
# settings of $DISTRO_BASE_CRI), with, in the newer releases' form (FORM
# imports), the line importing the drop-in directory of its version
# (config.toml.d for 2, config-v3.toml.d for 3), and in the older form (FORM
# none) no imports at all. Where the template of the version is there
# (config.toml.tmpl, config-v3.toml.tmpl), the rendered file is the template
# with its line {{ template "base" . }} replaced by the base; the stand-in
# renders no other template action.
#
# Variables after distro_init: DISTRO_KIND, DISTRO_FORM, DISTRO_UNIT,
# DISTRO_UNIT_SCRIPT, DISTRO_DATA, DISTRO_ETC, DISTRO_CONFIG, DISTRO_BIN,
# DISTRO_SOCK, DISTRO_VERSION, DISTRO_TEMPLATE, DISTRO_DROPINS, DISTRO_CTR
# (ctr of the node, through its socket), DISTRO_LOG (every start's output,
# appended), DISTRO_RENDERS (one line per render).

# distro_init KIND FORM [UNIT]: KIND k3s or rke2, FORM imports or none, UNIT
# the service (k3s.service or rke2-server.service by default). Skips the
# test, with the reason, where the node cannot be made.
distro_init() {
  DISTRO_KIND=${1:?usage: distro_init k3s|rke2 imports|none [UNIT]}
  DISTRO_FORM=${2:?usage: distro_init k3s|rke2 imports|none [UNIT]}
  case $DISTRO_KIND in
    k3s) DISTRO_UNIT=${3:-k3s.service} ;;
    rke2) DISTRO_UNIT=${3:-rke2-server.service} ;;
    *) echo "distro_init: unknown distribution $DISTRO_KIND" >&2; exit 1 ;;
  esac
  [[ $DISTRO_FORM == imports || $DISTRO_FORM == none ]] ||
    { echo "distro_init: unknown form $DISTRO_FORM" >&2; exit 1; }
  local p
  for p in containerd ctr containerd-shim-runc-v2 runc; do
    command -v "$p" >/dev/null || e2e_skip "$p is not installed (scripts/deps.sh test installs it)"
  done
  [[ -x /usr/bin/python3 ]] || e2e_skip "/usr/bin/python3 is missing"
  [[ -d /var/lib && -d /etc ]] || e2e_skip "no /var/lib or /etc to put the node in"
  DISTRO_VERSION=$(e2e_containerd_layout)
  [[ $DISTRO_VERSION == 2 || $DISTRO_VERSION == 3 ]] ||
    e2e_skip "containerd writes configuration version '${DISTRO_VERSION}', neither 2 nor 3"
  DISTRO_DATA=/var/lib/rancher/$DISTRO_KIND
  if [[ $DISTRO_KIND == k3s ]]; then DISTRO_BIN=$DISTRO_DATA/data/current/bin; else DISTRO_BIN=$DISTRO_DATA/bin; fi
  DISTRO_ETC=$DISTRO_DATA/agent/etc/containerd
  DISTRO_CONFIG=$DISTRO_ETC/config.toml
  DISTRO_SOCK=/run/k3s/containerd/containerd.sock
  local stem=config.toml
  [[ $DISTRO_VERSION == 2 ]] || stem=config-v3.toml
  DISTRO_TEMPLATE=$DISTRO_ETC/$stem.tmpl
  DISTRO_DROPINS=$DISTRO_ETC/$stem.d
  DISTRO_DIR=$W/distro-$DISTRO_KIND
  DISTRO_LOG=$DISTRO_DIR/containerd.log
  DISTRO_RENDERS=$DISTRO_DIR/renders
  DISTRO_UNIT_SCRIPT=$DISTRO_DIR/units/$DISTRO_UNIT
  # A containerd that is starting again (or refusing its file) holds ctr
  # at the connect without a limit of its own.
  DISTRO_CTR=("$DISTRO_BIN/ctr" --address "$DISTRO_SOCK" --connect-timeout 1s)
  DISTRO_PID=
  : "${DISTRO_BASE_CRI:=}"
  mkdir -p "$DISTRO_BIN" "$DISTRO_ETC" "$DISTRO_DATA/agent/containerd" /run/k3s/containerd \
    "$DISTRO_DIR/units"
  # Debian's programs at the distribution's paths, copied onto the overlay
  # (a bind over a file would do for containerd, but runc 1.2 and later
  # execute a clone of their binary seen through an overlay of its
  # directory, where a bind mount is not seen).
  for p in containerd ctr containerd-shim-runc-v2 runc; do
    [[ -x $DISTRO_BIN/$p ]] || cp -p "$(command -v "$p")" "$DISTRO_BIN/$p"
  done
  : >"$DISTRO_LOG"
  : >"$DISTRO_RENDERS"
  distro_write_unit
  E2E_CLEANUP+=(distro_stop)
}

# distro_base: the stand-in's base, the configuration the distribution
# renders of its own, on stdout.
distro_base() {
  local first="# File generated by $DISTRO_KIND. DO NOT EDIT. Use ${DISTRO_TEMPLATE##*/} instead."
  echo "$first"
  echo "version = $DISTRO_VERSION"
  if [[ $DISTRO_FORM == imports ]]; then
    echo "imports = [\"$DISTRO_DROPINS/*.toml\"]"
  fi
  echo
  if [[ $DISTRO_VERSION == 2 ]]; then
    cat <<EOF
[plugins."io.containerd.internal.v1.opt"]
  path = "$DISTRO_DATA/agent/containerd-opt"

[plugins."io.containerd.grpc.v1.cri"]
  stream_server_address = "127.0.0.1"
  stream_server_port = "0"
  enable_selinux = false
$DISTRO_BASE_CRI

[plugins."io.containerd.grpc.v1.cri".containerd]
  snapshotter = "overlayfs"

[plugins."io.containerd.grpc.v1.cri".containerd.runtimes.runc]
  runtime_type = "io.containerd.runc.v2"

[plugins."io.containerd.grpc.v1.cri".containerd.runtimes.runc.options]
  SystemdCgroup = false
EOF
  else
    cat <<EOF
[plugins."io.containerd.internal.v1.opt"]
  path = "$DISTRO_DATA/agent/containerd-opt"

[plugins."io.containerd.grpc.v1.cri"]
  stream_server_address = "127.0.0.1"
  stream_server_port = "0"

[plugins."io.containerd.cri.v1.images"]
  snapshotter = "overlayfs"

[plugins."io.containerd.cri.v1.runtime"]
  enable_selinux = false
$DISTRO_BASE_CRI

[plugins."io.containerd.cri.v1.runtime".containerd.runtimes.runc]
  runtime_type = "io.containerd.runc.v2"

[plugins."io.containerd.cri.v1.runtime".containerd.runtimes.runc.options]
  SystemdCgroup = false
EOF
  fi
}

# distro_render: writes config.toml as the distribution renders it (in one
# rename), and a line to $DISTRO_RENDERS.
distro_render() {
  distro_base >"$DISTRO_DIR/base.toml"
  /usr/bin/python3 - "$DISTRO_DIR/base.toml" "$DISTRO_TEMPLATE" "$DISTRO_CONFIG" <<'EOF'
import os, sys
base_path, template_path, out_path = sys.argv[1:]
with open(base_path) as f:
    text = f.read()
if os.path.exists(template_path):
    with open(template_path) as f:
        text = f.read().replace('{{ template "base" . }}', text)
with open(out_path + ".new", "w") as f:
    f.write(text)
os.replace(out_path + ".new", out_path)
EOF
  echo "rendered $(date +%s%N) template=$([[ -e $DISTRO_TEMPLATE ]] && echo yes || echo no)" >>"$DISTRO_RENDERS"
}

# distro_supervise: the service, in a subshell of its own (distro_start):
# renders, starts containerd, waits for its end, and again, until SIGTERM
# ends it and the containerd it runs. The running one's pid is in
# $DISTRO_DIR/containerd.pid.
distro_supervise() {
  local pid='' stop=''
  trap - ERR EXIT
  set +e
  trap 'stop=1; [[ -z $pid ]] || kill -TERM "$pid" 2>/dev/null' TERM
  while [[ -z $stop ]]; do
    distro_render
    PATH=$DISTRO_BIN:$PATH "$DISTRO_BIN/containerd" --config "$DISTRO_CONFIG" \
      --root "$DISTRO_DATA/agent/containerd" --state /run/k3s/containerd \
      --address "$DISTRO_SOCK" >>"$DISTRO_LOG" 2>&1 &
    pid=$!
    echo "$pid" >"$DISTRO_DIR/containerd.pid.new"
    mv "$DISTRO_DIR/containerd.pid.new" "$DISTRO_DIR/containerd.pid"
    [[ -z $stop ]] || kill -TERM "$pid"
    wait "$pid"
    wait "$pid" 2>/dev/null
    [[ -n $stop ]] || sleep 0.2
  done
}

# distro_write_unit: the stand-in of the unit: `restart` stops the running
# containerd by its pid and returns once the next one answers on the socket
# (exit 1, with the log's end, when none does within 20 s), as `systemctl
# restart` returns once the service is up; `pid` prints the running pid.
distro_write_unit() {
  cat >"$DISTRO_UNIT_SCRIPT" <<EOF
#!/bin/bash
# The test's stand-in of $DISTRO_UNIT (tests/e2e/distro.sh).
set -u
pidfile=$DISTRO_DIR/containerd.pid
case \${1:-} in
  pid) cat "\$pidfile" ;;
  restart)
    old=\$(cat "\$pidfile")
    # After a failed start the pid may be gone already, as systemd finds it.
    kill -TERM "\$old" 2>/dev/null
    end=\$((SECONDS + 20))
    while ((SECONDS < end)); do
      new=\$(cat "\$pidfile")
      if [[ \$new != "\$old" ]] &&
        $DISTRO_BIN/ctr --address $DISTRO_SOCK --connect-timeout 1s version >/dev/null 2>&1; then
        exit 0
      fi
      sleep 0.1
    done
    echo "Job for $DISTRO_UNIT failed: containerd does not answer on $DISTRO_SOCK" >&2
    tail -n 3 $DISTRO_LOG >&2
    exit 1 ;;
  *) echo "usage: \$0 restart|pid" >&2; exit 2 ;;
esac
EOF
  chmod 0755 "$DISTRO_UNIT_SCRIPT"
}

# distro_start: starts the service; returns once containerd answers on the
# distribution's socket; fails the test with containerd's log when it does
# not.
distro_start() {
  distro_supervise &
  DISTRO_PID=$!
  local _
  for _ in {1..100}; do
    if [[ -s $DISTRO_DIR/containerd.pid ]] && "${DISTRO_CTR[@]}" version >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.1
  done
  echo "FAIL: containerd of the $DISTRO_KIND stand-in does not answer on $DISTRO_SOCK" >&2
  cat "$DISTRO_LOG" >&2
  exit 1
}

# distro_restart: a restart of the unit ($DISTRO_UNIT_SCRIPT restart).
distro_restart() { "$DISTRO_UNIT_SCRIPT" restart; }

# distro_pid: the running containerd's pid.
distro_pid() { cat "$DISTRO_DIR/containerd.pid"; }

# distro_stop (also run on exit): removes the tasks and containers left,
# then stops the service by its pid, and waits for its end.
distro_stop() {
  [[ -n ${DISTRO_PID:-} ]] || return 0
  local ns id
  for ns in $("${DISTRO_CTR[@]}" namespaces ls -q 2>/dev/null); do
    for id in $("${DISTRO_CTR[@]}" --namespace "$ns" task ls -q 2>/dev/null); do
      "${DISTRO_CTR[@]}" --namespace "$ns" task delete --force "$id"
    done
    for id in $("${DISTRO_CTR[@]}" --namespace "$ns" container ls -q 2>/dev/null); do
      "${DISTRO_CTR[@]}" --namespace "$ns" container delete "$id"
    done
  done
  kill -TERM "$DISTRO_PID"
  wait "$DISTRO_PID"
  DISTRO_PID=
}
