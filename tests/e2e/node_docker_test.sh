#!/usr/bin/env bash
# mervane-node on Docker, installed as `cmake --install --prefix /usr` puts
# it, against dockerd started by the test as lib.sh starts it, reading the
# node's /etc/docker/daemon.json: the runtime wrapper route (every Docker)
# and the CDI route (Docker 25 and later), each from no daemon.json and from
# one with an operator's settings, and from one that is a symlink:
#   enable (twice: the second changes nothing; only lines are added to the
#   operator's file, the link stays), a container through the route gets the
#   bundle, one without gets nothing, check exits 0; disable, and daemon.json
#   is what it was before, byte for byte, or is gone where enable made it.
# Docker 28 has CDI on by default: there enable docker-cdi says so and
# changes nothing, and check reports CDI as on.
# Then: CDI refused on a Docker without it, naming the route that works; an
# unparseable daemon.json left untouched; the cdi feature turned off after
# enable, and the runtime removed by hand, as check names them.
# Usage: node_docker_test.sh HOOK BUILD-DIR
E2E_NEEDS=(dockerd containerd containerd-shim-runc-v2 runc tar cmake sha256sum /usr/bin/docker /usr/bin/python3)
# shellcheck source=tests/e2e/lib.sh  # the path from the top of the tree
source "$(dirname "$0")/lib.sh"
e2e_enter "$@"
BUILD=${2:?usage: node_docker_test.sh HOOK BUILD-DIR}
version=$(dockerd --version)
major=$(e2e_major_version "$version")
echo "dockerd: $version"

e2e_overlay /etc /var /usr
cmake --install "$BUILD" --prefix /usr >"$W/install.log" || { cat "$W/install.log"; exit 1; }
NODE=/usr/sbin/mervane-node
CONFIG=/etc/docker/daemon.json
mkdir -p /etc/docker
rm -f "$CONFIG"
e2e_make_bundle
# node ARGS...: mervane-node; RC, OUT, ERR, and LAYOUT_LINE, its first line,
# which names the node's containerd (kept out of OUT).
node() {
  "$NODE" "$@" >"$W/node.out" 2>"$W/node.err" && RC=0 || RC=$?
  LAYOUT_LINE=$(head -n 1 "$W/node.out")
  if [[ $LAYOUT_LINE =~ ^(Debian\'s\ containerd\ |containerd\ of\ |containerd:\ ) ]]; then
    OUT=$(sed 1d "$W/node.out")
  else
    LAYOUT_LINE='' OUT=$(cat "$W/node.out")
  fi
  ERR=$(cat "$W/node.err")
}
config_state() { if [[ -f $CONFIG ]]; then sha256sum "$CONFIG"; else echo none; fi; }
# The file's bytes and, for a link, where it leads.
config_bytes() { config_state; if [[ -L $CONFIG ]]; then readlink "$CONFIG"; fi; }
# What dockerd reads: the document, whatever its layout.
config_doc() { if [[ -f $CONFIG ]]; then jq -cS . "$CONFIG"; else echo none; fi; }
OPERATOR='{
  "log-level": "warn",
  "registry-mirrors": ["https://mirror.example"],
  "features": {"buildkit": true}
}'

declare -A RUN_ARGS=([docker-runtime]="--runtime mervane" [docker-cdi]="--device mervane.dev/bundle=all")
routes=(docker-runtime)
((major >= 25)) && routes+=(docker-cdi)
for route in "${routes[@]}"; do
  for start in none operator symlink; do
    case=$route-$start
    rm -rf "$CONFIG" /etc/cm
    [[ $start == operator ]] && printf '%s\n' "$OPERATOR" >"$CONFIG"
    if [[ $start == symlink ]]; then
      # Laid out by config management: the file elsewhere, a link to it.
      mkdir -p /etc/cm
      printf '%s\n' "$OPERATOR" >/etc/cm/daemon.json
      ln -s ../cm/daemon.json "$CONFIG"
    fi
    before=$(config_doc)
    bytes=$(config_bytes)
    # Docker 28 has CDI on where daemon.json does not say features.cdi:
    # enable docker-cdi changes nothing there, and says so.
    by_default=0
    [[ $route == docker-cdi ]] && ((major >= 28)) && by_default=1
    node enable "$route"
    e2e_expect "$case" "enable: exit status, stderr" "0 " "$RC $ERR"
    if ((by_default)); then
      e2e_expect "$case" "enable: CDI on by default, nothing changed" \
        "docker-cdi: Docker $(dockerd --version | awk '{print $3}' | tr -d ,) has CDI on by default (features.cdi is not set): nothing to change
$bytes" "$OUT
$(config_bytes)"
    else
      e2e_expect_contains "$case" "enable names the restart" "restart docker to apply: systemctl restart docker" "$OUT"
    fi
    if [[ $start == symlink ]] && ((!by_default)); then
      e2e_expect "$case" "the link stays, the file it leads to has the route" "../cm/daemon.json 1" \
        "$(readlink "$CONFIG") $(jq '[.runtimes.mervane, .features.cdi] | map(select(. != null)) | length' /etc/cm/daemon.json)"
    fi
    if [[ $start != none && $route == docker-runtime ]]; then
      # A member after the last one gives that line its comma; no other line
      # of the operator's changes.
      e2e_expect "$case" "enable only added lines: none of the operator's changed or went" "" \
        "$(diff <(printf '%s\n' "$OPERATOR" | sed 's/,$//') <(sed 's/,$//' "$CONFIG") | grep '^<' || true)"
    fi
    if [[ $start != none ]]; then
      e2e_expect "$case" "the operator's settings stay" "$(jq -cS . <<<"$OPERATOR")" \
        "$(jq -cS 'del(.runtimes.mervane) | del(.features.cdi) | if .runtimes == {} then del(.runtimes) else . end' "$CONFIG")"
    fi
    state=$(config_state)
    node enable "$route"
    if ((by_default)); then
      e2e_expect_contains "$case" "enable again: nothing to do" "0 docker-cdi: Docker " "$RC $OUT"
      e2e_expect "$case" "enable again: no change" "$state" "$(config_state)"
    else
      e2e_expect "$case" "enable again: nothing to do, no change" "0 $route: already enabled $state" "$RC $OUT $(config_state)"
    fi
    # dockerd refuses a --config-file that is not there; the node's dockerd
    # reads its defaults then.
    if [[ -e $CONFIG ]]; then e2e_docker_init "$CONFIG"; else echo '{}' >"$W/empty.json" && e2e_docker_init "$W/empty.json"; fi
    # shellcheck disable=SC2086  # the route's options, one word each
    e2e_docker "$case" --debug=false run --pull never --network none --rm ${RUN_ARGS[$route]} mervane-e2e:1 /e2e-check
    e2e_expect "$case" "a container through the route: status, stderr" "0 " "$RC $ERR"
    e2e_expect "$case" "what it sees" "$E2E_INJECTED_VIEW" "$OUT"
    e2e_docker_expect_plain "$case-plain" run --pull never --network none
    node check
    e2e_expect "$case" "check: exit status" 0 "$RC"
    if ((by_default)); then
      e2e_expect_contains "$case" "check reports CDI on" "docker-cdi: on (Docker's default; features.cdi is not set)" "$OUT"
    fi
    e2e_stop_dockerd
    node disable "$route"
    e2e_expect "$case" "disable: exit status, stderr" "0 " "$RC $ERR"
    e2e_expect "$case" "daemon.json as before enable (gone where enable made it)" "$before" "$(config_doc)"
    e2e_expect "$case" "daemon.json as before enable, byte for byte" "$bytes" "$(config_bytes)"
  done
done

if ((major < 25)); then
  case=cdi-refused
  rm -f "$CONFIG"
  node enable docker-cdi
  e2e_expect_contains "$case" "CDI on a Docker without it" \
    "has no CDI (Docker 25 and later have it): use mervane-node enable docker-runtime" "$RC $ERR"
  e2e_expect "$case" "exit status, daemon.json" "1 none" "$RC $(config_state)"
else
  case=cdi-turned-off
  # Docker 28's CDI, on by default, is the route only where daemon.json
  # turned it off: enable then sets it.
  ((major >= 28)) && printf '{"features": {"cdi": false}}\n' >"$CONFIG"
  node enable docker-cdi
  e2e_expect "$case" "enable: exit status, features.cdi" "0 true" "$RC $(jq .features.cdi "$CONFIG")"
  jq '.features.cdi = false' "$CONFIG" >"$W/d.json" && cp "$W/d.json" "$CONFIG"
  node check --json
  e2e_expect "$case" "check's exit status" 1 "$RC"
  e2e_expect_contains "$case" "check names it" "mervane-node enabled docker-cdi, but Docker's cdi feature is off" \
    "$(jq -r '.problems[].problem' <<<"$OUT")"
  node disable docker-cdi
  e2e_expect_contains "$case" "disable leaves the operator's change" "left features.cdi as it is" "$OUT"
  rm -f "$CONFIG"
fi

case=unparseable
printf '{"log-level": "warn",\n "features": \n' >"$CONFIG"
state=$(config_state)
node enable docker-runtime
e2e_expect "$case" "exit status" 1 "$RC"
e2e_expect_contains "$case" "the error names the file" "cannot read Docker's configuration, nothing was written: $CONFIG: line 3" "$ERR"
e2e_expect "$case" "daemon.json unchanged, nothing recorded" "$state " "$(config_state) $(ls /var/lib/mervane/node.json 2>/dev/null || true)"

case=runtime-removed-by-hand
rm -f "$CONFIG"
node enable docker-runtime
printf '{}\n' >"$CONFIG"
node check --json
e2e_expect "$case" "check's exit status" 1 "$RC"
e2e_expect_contains "$case" "check names it" "mervane-node enabled docker-runtime, but $CONFIG has no runtime mervane" \
  "$(jq -r '.problems[].problem' <<<"$OUT")"
node disable docker-runtime
rm -f "$CONFIG"
