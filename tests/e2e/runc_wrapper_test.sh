#!/usr/bin/env bash
# packaging/mervane-runc, the runc wrapper for Docker 20.10, against a
# stand-in runc that records the arguments it gets and the config.json it
# finds: the wrapper finds the bundle in every form runc takes, adds the hook
# once at createRuntime and keeps the rest of config.json's meaning, replaces
# the file by a rename, passes every command to runc with its arguments
# unchanged, and refuses a config.json it cannot rewrite faithfully.
# (tests/e2e/docker_test.sh runs it under dockerd.) Needs no privilege.
# Usage: runc_wrapper_test.sh
# shellcheck source=tests/e2e/lib.sh  # the path from the top of the tree
source "$(dirname "$0")/lib.sh"
WRAPPER=$(cd "$(dirname "$0")/../../packaging" && pwd)/mervane-runc
DATA=$(cd "$(dirname "$0")/../data" && pwd)
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
# The path the wrapper adds: its HOOK= line.
HOOK=$(sed -n 's/^HOOK=\([^ ]*\).*/\1/p' "$WRAPPER")
[[ $HOOK == /* ]] || { echo "FAIL: no HOOK=/... line in $WRAPPER" >&2; exit 1; }

# The stand-in runc: its arguments, one a line, and a copy of the config.json
# in the working directory or the bundle directory it names, as it finds them.
mkdir -p "$TMP/bin"
cat >"$TMP/bin/runc" <<EOF
#!/bin/sh
printf '%s\n' "\$@" >"$TMP/runc.args"
echo ran >"$TMP/runc.ran"
EOF
chmod 0755 "$TMP/bin/runc"
export PATH=$TMP/bin:$PATH

# A config.json with integers beyond a double's precision, non-ASCII and
# escaped text, and a member order of its own, on top of `runc spec`'s.
/usr/bin/python3 -I -S - "$DATA/runc-spec-config.json" "$TMP/original.json" <<'EOF'
import json, sys
config = json.load(open(sys.argv[1]))
config["linux"]["resources"]["memory"] = {"limit": 9223372036854775807, "swap": -1}
config["linux"]["resources"]["unified"] = {"io.max": "8:0 rbps=18446744073709551615"}
config["annotations"] = {"z.first": "\u00e9\u6f22\ud83d\ude00", "a.second": "tab\there \"quoted\" \\ \u0001"}
config["linux"]["seccomp"] = {"defaultAction": "SCMP_ACT_ERRNO", "defaultErrnoRet": 18446744073709551615}
json.dump(config, open(sys.argv[2], "w"), indent="\t")
EOF

# meaning FILE: the document with the wrapper's hook entry taken out, as
# order-keeping compact JSON (Python keeps every digit of an integer).
meaning() {
  /usr/bin/python3 -I -S - "$1" "$HOOK" <<'EOF'
import json, sys
config = json.load(open(sys.argv[1]))
stage = (config.get("hooks") or {}).get("createRuntime")
if stage is not None:
    config["hooks"]["createRuntime"] = [h for h in stage if h != {"path": sys.argv[2]}]
    if not config["hooks"]["createRuntime"]:
        del config["hooks"]["createRuntime"]
    if not config["hooks"]:
        del config["hooks"]
print(json.dumps(config))
EOF
}

# bundle DIR [JSON-FILE]: a bundle directory holding a config.json (mode 0640),
# by default the original one.
bundle() {
  rm -rf "$1"
  mkdir -p "$1"
  cp "${2:-$TMP/original.json}" "$1/config.json"
  chmod 0640 "$1/config.json"
}

# wrap DIR ARGS...: runs the wrapper with ARGS in DIR; sets RC, ERR.
wrap() {
  local dir=$1
  shift
  rm -f "$TMP/runc.args" "$TMP/runc.ran"
  (cd "$dir" && "$WRAPPER" "$@") 2>"$TMP/err" && RC=0 || RC=$?
  ERR=$(cat "$TMP/err")
}

hooks_of() { jq -c '.hooks.createRuntime' "$1"; }

ORIGINAL_MEANING=$(meaning "$TMP/original.json")

# Where the bundle is named: every form of the option, with runc's global
# options and create's other valued options before it, and the default.
B=$TMP/b
#   case | working directory | runc's arguments (blank-separated)
forms=(
  "create --bundle B|$TMP|create --bundle $B ctr1"
  "create --bundle=B|$TMP|create --bundle=$B ctr1"
  "create -b B|$TMP|create -b $B ctr1"
  "run -b=B|$TMP|run -b=$B ctr1"
  "single-dash -bundle B|$TMP|create -bundle $B ctr1"
  "bundle after the id|$TMP|create ctr1 --bundle $B"
  "global and create options with values first|$TMP|--root /run/runc --log run --log-format json create --pid-file run --console-socket create --preserve-fds 1 --bundle $B ctr1"
  "docker's call (containerd shim)|/|--root /var/run/docker/runtime-runc/moby --log $B/log.json --log-format json --systemd-cgroup create --bundle $B --pid-file $B/init.pid ctr1"
  "default bundle: the working directory|$B|create ctr1"
  "run, default bundle|$B|run --detach ctr1"
)
for row in "${forms[@]}"; do
  IFS='|' read -r case cwd argline <<<"$row"
  read -ra argv <<<"$argline"
  bundle "$B"
  inode=$(stat -c %i "$B/config.json")
  wrap "$cwd" "${argv[@]}"
  e2e_expect "$case" "exit status, stderr" "0, " "$RC, $ERR"
  e2e_expect "$case" "runc got the same arguments" "$(printf '%s\n' "${argv[@]}")" "$(cat "$TMP/runc.args")"
  e2e_expect "$case" "hooks.createRuntime" "[{\"path\":\"$HOOK\"}]" "$(hooks_of "$B/config.json")"
  e2e_expect "$case" "the rest of config.json means the same, in the same order" \
    "$ORIGINAL_MEANING" "$(meaning "$B/config.json")"
  e2e_expect "$case" "replaced by a rename, mode kept, no temporary file left" "new inode, 640, config.json" \
    "$([[ $(stat -c %i "$B/config.json") != "$inode" ]] && echo new || echo same) inode, $(stat -c %a "$B/config.json"), $(find "$B" -mindepth 1 -maxdepth 1 ! -name log.json -printf '%f\n' | sort | tr '\n' ' ' | sed 's/ $//')"
done

# Other commands, and create or run of another bundle: config.json untouched.
#   case | runc's arguments
others=(
  "start|start ctr1"
  "state|--root /run/runc state ctr1"
  "delete|delete --force ctr1"
  "exec|exec --process $B/process.json ctr1"
  "spec|spec --bundle $B"
  "create elsewhere|create --bundle $TMP/other ctr1"
)
mkdir -p "$TMP/other"
cp "$TMP/original.json" "$TMP/other/config.json"
for row in "${others[@]}"; do
  IFS='|' read -r case argline <<<"$row"
  read -ra argv <<<"$argline"
  bundle "$B"
  wrap "$B" "${argv[@]}"
  e2e_expect "$case" "exit status" 0 "$RC"
  e2e_expect "$case" "runc got the same arguments" "$(printf '%s\n' "${argv[@]}")" "$(cat "$TMP/runc.args")"
  e2e_expect "$case" "config.json untouched" same "$(cmp -s "$TMP/original.json" "$B/config.json" && echo same || echo changed)"
done

# The hook is added once: a config.json naming it is left as it is; other
# hooks stay, before it; hooks null or absent.
#   case | hooks (JSON) | hooks.createRuntime afterwards | file rewritten?
hooks_cases=(
  "already there|{\"createRuntime\": [{\"path\": \"/x\"}, {\"path\": \"$HOOK\", \"timeout\": 5}]}|[{\"path\":\"/x\"},{\"path\":\"$HOOK\",\"timeout\":5}]|same"
  "others kept|{\"prestart\": [{\"path\": \"/p\"}], \"createRuntime\": [{\"path\": \"/x\", \"args\": [\"x\", \"1\"]}]}|[{\"path\":\"/x\",\"args\":[\"x\",\"1\"]},{\"path\":\"$HOOK\"}]|rewritten"
  "hooks null|null|[{\"path\":\"$HOOK\"}]|rewritten"
  "createRuntime null|{\"createRuntime\": null}|[{\"path\":\"$HOOK\"}]|rewritten"
)
for row in "${hooks_cases[@]}"; do
  IFS='|' read -r case hooks want rewritten <<<"$row"
  jq --argjson h "$hooks" '.hooks = $h' "$DATA/runc-spec-config.json" >"$TMP/with-hooks.json"
  bundle "$B" "$TMP/with-hooks.json"
  wrap "$B" create ctr1
  e2e_expect "$case" "exit status" 0 "$RC"
  e2e_expect "$case" "hooks.createRuntime" "$want" "$(hooks_of "$B/config.json")"
  e2e_expect "$case" "file" "$rewritten" "$(cmp -s "$TMP/with-hooks.json" "$B/config.json" && echo same || echo rewritten)"
  e2e_expect "$case" "other stages kept" "$(jq -c '(.hooks // {}) | del(.createRuntime)' "$TMP/with-hooks.json")" \
    "$(jq -c '(.hooks // {}) | del(.createRuntime)' "$B/config.json")"
done

# What cannot be rewritten faithfully stops the container: runc is not run
# and config.json stays as it was.
#   case | config.json content | the wrapper's complaint (after "cannot add the hook to ./config.json: ")
bad=(
  "not JSON|{\"ociVersion\": |Expecting value: line 1 column 16 (char 15)"
  "a member twice|{\"root\": {\"path\": \"a\"}, \"root\": {\"readonly\": true}}|a member name appears twice in one object"
  "NaN|{\"x\": NaN}|NaN is not JSON"
  "not an object|[]|not a JSON object"
  "hooks not an object|{\"hooks\": []}|hooks is not an object"
  "createRuntime not an array|{\"hooks\": {\"createRuntime\": {}}}|hooks.createRuntime is not an array"
  "invalid UTF-8|{\"x\": \"\xff\"}|'utf-8' codec can't decode byte 0xff in position 7: invalid start byte"
)
for row in "${bad[@]}"; do
  IFS='|' read -r case content complaint <<<"$row"
  # shellcheck disable=SC2059  # the row's content is a format on purpose: its \xff is one byte
  printf "$content" >"$TMP/bad.json"
  bundle "$B" "$TMP/bad.json"
  wrap "$B" create ctr1
  e2e_expect "$case" "exit status, stderr" "1, mervane-runc: cannot add the hook to ./config.json: $complaint" "$RC, $ERR"
  e2e_expect "$case" "runc not run" "not run" "$([[ -e $TMP/runc.ran ]] && echo ran || echo "not run")"
  e2e_expect "$case" "config.json untouched, nothing else left" "same, config.json" \
    "$(cmp -s "$TMP/bad.json" "$B/config.json" && echo same || echo changed), $(ls -A "$B")"
done
bundle "$B"
rm "$B/config.json"
wrap "$B" create ctr1
e2e_expect "no config.json" "exit status, runc not run" "1, not run" \
  "$RC, $([[ -e $TMP/runc.ran ]] && echo ran || echo "not run")"
e2e_expect "no config.json" "stderr" \
  "mervane-runc: cannot add the hook to ./config.json: [Errno 2] No such file or directory: './config.json'" "$ERR"

e2e_report
