#!/usr/bin/env bash
# mervane-node on the stand-in k3s and RKE2 nodes of tests/e2e/distro.sh,
# installed as `cmake --install --prefix /usr` puts it, with a stand-in of
# systemctl that shows the distribution's unit as the one active (and
# restarts it through the stand-in unit), pods made through the CRI service
# of the distribution's socket (tests/e2e/cri.py).
#
# For each node: k3s in the newer releases' form (its rendered file imports
# the drop-in directory: the route is one file there on containerd 2, which
# merges imports key by key; the template on containerd 1.x, which would
# take the drop-in's CRI section for the whole of it), RKE2 in the older
# form with no template yet (a template of mervane-node's own), and k3s in
# the older form with an operator's template (its lines kept):
#   enable containerd-handler --restart names the layout on its first line,
#   restarts the distribution's unit, and leaves the rendered file to the
#   distribution; a pod on the handler gets the bundle, a default pod gets
#   nothing; a second restart of the unit (a render anew) keeps the route;
#   disable --restart gives the drop-in directory or the template back byte
#   for byte (or leaves no file where there was none), and the handler is
#   gone from the running containerd.
# On the first node, containerd-cdi as far as the node has it (cdi_case).
# /etc, /var, /opt and /usr are overlays in this namespace.
# Usage: node_distro_test.sh HOOK BUILD-DIR
E2E_NEEDS=(containerd ctr containerd-shim-runc-v2 runc cmake tar sha256sum /usr/bin/python3)
# shellcheck source=tests/e2e/lib.sh  # the path from the top of the tree
source "$(dirname "$0")/lib.sh"
# shellcheck source=tests/e2e/distro.sh  # the path from the top of the tree
source "$(dirname "$0")/distro.sh"
e2e_enter "$@"
BUILD=${2:?usage: node_distro_test.sh HOOK BUILD-DIR}
/usr/bin/python3 -c 'import grpc, google.protobuf' 2>/dev/null ||
  e2e_skip "Debian's python3-grpcio or python3-protobuf is missing (scripts/deps.sh test installs them)"
LAYOUT=$(e2e_containerd_layout)
echo "containerd: $(containerd --version) (configuration version ${LAYOUT:-unknown})"

e2e_overlay /etc /var /opt /usr
cmake --install "$BUILD" --prefix /usr >"$W/install.log" || { cat "$W/install.log"; exit 1; }
NODE=/usr/sbin/mervane-node
IMAGE=localhost/mervane-e2e:1
e2e_make_rootfs "$W/rootfs"
e2e_oci_image "$W/rootfs" "$IMAGE" '["sleep", "3600"]' "$W/image.tar"
e2e_make_bundle

# The node's systemd, as mervane-node asks it: the distribution's unit
# active, every other unknown; a restart of it is the stand-in unit's.
mkdir -p "$W/sbin" /run/systemd/system
cat >"$W/sbin/systemctl" <<'EOF'
#!/bin/bash
# The test's stand-in of systemctl (tests/e2e/node_distro_test.sh).
# mervane-node runs it with an environment of its own: the test's is in
# the file named here, written as each command runs.
# shellcheck disable=SC1091  # the path is filled in below
source @ENV@
unit=${!#}
case $1 in
  show)
    if [[ $unit == "$DISTRO_UNIT" ]]; then
      printf 'LoadState=loaded\nActiveState=active\nExecStart=\n'
    else
      printf 'LoadState=not-found\nActiveState=inactive\nExecStart=\n'
    fi ;;
  restart)
    echo "$unit" >>"$SYSTEMCTL_LOG"
    [[ $unit == "$DISTRO_UNIT" ]] || { echo "Unit $unit not found." >&2; exit 5; }
    exec "$DISTRO_UNIT_SCRIPT" restart ;;
  *) echo "systemctl stand-in: $*: not known" >&2; exit 1 ;;
esac
EOF
sed -i "s|@ENV@|$W/sbin/systemctl.env|" "$W/sbin/systemctl"
chmod 0755 "$W/sbin/systemctl"
export PATH=$W/sbin:$PATH SYSTEMCTL_LOG=$W/systemctl.log
: >"$SYSTEMCTL_LOG"
# mervane-node runs the node's programs from the system's directories
# first: the stand-in goes over the system's systemctl, in this namespace
# (/usr is an overlay here), or where there is none, into /usr/local/sbin.
if [[ -e /usr/bin/systemctl ]]; then
  mount --bind "$W/sbin/systemctl" /usr/bin/systemctl
else
  mkdir -p /usr/local/sbin
  ln -s "$W/sbin/systemctl" /usr/local/sbin/systemctl
fi

node() {
  export -p >"$W/sbin/systemctl.env"
  "$NODE" "$@" >"$W/node.out" 2>"$W/node.err" && RC=0 || RC=$?
  OUT=$(cat "$W/node.out")
  ERR=$(cat "$W/node.err")
}
# Every file and directory under the distribution's containerd directory
# (but the rendered file, the distribution's) and /etc/containerd.
files_state() {
  find "$DISTRO_ETC" /etc/containerd \( -type d -printf 'dir %p\n' \) -o \
    \( -type f ! -path "$DISTRO_CONFIG" -exec sha256sum {} + \) 2>/dev/null | sort
}
# shellcheck disable=SC2016  # the container's shell expands it
PROBE_ALL='["sh", "-c", "/e2e-check"]'
PROBE_NONE=$(jq -cn --arg c "$E2E_PLAIN_CHECK" '["sh", "-c", $c]')
pods() {
  local case=$1
  E2E_CRI_HANDLER=mervane e2e_cri_run_in_pod "$case-handler" '{}' '{}' '[]' "$PROBE_ALL"
  e2e_expect "$case" "a pod on the handler: errors, status" " 0 Completed" "$CREATE$START $STATUS"
  e2e_expect "$case" "a pod on the handler: what it sees" "$E2E_INJECTED_VIEW" "$OUT"
  e2e_cri_run_in_pod "$case-default" '{}' '{}' '[]' "$PROBE_NONE"
  e2e_expect "$case" "a default pod: errors, status, what it sees" " 0 Completed
$E2E_PLAIN_VIEW" "$CREATE$START $STATUS
$OUT"
}

# cdi_case CASE WAY: containerd-cdi on the node, as far as its containerd
# and its way in have it: refused on containerd 1.6, which has no CDI, and
# on a template (the CRI section's keys are the base's table, which lines
# after the base cannot reopen); on containerd 2, whose CDI is on by
# default for /etc/cdi, nothing to change, and a pod asking for the CDI
# device gets the bundle. Either way nothing is restarted, and every file
# and directory stays as it was, after enable and after disable.
cdi_case() {
  local case=$1 way=$2 before version major minor
  version=$(containerd --version | grep -oE ' v?[0-9]+\.[0-9]+' | head -1 | tr -d ' v')
  IFS=. read -r major minor <<<"$version"
  before=$(files_state)
  : >"$SYSTEMCTL_LOG"
  node enable containerd-cdi --restart
  if ((major == 1 && minor < 7)); then
    e2e_expect "$case" "enable on containerd $version: exit status" 1 "$RC"
    e2e_expect_contains "$case" "enable on containerd $version: refused, with the reason" \
      "has no CDI (containerd 1.7 and later have it): use mervane-node enable containerd-handler" "$ERR"
  elif [[ $way == template ]]; then
    e2e_expect "$case" "enable on the template: exit status" 1 "$RC"
    e2e_expect_contains "$case" "enable on the template: refused, with the reason" \
      "which a template's lines cannot reopen; set it in the distribution's own configuration instead" "$ERR"
  else
    e2e_expect "$case" "enable on containerd $version: exit status" 0 "$RC"
    e2e_expect_contains "$case" "enable: CDI on by default, nothing to change" \
      "has CDI on by default (enable_cdi = true, /etc/cdi in cdi_spec_dirs): nothing to change" "$OUT"
    e2e_cri_run_in_pod "$case-pod" '{}' '{"cdi.k8s.io/mervane-e2e": "mervane.dev/bundle=all"}' '[]' "$PROBE_ALL"
    e2e_expect "$case" "a pod asking for the CDI device: errors, status, what it sees" " 0 Completed
$E2E_INJECTED_VIEW" "$CREATE$START $STATUS
$OUT"
  fi
  e2e_expect "$case" "enable: nothing restarted, every file and directory as before" \
    "$before" "$(cat "$SYSTEMCTL_LOG")$(files_state)"
  node disable containerd-cdi --restart
  e2e_expect "$case" "disable: exit status" 0 "$RC"
  e2e_expect_contains "$case" "disable: nothing to undo" "to undo" "$OUT"
  e2e_expect "$case" "disable: nothing restarted, every file and directory as before" \
    "$before" "$(cat "$SYSTEMCTL_LOG")$(files_state)"
}

# node_case CASE KIND FORM [TEMPLATE-LINES]: one node, from start to take-down.
node_case() {
  local case=$1 kind=$2 form=$3 operator=${4:-} way what cri
  # This machine's settings in the distribution's base: the test's sandbox
  # image, and restrict_oom_score_adj (root here may lack CAP_SYS_RESOURCE).
  if [[ $LAYOUT == 2 ]]; then
    DISTRO_BASE_CRI="  sandbox_image = \"$IMAGE\"
  restrict_oom_score_adj = true"
    cri='plugins."io.containerd.grpc.v1.cri"'
  else
    DISTRO_BASE_CRI="  restrict_oom_score_adj = true

[plugins.\"io.containerd.cri.v1.images\".pinned_images]
  sandbox = \"$IMAGE\""
    cri='plugins."io.containerd.cri.v1.runtime"'
  fi
  distro_init "$kind" "$form"
  export DISTRO_UNIT DISTRO_UNIT_SCRIPT
  # containerd's overlay snapshots cannot lie on the overlay of /var.
  mountpoint -q "$DISTRO_DATA/agent/containerd" ||
    mount -t tmpfs -o mode=0700 tmpfs "$DISTRO_DATA/agent/containerd"
  if [[ -n $operator ]]; then
    operator=${operator//@CRI@/$cri}
    printf '{{ template "base" . }}\n%s\n' "$operator" >"$DISTRO_TEMPLATE"
  fi
  distro_start
  CRI=(/usr/bin/python3 "$E2E_DIR/cri.py" --address "$DISTRO_SOCK" --timeout 10 --cache "$W/cri-schema.pb")
  "${DISTRO_CTR[@]}" --namespace k8s.io image import "$W/image.tar" >"$W/import.log" 2>&1 ||
    { cat "$W/import.log"; exit 1; }
  local _
  for _ in {1..100}; do
    "${CRI[@]}" --timeout 1 Version >/dev/null 2>"$W/answer.err" && break
    sleep 0.1
  done
  "${CRI[@]}" --timeout 1 Version >/dev/null ||
    { echo "FAIL: the CRI service of $kind does not answer" >&2; cat "$DISTRO_LOG" >&2; exit 1; }
  local before renders
  before=$(files_state)
  if [[ $form == imports && $LAYOUT == 3 ]]; then way=drop-in; else way=template; fi
  if [[ $way == drop-in ]]; then what="the drop-in $DISTRO_DROPINS/mervane.toml (version $LAYOUT)"; else
    what="the template $DISTRO_TEMPLATE (version $LAYOUT, $([[ -n $operator ]] && echo "the operator's" || echo new))"
  fi
  local who="containerd of k3s"
  [[ $kind == k3s ]] || who="containerd of RKE2"

  node check
  e2e_expect "$case" "check's first line names the layout" \
    "$who ($DISTRO_UNIT), $DISTRO_CONFIG, $DISTRO_SOCK: the route in $what" "$(head -1 <<<"$OUT")"
  renders=$(wc -l <"$DISTRO_RENDERS")
  : >"$SYSTEMCTL_LOG"
  node enable containerd-handler --restart
  e2e_expect "$case" "enable: exit status, first line" \
    "0 $who ($DISTRO_UNIT), $DISTRO_CONFIG, $DISTRO_SOCK: the route in $what" "$RC $(head -1 <<<"$OUT")"
  [[ $RC == 0 ]] || echo "$ERR"
  e2e_expect "$case" "enable restarted the distribution's unit, which rendered anew" \
    "$DISTRO_UNIT $((renders + 1))" "$(cat "$SYSTEMCTL_LOG") $(wc -l <"$DISTRO_RENDERS")"
  e2e_expect_contains "$case" "the rendered file is the distribution's (its generated line)" \
    "# File generated by $kind" "$(head -1 "$DISTRO_CONFIG")"
  if [[ $way == drop-in ]]; then
    e2e_expect "$case" "the drop-in: the handler's table in the rendered file's version" "version = $LAYOUT 1" \
      "$(grep '^version' "$DISTRO_DROPINS/mervane.toml") $(grep -c "^\[$cri.containerd.runtimes.mervane\]" "$DISTRO_DROPINS/mervane.toml")"
    e2e_expect "$case" "no template" no "$([[ -e $DISTRO_TEMPLATE ]] && echo yes || echo no)"
  else
    e2e_expect "$case" "the template: its base line first, the handler's table once" \
      '{{ template "base" . }} 1' \
      "$(head -1 "$DISTRO_TEMPLATE") $(grep -c "^\[$cri.containerd.runtimes.mervane\]" "$DISTRO_TEMPLATE")"
    if [[ -n $operator ]]; then
      e2e_expect_contains "$case" "the operator's lines kept" "$operator" "$(cat "$DISTRO_TEMPLATE")"
    fi
  fi
  pods "$case"
  node check
  e2e_expect "$case" "check after enable and the restart: exit status, last line" \
    "0 check: nothing will break" "$RC $(tail -1 <<<"$OUT")"
  [[ $RC == 0 ]] || echo "$OUT"

  # The point of the drop-in and the template: a restart renders anew.
  distro_restart
  e2e_expect "$case" "a second restart rendered again" "$((renders + 2))" "$(wc -l <"$DISTRO_RENDERS")"
  pods "$case-again"

  : >"$SYSTEMCTL_LOG"
  node disable containerd-handler --restart
  e2e_expect "$case" "disable: exit status, the unit restarted" "0 $DISTRO_UNIT" "$RC $(cat "$SYSTEMCTL_LOG")"
  [[ $RC == 0 ]] || echo "$ERR"
  e2e_expect "$case" "disable: every file and directory as before enable, byte for byte" \
    "$before" "$(files_state)"
  E2E_CRI_HANDLER=mervane e2e_cri_run_in_pod "$case-gone" '{}' '{}' '[]' "$PROBE_NONE"
  e2e_expect_contains "$case" "after disable the running containerd has no handler mervane" \
    "mervane" "$CREATE"
  # Once, on the first node: it restarts nothing.
  [[ $case != k3s-imports ]] || cdi_case "$case-cdi" "$way"
  distro_stop
}

node_case k3s-imports k3s imports
node_case rke2-none rke2 none
node_case k3s-operator k3s none "# The operator's own lines, after the base.
[@CRI@.containerd.runtimes.standin]
  runtime_type = \"io.containerd.runc.v2\""
