#!/usr/bin/env bash
# The Debian package, installed as an operator installs it: `dpkg -i` of the
# .deb that scripts/package.sh builds, then podman with no --hooks-dir. The
# package's hooks file makes podman run the packaged hook for a container
# annotated mervane.inject=true, and for no other; `man mervane` shows the
# page; removing the package takes the hook away again.
#
# The install happens in this test's namespace only: /usr, /etc and /var are
# overlays on the test's tmpfs (e2e_overlay), so the package's files, dpkg's
# database and podman's writes vanish with the namespace. A mervane package
# installed on the host is removed first, in the namespace only, so that the
# containers before the install show podman without the hook.
# Usage: package_test.sh HOOK DEB (the built HOOK is not run: the packaged one is)
E2E_NEEDS=(podman tar dpkg man readelf)
# shellcheck source=tests/e2e/lib.sh  # the path from the top of the tree
source "$(dirname "$0")/lib.sh"
DEB=${2:?usage: $0 HOOK DEB}
[[ -f $DEB ]] || e2e_skip "no package at $DEB (bash scripts/package.sh builds it)"
e2e_enter "$@"

HOOK=/usr/libexec/oci/hooks.d/mervane
HOOKS_FILE=/usr/share/containers/oci/hooks.d/mervane.json
PAGE=/usr/share/man/man8/mervane.8.gz
CDI_SPEC=/etc/cdi/mervane.json

e2e_overlay /usr
e2e_podman_init
e2e_make_bundle

# expect_no_injection CASE [podman run options...]: a container that gets
# nothing: its /usr/lib as the image has it, no /usr/local.
NOT_INJECTED='os-release
ls: /usr/local: No such file or directory'
expect_no_injection() {
  local case=$1
  shift
  e2e_run_podman "$case" "$@" localhost/mervane-e2e:1 sh -c 'ls /usr/lib; ls -d /usr/local 2>&1; true'
  e2e_expect "$case" "podman exit status" 0 "$RC"
  e2e_expect "$case" "nothing injected" "$NOT_INJECTED" "$OUT"
}

# dpkg_run CASE ARGS...: runs dpkg, its output kept in $W/CASE.log; sets RC.
dpkg_run() {
  local case=$1
  shift
  dpkg "$@" >"$W/$case.log" 2>&1 && RC=0 || RC=$?
  ((RC == 0)) || cat "$W/$case.log"
}

case=contents
e2e_expect "$case" "the package's files" "./etc/cdi/mervane.json
./usr/libexec/oci/hooks.d/mervane
./usr/share/containers/oci/hooks.d/mervane.json
./usr/share/doc/mervane/README.md.gz
./usr/share/doc/mervane/changelog.gz
./usr/share/doc/mervane/copyright
./usr/share/lintian/overrides/mervane
$(printf '.%s' "$PAGE")" "$(dpkg-deb --fsys-tarfile "$DEB" | tar -t | grep -v '/$' | sort)"
e2e_expect "$case" "conffiles" "$CDI_SPEC" "$(dpkg-deb --ctrl-tarfile "$DEB" | tar -xO ./conffiles)"

case=before
if dpkg-query -W -f='${db:Status-Status}' mervane 2>/dev/null | grep -qx installed; then
  dpkg_run host-removed --purge mervane
  e2e_expect "$case" "the host's mervane purged in this namespace" 0 "$RC"
fi
e2e_expect "$case" "no hooks file before the install" "absent" "$([[ -e $HOOKS_FILE ]] && echo present || echo absent)"
expect_no_injection "$case" --annotation mervane.inject=true

case=install
dpkg_run $case --install "$DEB"
e2e_expect "$case" "dpkg --install exit status" 0 "$RC"
e2e_expect "$case" "package status" "install ok installed" "$(dpkg-query -W -f='${Status}' mervane)"
e2e_expect "$case" "the hook: static PIE, no interpreter, no shared library, executable" \
  "DYN, interpreter: none, needed: none, executable" \
  "$(readelf -hW "$HOOK" | sed -n 's/^ *Type: *\([A-Z]*\) .*/\1/p'), interpreter: $(readelf -lW "$HOOK" | grep -q INTERP && echo present || echo none), needed: $(readelf -dW "$HOOK" | grep -q NEEDED && echo present || echo none), $([[ -x $HOOK ]] && echo executable || echo "not executable")"
e2e_expect "$case" "the hooks file names the packaged hook, opt-in" \
  "$HOOK ^true$ createRuntime" \
  "$(jq -r '[.hook.path, .when.annotations["^mervane\\.inject$"], (.stages | join(","))] | join(" ")' "$HOOKS_FILE")"

case='man'
e2e_expect "$case" "man -w mervane" "$PAGE" "$(man -w mervane 2>&1)"
MANWIDTH=80 man --warnings mervane >"$W/man.txt" 2>"$W/man.err" && RC=0 || RC=$?
e2e_expect "$case" "man exit status" 0 "$RC"
e2e_expect "$case" "man warnings" "" "$(cat "$W/man.err")"
e2e_expect "$case" "the page's name line" "mervane - OCI runtime hook that puts the host's driver bundle into a container, read-only" \
  "$(sed -n '/^NAME/,/^$/p' "$W/man.txt" | sed '1d' | tr -s ' \n' ' ' | sed 's/^ //; s/ $//')"

# podman reads the package's hooks file from its default directory.
case=annotated
e2e_run_podman "$case" --annotation mervane.inject=true localhost/mervane-e2e:1 /e2e-check
e2e_expect "$case" "podman exit status" 0 "$RC"
e2e_expect "$case" "podman stderr" "" "$ERR"
e2e_expect "$case" "what the container sees" "$E2E_INJECTED_VIEW" "$OUT"

case=not-annotated
expect_no_injection "$case"

# The packaged hook's failure stops the container, as any hook's does.
case=failing-hook
mv "$BUNDLE/nvidia-smi" "$W/nvidia-smi"
e2e_run_podman "$case" --annotation mervane.inject=true localhost/mervane-e2e:1 sh -c 'echo container ran'
e2e_expect "$case" "podman refuses to start the container" "refused" "$( ((RC != 0)) && echo refused || echo "exit status $RC")"
e2e_expect "$case" "the container's process never ran" "" "$OUT"
e2e_expect_contains "$case" "podman's error names the packaged hook" "error executing hook \`$HOOK\`" "$ERR"
mv "$W/nvidia-smi" "$BUNDLE/nvidia-smi"

case=remove
dpkg_run $case --remove mervane
e2e_expect "$case" "dpkg --remove exit status" 0 "$RC"
e2e_expect "$case" "files left" "$CDI_SPEC" "$(for f in "$HOOK" "$HOOKS_FILE" "$PAGE" "$CDI_SPEC"; do [[ ! -e $f ]] || echo "$f"; done)"
dpkg_run purge --purge mervane
e2e_expect purge "the conffile goes with --purge" "absent" "$([[ -e $CDI_SPEC ]] && echo present || echo absent)"
expect_no_injection "$case" --annotation mervane.inject=true
e2e_expect "$case" "no container left" "" "$("${P[@]}" ps --all --quiet)"
