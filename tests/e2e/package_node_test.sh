#!/usr/bin/env bash
# The package's removal on a node whose containerd has mervane's routes
# enabled (the handler, and CDI where containerd has it), as an operator
# who forgets to disable them first meets it: `dpkg --remove`, then `dpkg
# --purge`, each followed by a containerd restart. containerd starts, the CRI
# plugin loads, a default pod runs; a pod on the handler, and one asking for
# the CDI device after remove, fail with the lines docs/troubleshooting.md
# explains; after purge the CDI device is unknown. Before the removal, the
# fixes check prints for a missing hook and for a CDI file without its hook
# are run as printed, from the checkout.
# The package comes from
# scripts/package.sh (dist/), installed with dpkg in this test's namespace:
# /usr, /etc, /var and /opt are overlays.
# Usage: package_node_test.sh HOOK DEB (the built HOOK is not run: the packaged one is)
E2E_NEEDS=(dpkg containerd ctr containerd-shim-runc-v2 runc tar /usr/bin/python3)
# shellcheck source=tests/e2e/lib.sh  # the path from the top of the tree
source "$(dirname "$0")/lib.sh"
DEB=${2:?usage: $0 HOOK DEB}
[[ -f $DEB ]] || e2e_skip "no package at $DEB (bash scripts/package.sh builds it)"
e2e_enter "$@"
/usr/bin/python3 -c 'import grpc, google.protobuf' 2>/dev/null ||
  e2e_skip "Debian's python3-grpcio or python3-protobuf is missing (scripts/deps.sh test installs them)"
CDI=$(e2e_containerd_cdi)
HOOK=/usr/libexec/oci/hooks.d/mervane

e2e_overlay /usr /etc /var /opt
if dpkg-query -W -f='${db:Status-Status}' mervane 2>/dev/null | grep -qx installed; then
  dpkg --purge mervane >"$W/host-purge.log" 2>&1
fi
dpkg --install "$DEB" >"$W/install.log" 2>&1 || { cat "$W/install.log"; exit 1; }
IMAGE=localhost/mervane-e2e:1
# Debian's config.toml with what this machine needs in its CRI section.
awk -v add="    sandbox_image = \"$IMAGE\"
    restrict_oom_score_adj = true" '{ print } /^ *\[plugins\."io\.containerd\.grpc\.v1\.cri"\] *$/ { print add }' \
  /etc/containerd/config.toml >"$W/config.toml"
cp "$W/config.toml" /etc/containerd/config.toml
e2e_containerd_init --cri
e2e_make_rootfs "$W/rootfs"
e2e_oci_image "$W/rootfs" "$IMAGE" '["sleep", "3600"]' "$W/image.tar"
e2e_make_bundle

case=enable
mervane-node enable containerd-handler >"$W/enable.log" 2>&1 && rc=0 || rc=$?
e2e_expect $case "enable containerd-handler" 0 "$rc"
if ((CDI)); then
  mervane-node enable containerd-cdi >>"$W/enable.log" 2>&1 && rc=0 || rc=$?
  e2e_expect $case "enable containerd-cdi" 0 "$rc"
fi
e2e_containerd_start --cri
e2e_containerd_import "$W/image.tar"
PROBE_NONE=$(jq -cn --arg c "$E2E_PLAIN_CHECK" '["sh", "-c", $c]')
ANN='{"cdi.k8s.io/mervane-e2e": "mervane.dev/bundle=all"}'
E2E_CRI_HANDLER=mervane e2e_cri_run_in_pod $case '{}' '{}' '[]' '["/e2e-check"]'
e2e_expect $case "a pod on the handler gets the bundle" " 0 Completed
$E2E_INJECTED_VIEW" "$CREATE$START $STATUS
$OUT"
e2e_containerd_stop

# The fixes check prints, run as printed from the checkout (where README's
# Install from a checkout leaves the operator: the package built into dist/
# and installed from there), each after its fault: the hook gone, and the
# CDI file's hook taken out (a changed conffile). Each fix installs the
# checkout's package again, and check names no problem of the kind after it.
DEB_NAME=$(basename "$DEB")
CDI_FILE=/etc/cdi/mervane.json
cp "$CDI_FILE" "$W/cdi.json"
for fault in hook cdi; do
  case=printed-fix-$fault
  if [[ $fault == hook ]]; then
    mv "$HOOK" "$W/hook.away"
    want="apt-get install --reinstall ./dist/$DEB_NAME"
  else
    jq '.containerEdits.hooks = []' "$W/cdi.json" >"$CDI_FILE"
    want="apt-get install --reinstall -o Dpkg::Options::=--force-confask -o Dpkg::Options::=--force-confnew ./dist/$DEB_NAME"
  fi
  mervane-node check --json >"$W/check.json" 2>/dev/null || true
  # The command after the fix's reason, where it gives one.
  fix=$(jq -r --arg w "$fault" '[.problems[] | select(.where == $w) | .fix][0]' "$W/check.json")
  fix=${fix##*: }
  e2e_expect $case "the fix installs the checkout's package again" "$want" "$fix"
  (cd "$E2E_DIR/../.." && bash -c "$fix" </dev/null) >"$W/fix.log" 2>&1 && rc=0 || rc=$?
  [[ $rc == 0 ]] || cat "$W/fix.log"
  e2e_expect $case "the fix as printed: exit status, the hook and the package's CDI file back" "0 yes same" \
    "$rc $([[ -x $HOOK ]] && echo yes || echo no) $(cmp -s "$CDI_FILE" "$W/cdi.json" && echo same || echo changed)"
  mervane-node check --json >"$W/check.json" 2>/dev/null || true
  e2e_expect $case "check after the fix: no problem of the kind" "" \
    "$(jq -r --arg w "$fault" '.problems[] | select(.where == $w) | .problem' "$W/check.json")"
done

# after CASE: containerd restarted after the package's CASE: it starts, the CRI
# plugin loads, a default pod runs and gets nothing.
after() {
  e2e_containerd_start --cri
  e2e_expect "$1" "CRI plugin" ok "$(e2e_containerd_cri_plugin)"
  e2e_cri_run_in_pod "$1-default" '{}' '{}' '[]' "$PROBE_NONE"
  e2e_expect "$1" "a default pod runs" " 0 Completed
$E2E_PLAIN_VIEW" "$CREATE$START $STATUS
$OUT"
}

case=remove
dpkg --remove mervane >"$W/remove.log" 2>&1 && rc=0 || rc=$?
e2e_expect $case "dpkg --remove" 0 "$rc"
e2e_expect_contains $case "prerm says the routes stay" "mervane-node disable --all --restart" "$(cat "$W/remove.log")"
after $case
E2E_CRI_HANDLER=mervane e2e_cri_run_in_pod $case-handler '{}' '{}' '[]' "$PROBE_NONE"
e2e_expect_contains $case "a pod on the handler: the hook is gone" "$HOOK: no such file or directory" "$START"
e2e_expect $case "its exit code, reason" "128 StartError" "$STATUS"
if ((CDI)); then
  e2e_cri_run_in_pod $case-cdi '{}' "$ANN" '[]' "$PROBE_NONE"
  e2e_expect_contains $case "a pod asking for the CDI device: the hook is gone" "$HOOK: no such file or directory" "$START"
fi
e2e_containerd_stop

case=purge
dpkg --purge mervane >"$W/purge.log" 2>&1 && rc=0 || rc=$?
e2e_expect $case "dpkg --purge" 0 "$rc"
e2e_expect $case "the record of the routes stays, the CDI file goes" "present absent" \
  "$([[ -s /var/lib/mervane/node.json ]] && echo present || echo absent) $([[ -e /etc/cdi/mervane.json ]] && echo present || echo absent)"
after $case
if ((CDI)); then
  e2e_cri_run_in_pod $case-cdi '{}' "$ANN" '[]' "$PROBE_NONE"
  e2e_expect_contains $case "a pod asking for the CDI device: unknown device" \
    "unresolvable CDI devices mervane.dev/bundle=all" "$CREATE"
fi
e2e_containerd_stop
