#!/usr/bin/env bash
# The daemon's trial of mervane-node (node/system/trial.h) with this
# machine's containerd, through trial_probe (node/system/trial_probe.cc):
# the node's own containerd runs on its default paths (/run/containerd,
# /var/lib/containerd, in this test's sandbox) the whole time, and each case
# tries a set of candidate files beside it. A good configuration passes with
# its handler listed; a TOML error, a missing import and a removed import are
# refused with the daemon's own lines; an unknown version-2 key is shown as
# this containerd treats it; a trial that cannot run says so and is no pass.
# After each trial: no process of it, no mount (this namespace's mountinfo as
# before), no stage directory, the node's files as they were, and the node's
# containerd the same process, answering on its socket. Ends with what a
# trial costs (wall time, 10 trials of the good configuration).
#
# /etc, /var and /opt are overlays in this namespace (the node's containerd
# writes to /var/lib/containerd and /opt/containerd); /tmp is a tmpfs.
# Usage: node_trial_test.sh HOOK TRIAL_PROBE
E2E_NEEDS=(containerd ctr setpriv)
# shellcheck source=tests/e2e/lib.sh  # the path from the top of the tree
source "$(dirname "$0")/lib.sh"
e2e_enter "$@"
PROBE=$(realpath -e "${2:?usage: $0 HOOK TRIAL_PROBE}")
LAYOUT=$(e2e_containerd_layout)
echo "containerd: $(containerd --version) (configuration version ${LAYOUT:-unknown})"

e2e_overlay /etc /var /opt
# A /tmp of the test's own: the Docker trial stages its candidate there, and
# what is left must be this test's alone to see.
mount -t tmpfs -o mode=1777 tmpfs /tmp
mkdir -p /etc/containerd "$W/c"
CONFIG=/etc/containerd/config.toml
RUNC_TABLE='[plugins."io.containerd.grpc.v1.cri".containerd.runtimes.runc]
  runtime_type = "io.containerd.runc.v2"'
MERVANE_TABLE='[plugins."io.containerd.grpc.v1.cri".containerd.runtimes.mervane]
  runtime_type = "io.containerd.runc.v2"'
# The node's files: a version 2 config.toml importing a drop-in of its own.
printf 'version = 2\nimports = ["/etc/containerd/node.toml"]\n%s\n' "$RUNC_TABLE" >"$CONFIG"
printf 'version = 2\n' >/etc/containerd/node.toml

# The node's own containerd, on its default root, state and socket.
containerd --config "$CONFIG" >"$W/node.log" 2>&1 &
NODE_PID=$!
# shellcheck disable=SC2016  # expanded when the clean-up runs
E2E_CLEANUP+=('kill -TERM "$NODE_PID"; wait "$NODE_PID"')
NODE_SOCK=/run/containerd/containerd.sock
for _ in {1..100}; do
  ctr --address "$NODE_SOCK" version >/dev/null 2>&1 && break
  sleep 0.1
done
ctr --address "$NODE_SOCK" version >/dev/null || { cat "$W/node.log"; echo "FAIL: the node's containerd does not answer"; exit 1; }

# What must be as it was after each trial. (left: snapshot, then a diff with
# the first.)
snapshot() {
  cut -d' ' -f5 /proc/self/mountinfo | sort
  echo "--- processes"
  # This namespace's processes (its own /proc), the test's shells and the
  # commands of this snapshot aside.
  local d comm
  for d in /proc/[0-9]*; do
    comm=$(cat "$d/comm" 2>/dev/null) || continue
    [[ $comm =~ ^(bash|cat|cut|sort|ls|md5sum)$ ]] || echo "${d#/proc/} $comm"
  done | sort -n
  echo "--- /run, /etc/containerd, /run/containerd"
  ls -a /run /etc/containerd /run/containerd
  md5sum /etc/containerd/*.toml
  echo "--- the first process's oom_score_adj: $(cat /proc/1/oom_score_adj)"
}
snapshot >"$W/before"
left() {
  snapshot >"$W/after"
  diff "$W/before" "$W/after" || true
}

# case NAME EXPECT-JQ [PROBE-ARGS...]: runs one trial and checks its JSON
# against EXPECT-JQ (a jq expression that must give true), then what it left.
trial_case() {
  local name=$1 expect=$2 out
  shift 2
  out=$("$PROBE" "$@") || { echo "FAIL: $name: trial_probe failed"; E2E_FAILS=$((E2E_FAILS + 1)); return; }
  jq -c '{ran, why, started, criLoaded, passed, handlers, ignoredKeys, missingImports, seconds}' <<<"$out" |
    sed "s/^/$name: /"
  jq -r '.daemonLines[] | select(test("devmapper") | not)' <<<"$out" | sed "s/^/$name: daemon: /"
  e2e_expect "$name" "$expect" true "$(jq "$expect" <<<"$out")"
  e2e_expect "$name" "nothing left, the node as it was" "" "$(left)"
  e2e_expect "$name" "the node's containerd answers" ok \
    "$(kill -0 "$NODE_PID" && ctr --address "$NODE_SOCK" version >/dev/null && echo ok)"
}

good=$W/c/good.toml
printf 'version = 2\nimports = ["/etc/containerd/node.toml"]\n%s\n%s\n' "$RUNC_TABLE" "$MERVANE_TABLE" >"$good"
trial_case node-files '.passed and .handlers == ["runc"]' "$CONFIG"
trial_case good-config '.passed and .handlers == ["mervane", "runc"] and .effectiveHasPlugins' \
  "$CONFIG" "$CONFIG=$good"

# A drop-in in a directory the node does not have: made in the trial's
# namespace only (the snapshot shows /etc/containerd unchanged). The pattern
# is absolute: containerd 1.6 finds a relative pattern from its working
# directory (/ under a service manager, and in the trial), a relative path
# without glob characters from the configuration's directory.
printf 'version = 2\nimports = ["/etc/containerd/conf.d/*.toml"]\n%s\n' "$RUNC_TABLE" >"$W/c/imports.toml"
printf 'version = 2\n%s\n%s\n' "$RUNC_TABLE" "$MERVANE_TABLE" >"$W/c/dropin.toml"
trial_case new-directory '.passed and .handlers == ["mervane", "runc"]' \
  "$CONFIG" "$CONFIG=$W/c/imports.toml" "/etc/containerd/conf.d/mervane.toml=$W/c/dropin.toml"

# A new file beside the node's files in a directory that exists: the view
# of /etc/containerd gains it and keeps node.toml, which config.toml still
# imports (a hidden node.toml would be a missing import). Its oom_score is
# set by the trial daemon on itself, through the proc of its own pid
# namespace: the node's first process keeps its own (the snapshot).
printf 'version = 2\nimports = ["/etc/containerd/node.toml", "/etc/containerd/new.toml"]\n%s\n' \
  "$RUNC_TABLE" >"$W/c/beside.toml"
printf 'version = 2\noom_score = 7\n' >"$W/c/new.toml"
trial_case new-file-beside '.passed and .missingImports == []' \
  "$CONFIG" "$CONFIG=$W/c/beside.toml" "/etc/containerd/new.toml=$W/c/new.toml"

printf 'version = 2\n[plugins\n' >"$W/c/broken.toml"
# containerd 1.6 and 1.7 say "failed to load TOML: <file>", containerd 2
# "Failure unmarshaling TOML" with file=<file>.
trial_case toml-error '.ran and (.started | not) and (.passed | not) and
  any(.daemonLines[]; test("failed to load TOML: /etc/containerd/config.toml|Failure unmarshaling TOML.* file=/etc/containerd/config.toml"))' \
  "$CONFIG" "$CONFIG=$W/c/broken.toml"

printf 'version = 2\nimports = ["/etc/containerd/gone.toml"]\n%s\n' "$RUNC_TABLE" >"$W/c/gone.toml"
trial_case missing-import '(.passed | not) and .missingImports == ["/etc/containerd/gone.toml"] and
  any(.daemonLines[]; test("open /etc/containerd/gone.toml: no such file or directory"))' \
  "$CONFIG" "$CONFIG=$W/c/gone.toml"

# The node's drop-in removed in the candidate: the trial's daemon does not
# find it, while the node keeps it (the snapshot's checksums).
trial_case removed-import '(.passed | not) and .missingImports == ["/etc/containerd/node.toml"]' \
  "$CONFIG" "/etc/containerd/node.toml=-"

# A CRI plugin that does not load (a handler's base spec that is not there,
# on every release): the daemon serves, the CRI service does not. The base
# spec is no import.
printf 'version = 2\n%s\n%s\n  base_runtime_spec = "/etc/containerd/no-such-spec.json"\n' \
  "$RUNC_TABLE" "$MERVANE_TABLE" >"$W/c/no-spec.toml"
trial_case cri-not-loaded '.started and (.criLoaded | not) and (.passed | not) and .missingImports == [] and
  any(.daemonLines[]; test("failed to load plugin.*no-such-spec.json"))' \
  "$CONFIG" "$CONFIG=$W/c/no-spec.toml"

# A key the CRI plugin does not know, in a version 2 file. 1.6 and 1.7
# drop it without a word, so the trial has nothing to report there.
# containerd 2 merges `version` as any key, the last file that says one
# giving the whole its version: a version 2 drop-in read last under a
# version 3 config.toml makes the whole version 2, migrated (its CRI keys
# taken); a version 3 file read after it makes the whole version 3, and the
# drop-in's CRI keys are ignored, which containerd 2 logs ("Ignoring unknown
# key in TOML for plugin").
printf 'version = 2\n[plugins."io.containerd.grpc.v1.cri"]\n  no_such_key = true\n%s\n' "$RUNC_TABLE" >"$W/c/unknown.toml"
if [[ $LAYOUT == 3 ]]; then
  printf 'version = 3\nimports = ["/etc/containerd/conf.d/*.toml"]\n' >"$W/c/v3.toml"
  printf 'version = 2\n[plugins."io.containerd.grpc.v1.cri"]\n  restrict_oom_score_adj = true\n' >"$W/c/v2-dropin.toml"
  printf 'version = 3\n[plugins."io.containerd.cri.v1.runtime"]\n  enable_unprivileged_ports = true\n' >"$W/c/v3-dropin.toml"
  trial_case v2-dropin-migrated '.passed and .ignoredKeys == [] and
    any(.daemonLines[]; test("Configuration migrated from version 2"))' \
    "$CONFIG" "$CONFIG=$W/c/v3.toml" "/etc/containerd/conf.d/operator.toml=$W/c/v2-dropin.toml"
  trial_case unknown-key 'any(.ignoredKeys[]; . == "io.containerd.grpc.v1.cri restrict_oom_score_adj")' \
    "$CONFIG" "$CONFIG=$W/c/v3.toml" "/etc/containerd/conf.d/operator.toml=$W/c/v2-dropin.toml" \
    "/etc/containerd/conf.d/ports.toml=$W/c/v3-dropin.toml"
else
  trial_case unknown-key '.passed and .ignoredKeys == []' "$CONFIG" "$CONFIG=$W/c/unknown.toml"
  echo "unknown-key: containerd $(containerd --version | awk '{print $3}') logs nothing for an unknown key"
fi

# A socket's directory that holds the configuration cannot be the trial's.
printf 'version = 2\n[debug]\n  address = "/etc/containerd/debug.sock"\n%s\n' "$RUNC_TABLE" >"$W/c/debug.toml"
trial_case socket-beside-config '(.ran | not) and (.why | test("/etc/containerd holds"))' \
  "$CONFIG" "$CONFIG=$W/c/debug.toml"

# Trials that cannot run: never a pass.
trial_case no-binary '(.ran | not) and (.passed | not) and (.why | test("no containerd binary"))' \
  --binary /nonexistent/containerd "$CONFIG"
trial_case no-time '(.ran | not) and (.passed | not) and .why == "no time left for the trial"' \
  --timeout 0 "$CONFIG"
cp "$PROBE" "$W/c/probe"
chmod 755 "$W" "$W/c" "$W/c/probe"
out=$(setpriv --reuid=65534 --regid=65534 --clear-groups "$W/c/probe" "$CONFIG")
e2e_expect not-root "not run, no pass" "false false" "$(jq -r '"\(.ran) \(.passed)"' <<<"$out")"

# A candidate that cannot be staged (a file over a directory) is an error
# of the caller's, not a result.
err=$("$PROBE" "$CONFIG" "/etc/containerd=$good" 2>&1 >/dev/null) && status=0 || status=$?
e2e_expect stage-error "exit 1 and the reason" \
  "1 trial_probe: trial: stage the candidate files: bind the candidate over /etc/containerd: Not a directory" \
  "$status $err"
e2e_expect stage-error "nothing left, the node as it was" "" "$(left)"

# A daemon that hangs in `config dump`, and one that serves nothing and
# ignores SIGTERM: stopped within the limit (SIGKILL), nothing of them left.
printf '#!/bin/sh\nexec sleep 60\n' >"$W/c/hang-dump"
# shellcheck disable=SC2016  # the stand-in's own $3
printf '#!/bin/sh\n[ "$3" = config ] && exit 0\ntrap "" TERM\nsleep 60 & wait\nsleep 60\n' >"$W/c/deaf-daemon"
chmod 755 "$W/c/hang-dump" "$W/c/deaf-daemon"
trial_case hang-dump '(.ran | not) and (.why | test("config dump. did not finish within 2 s")) and .seconds < 2.5' \
  --binary "$W/c/hang-dump" --timeout 2 "$CONFIG"
trial_case deaf-daemon '.ran and (.started | not) and (.passed | not) and .seconds < 2.5' \
  --binary "$W/c/deaf-daemon" --timeout 2 "$CONFIG"

# Docker: dockerd --validate (23 and later), or 20.10's dockerd reading the
# file as an unprivileged user; the daemon's line names the node's path.
if command -v dockerd >/dev/null; then
  docker_case() {
    local name=$1 want=$2 text=$3 out
    printf '%s\n' "$text" >"$W/c/daemon.json"
    out=$("$PROBE" --docker /etc/docker/daemon.json "$W/c/daemon.json")
    echo "docker-$name: $out"
    e2e_expect "docker-$name" "ran, valid" "true $want" "$(jq -r '"\(.ran) \(.valid)"' <<<"$out")"
    [[ $want == true ]] || e2e_expect "docker-$name" "the daemon's line names the node's file" true \
      "$(jq 'any(.daemonLines[]; test("/etc/docker/daemon.json"))' <<<"$out")"
    e2e_expect "docker-$name" "nothing left" "" "$(left; compgen -G '/tmp/mervane-node-*' || true)"
  }
  echo "dockerd: $(dockerd --version)"
  docker_case good true '{"runtimes": {"mervane": {"path": "/usr/bin/runc"}}}'
  docker_case unknown-key false '{"bogus": 1}'
  docker_case wrong-type false '{"default-ulimits": 3}'
  docker_case bad-value false '{"max-concurrent-downloads": -1}'
fi

# What a trial costs: wall time of 10 trials of the good configuration.
times=()
for _ in {1..10}; do
  out=$("$PROBE" "$CONFIG" "$CONFIG=$good")
  [[ $(jq .passed <<<"$out") == true ]] || { echo "FAIL: cost run: $out"; E2E_FAILS=$((E2E_FAILS + 1)); }
  times+=("$(jq .seconds <<<"$out")")
done
printf '%s\n' "${times[@]}" | sort -g | awk '{ t[NR] = $1 } END {
  printf "trial cost (containerd %s, 10 trials): min %.3f s, median %.3f s, max %.3f s\n", v, t[1], (t[5] + t[6]) / 2, t[NR] }' \
  v="$(containerd --version | awk '{print $3}')"
e2e_expect cost "nothing left after the cost runs" "" "$(left)"
