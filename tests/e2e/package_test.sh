#!/usr/bin/env bash
# The Debian package, installed as an operator installs it: `dpkg -i` of the
# .deb that scripts/package.sh builds, then podman with no --hooks-dir. The
# package's hooks file makes podman run the packaged hook for a container
# annotated mervane.inject=true, and for no other; `man mervane` shows the
# page; the runc wrapper for Docker, run from its installed path against a
# stand-in runc, adds the packaged hook, and the packaged daemon.json names
# it; the package holds the operators' documents of the tree; removing the
# package takes the hook away again.
#
# The install happens in this test's namespace only: /usr, /etc and /var are
# overlays on the test's tmpfs (e2e_overlay), so the package's files, dpkg's
# database and podman's writes vanish with the namespace. A mervane package
# installed on the host is removed first, in the namespace only, so that the
# containers before the install show podman without the hook.
# Usage: package_test.sh HOOK DEB (the built HOOK is not run: the packaged one is)
E2E_NEEDS=(podman tar dpkg man readelf ctr)
# shellcheck source=tests/e2e/lib.sh  # the path from the top of the tree
source "$(dirname "$0")/lib.sh"
DEB=${2:?usage: $0 HOOK DEB}
[[ -f $DEB ]] || e2e_skip "no package at $DEB (bash scripts/package.sh builds it)"
e2e_enter "$@"

HOOK=/usr/libexec/oci/hooks.d/mervane
HOOKS_FILE=/usr/share/containers/oci/hooks.d/mervane.json
PAGE=/usr/share/man/man8/mervane.8.gz
CDI_SPEC=/etc/cdi/mervane.json
WRAPPER=/usr/libexec/mervane/mervane-runc
DAEMON_JSON=/usr/share/mervane/docker-daemon.json
# The operators' documents, as the tree has them: README.md and docs/.
DOCS=$(cd "$(dirname "$0")/../.." && printf './usr/share/doc/mervane/%s\n' README.md docs/*.md)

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
e2e_expect "$case" "the package's files" "$(sort <<EOT
./etc/cdi/mervane.json
.$WRAPPER
./usr/libexec/oci/hooks.d/mervane
./usr/share/containers/oci/hooks.d/mervane.json
$DOCS
./usr/share/doc/mervane/changelog.gz
./usr/share/doc/mervane/copyright
./usr/share/lintian/overrides/mervane
.$PAGE
.$DAEMON_JSON
./usr/share/mervane/containerd/make-base-spec
./usr/share/mervane/containerd/mervane-v3.toml
./usr/share/mervane/containerd/mervane.toml
./usr/share/mervane/kubernetes/mervane-cleanup.yaml
./usr/share/mervane/kubernetes/mervane-installer.yaml
./usr/share/mervane/kubernetes/pod.yaml
./usr/share/mervane/kubernetes/runtimeclass.yaml
./usr/sbin/mervane-node
./usr/share/man/man8/mervane-node.8.gz
EOT
)" "$(dpkg-deb --fsys-tarfile "$DEB" | tar -t | grep -v '/$' | sort)"
e2e_expect "$case" "conffiles" "$CDI_SPEC" "$(dpkg-deb --ctrl-tarfile "$DEB" | tar -xO ./conffiles)"

case=before
if dpkg-query -W -f='${db:Status-Status}' mervane 2>/dev/null | grep -qx installed; then
  dpkg_run host-removed --purge mervane
  e2e_expect "$case" "the host's mervane purged in this namespace" 0 "$RC"
fi
e2e_expect "$case" "no hooks file before the install" "absent" "$([[ -e $HOOKS_FILE ]] && echo present || echo absent)"
expect_no_injection "$case" --annotation mervane.inject=true

case=install
dpkg_run "$case" --install "$DEB"
e2e_expect "$case" "dpkg --install exit status" 0 "$RC"
e2e_expect "$case" "package status" "install ok installed" "$(dpkg-query -W -f='${Status}' mervane)"
e2e_expect "$case" "the hook: static PIE, no interpreter, no shared library, executable" \
  "DYN, interpreter: none, needed: none, executable" \
  "$(readelf -hW "$HOOK" | sed -n 's/^ *Type: *\([A-Z]*\) .*/\1/p'), interpreter: $(readelf -lW "$HOOK" | grep -q INTERP && echo present || echo none), needed: $(readelf -dW "$HOOK" | grep -q NEEDED && echo present || echo none), $([[ -x $HOOK ]] && echo executable || echo "not executable")"
e2e_expect "$case" "the hooks file names the packaged hook, opt-in" \
  "$HOOK ^true$ createRuntime" \
  "$(jq -r '[.hook.path, .when.annotations["^mervane\\.inject$"], (.stages | join(","))] | join(" ")' "$HOOKS_FILE")"

# A Kubernetes node's files: the drop-in and the manifests as in the source
# tree, the base spec script filled in with the packaged hook and executable.
case=node-files
SHARE=/usr/share/mervane
PKG=$(dirname "$0")/../../packaging
for f in containerd/mervane.toml kubernetes/runtimeclass.yaml kubernetes/pod.yaml \
  kubernetes/mervane-installer.yaml kubernetes/mervane-cleanup.yaml; do
  e2e_expect "$case" "$SHARE/$f: the source's" "same" "$(cmp -s "$PKG/$f" "$SHARE/$f" && echo same || echo differs)"
done
e2e_expect "$case" "$SHARE/containerd/make-base-spec: the source's, naming the packaged hook, executable" \
  "same, executable" \
  "$(sed "s|@MERVANE_HOOK_PATH@|$HOOK|" "$PKG/containerd/make-base-spec.in" | cmp -s - "$SHARE/containerd/make-base-spec" &&
    echo same || echo differs), $([[ -x $SHARE/containerd/make-base-spec ]] && echo executable || echo "not executable")"
# Run from where the package put it, make-base-spec writes containerd's
# default spec with the packaged hook added at createRuntime, and nothing else.
"$SHARE/containerd/make-base-spec" "$W/base-spec.json" >"$W/base-spec.log" 2>&1 && RC=0 || RC=$?
e2e_expect "$case" "make-base-spec: exit status, output" "0, " "$RC, $(cat "$W/base-spec.log")"
e2e_expect "$case" "make-base-spec: the hooks it adds" "[{\"path\":\"$HOOK\"}]" \
  "$(jq -c '.hooks.createRuntime' "$W/base-spec.json" 2>&1)"
e2e_expect "$case" "make-base-spec: the rest is ctr oci spec" "$(ctr oci spec | jq -S 'del(.hooks)')" \
  "$(jq -S 'del(.hooks)' "$W/base-spec.json" 2>&1)"

case='man'
e2e_expect "$case" "man -w mervane" "$PAGE" "$(man -w mervane 2>&1)"
MANWIDTH=80 man --warnings mervane >"$W/man.txt" 2>"$W/man.err" && RC=0 || RC=$?
e2e_expect "$case" "man exit status" 0 "$RC"
e2e_expect "$case" "man warnings" "" "$(cat "$W/man.err")"
# The name line, compared whole, from a rendering without hyphenation:
# forky's man hyphenates it at 80 columns ("con- tainer"), Debian 12's and
# 13's do not; the words and their order are what the check is about.
MANWIDTH=80 man --no-hyphenation mervane >"$W/man-nh.txt" 2>&1 && RC=0 || RC=$?
e2e_expect "$case" "man --no-hyphenation exit status" 0 "$RC"
e2e_expect "$case" "the page's name line" "mervane - OCI runtime hook that puts the host's driver bundle into a container, read-only" \
  "$(sed -n '/^NAME/,/^$/p' "$W/man-nh.txt" | sed '1d' | tr -s ' \n' ' ' | sed 's/^ //; s/ $//')"

case='man mervane-node'
e2e_expect "$case" "man -w mervane-node" /usr/share/man/man8/mervane-node.8.gz "$(man -w mervane-node 2>&1)"
MANWIDTH=80 man --warnings mervane-node >"$W/man-node.txt" 2>"$W/man-node.err" && RC=0 || RC=$?
e2e_expect "$case" "man exit status, warnings" "0 " "$RC $(cat "$W/man-node.err")"
e2e_expect "$case" "mervane-node: static PIE, no interpreter, no shared library, finds the packaged hook" \
  "DYN none none $HOOK" \
  "$(readelf -hW /usr/sbin/mervane-node | sed -n 's/^ *Type: *\([A-Z]*\) .*/\1/p') $(readelf -lW /usr/sbin/mervane-node | grep -q INTERP && echo present || echo none) $(readelf -dW /usr/sbin/mervane-node | grep -q NEEDED && echo present || echo none) $(mervane-node check --json | jq -r .hook.path)"

# The wrapper from its installed path, with a stand-in runc first in PATH
# that records its arguments: `create` gets the packaged hook added to the
# bundle's config.json, and runc the same arguments.
case=wrapper
mkdir -p "$W/wrapper/bin" "$W/wrapper/bundle"
printf '#!/bin/sh\nprintf "%%s\\n" "$@" >%s\n' "$W/wrapper/runc-args" >"$W/wrapper/bin/runc"
chmod 0755 "$W/wrapper/bin/runc"
echo '{"ociVersion": "1.0.2", "root": {"path": "rootfs"}}' >"$W/wrapper/bundle/config.json"
PATH=$W/wrapper/bin:$PATH "$WRAPPER" --root /run/e2e/wrapper/state create --bundle "$W/wrapper/bundle" c1 \
  >"$W/wrapper/out" 2>&1 && RC=0 || RC=$?
e2e_expect "$case" "exit status, output" "0, " "$RC, $(cat "$W/wrapper/out")"
e2e_expect "$case" "runc's arguments" "--root
/run/e2e/wrapper/state
create
--bundle
$W/wrapper/bundle
c1" "$(cat "$W/wrapper/runc-args" 2>&1)"
e2e_expect "$case" "config.json: the packaged hook at createRuntime" "[{\"path\":\"$HOOK\"}]" \
  "$(jq -c '.hooks.createRuntime' "$W/wrapper/bundle/config.json")"
e2e_expect "$case" "daemon.json: the runtime mervane is the installed wrapper" "$WRAPPER" \
  "$(jq -r '.runtimes.mervane.path' "$DAEMON_JSON" 2>&1)"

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
dpkg_run "$case" --remove mervane
e2e_expect "$case" "dpkg --remove exit status" 0 "$RC"
e2e_expect "$case" "files left" "$CDI_SPEC" "$(for f in "$HOOK" "$HOOKS_FILE" "$PAGE" "$CDI_SPEC" "$WRAPPER" "$DAEMON_JSON"; do [[ ! -e $f ]] || echo "$f"; done)"
dpkg_run purge --purge mervane
e2e_expect purge "the conffile goes with --purge" "absent" "$([[ -e $CDI_SPEC ]] && echo present || echo absent)"
expect_no_injection "$case" --annotation mervane.inject=true
e2e_expect "$case" "no container left" "" "$("${P[@]}" ps --all --quiet)"
