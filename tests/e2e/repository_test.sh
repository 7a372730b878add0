#!/usr/bin/env bash
# mervane installed from its apt repository as README's Install says, with
# apt's signature checking on, and upgraded from there. The repository is
# made by scripts/release.sh (--packages) of this machine's package from
# dist/, signed with a throw-away key, and served by python3's web server on
# a free port of the loopback address; apt in this test's namespace knows
# only that source (the machine's own sources files are hidden: /usr, /etc,
# /var and /opt are overlays, so the keyring, the sources file, apt's lists
# and dpkg's database vanish with the namespace).
#
#   install    the key into /usr/share/keyrings/, one deb822 sources file
#              with Signed-By, apt-get update, apt-get install mervane: the
#              package of dist/ is installed, mervane-node check is clean,
#              and the fixes check prints for a missing hook and for a CDI
#              file without its hook, run as printed (apt-get install
#              --reinstall [options] mervane), repair them;
#   refusals   apt refuses a package changed on the server (its hash), a
#              Release file changed on the server (InRelease's signature, and
#              Release.gpg's where there is no InRelease), and a repository
#              signed by another key than the one Signed-By names;
#   upgrade    the previous version (built here from a copy of the tree whose
#              version is lower, with another CDI file) installed from its
#              release, /etc/cdi/mervane.json edited by the operator, the
#              containerd handler enabled; then the current release served
#              in its place, apt-get upgrade with dpkg's conffile prompt
#              answered as docs/install.md says (--force-confold): the
#              operator's CDI file is kept (the package's beside it as
#              .dpkg-dist), the route is still enabled and in effect
#              (containerd runs a pod on the handler with the bundle), and
#              check is clean.
# Usage: repository_test.sh HOOK DEB (the built HOOK is not run: the packaged one is)
E2E_NEEDS=(dpkg apt-get apt-ftparchive gpg python3 git curl xz dpkg-buildpackage containerd ctr
  containerd-shim-runc-v2 runc)
# shellcheck source=tests/e2e/lib.sh  # the path from the top of the tree
source "$(dirname "$0")/lib.sh"
DEB=${2:?usage: $0 HOOK DEB}
[[ -f $DEB ]] || e2e_skip "no package at $DEB (bash scripts/package.sh builds it)"
e2e_enter "$@"
/usr/bin/python3 -c 'import grpc, google.protobuf' 2>/dev/null ||
  e2e_skip "Debian's python3-grpcio or python3-protobuf is missing (scripts/deps.sh test installs them)"
# shellcheck source=tests/e2e/release_lib.sh  # the path from the top of the tree
source "$E2E_DIR/release_lib.sh"
export TMPDIR=$W/tmp
mkdir -p "$TMPDIR"
HOOK=/usr/libexec/oci/hooks.d/mervane
CDI_SPEC=/etc/cdi/mervane.json
KEYRING=/usr/share/keyrings/mervane-archive-keyring.gpg
SOURCES=/etc/apt/sources.list.d/mervane.sources
SUITE=$(. /etc/os-release && echo "$VERSION_CODENAME")
PKG_VERSION=$(dpkg-deb -f "$DEB" Version)

e2e_overlay /usr /etc /var /opt
if dpkg-query -W -f='${db:Status-Status}' mervane 2>/dev/null | grep -qx installed; then
  dpkg --purge mervane >"$W/host-purge.log" 2>&1
fi
# apt here reads the repository's sources file alone.
rm -f /etc/apt/sources.list /etc/apt/sources.list.d/*
rm -rf /var/lib/apt/lists/*
e2e_make_bundle

# run CASE CMD...: runs CMD, its output kept in $W/CASE.log; sets RC.
run() {
  local case=$1
  shift
  "$@" >"$W/$case.log" 2>&1 && RC=0 || RC=$?
}
export DEBIAN_FRONTEND=noninteractive

# ---- the releases: current (dist/'s package), previous (built here),
# another key's.
release_key "$W/key.gpg" mervane-release
release_key "$W/other.gpg" someone-else
release_tree "$W/tree"
mkdir -p "$W/debs" "$W/srv"
cp "$DEB" "$W/debs/"
release() { # release NAME TREE KEY DEBS
  run "release-$1" bash "$2/scripts/release.sh" --key "$3" --out "$W/srv/$1" --packages "$4" \
    --suite "$SUITE" --no-image
  ((RC == 0)) || { cat "$W/release-$1.log"; echo "FAIL: release.sh for $1" >&2; exit 1; }
}
release current "$W/tree" "$W/key.gpg" "$W/debs"
release other "$W/tree" "$W/other.gpg" "$W/debs"

# The previous version: the version below this one, and a CDI file that
# differs (layout only), so that the upgrade meets dpkg's conffile prompt.
IFS=. read -r major minor patch <<<"$(sed -n 's/^project(mervane VERSION \([^ ]*\) .*/\1/p' "$TOP/CMakeLists.txt")"
if ((patch > 0)); then
  PREVIOUS=$major.$minor.$((patch - 1))
elif ((minor > 0)); then
  PREVIOUS=$major.$((minor - 1)).99
else
  PREVIOUS=$((major - 1)).99.99
fi
# Its commit a day before this one's: apt takes a Release file only when it
# is newer than the one it has.
PREVIOUS_DATE="@$(($(git -C "$W/tree" log -1 --format=%ct) - 86400))"
release_tree "$W/previous-tree" "$PREVIOUS" "$PREVIOUS_DATE"
sed -i 's/"env": \[\(.*\)\]/"env": [ \1 ]/' "$W/previous-tree/packaging/cdi.json.in"
release_commit "$W/previous-tree" "$PREVIOUS_DATE"
run previous-package bash "$W/previous-tree/scripts/package.sh" --out "$W/previous-debs"
((RC == 0)) || { tail -n 30 "$W/previous-package.log"; echo "FAIL: the previous version's package" >&2; exit 1; }
release previous "$W/previous-tree" "$W/key.gpg" "$W/previous-debs"
PREVIOUS_VERSION=$(dpkg-deb -f "$W"/previous-debs/mervane_*.deb Version)
e2e_expect setup "the previous version is older" "yes" \
  "$(dpkg --compare-versions "$PREVIOUS_VERSION" lt "$PKG_VERSION" && echo yes)"

release_serve "$W/srv"
# serve NAME: the release the repository's URL shows.
serve() { ln -sfn "$W/srv/$1" "$W/srv/mervane"; }
serve current
REPO=$URL/mervane

# ---- install, as README's Install has it

case=install
curl -fsSL "$REPO/mervane-archive-keyring.gpg" -o "$KEYRING"
cat >"$SOURCES" <<EOF
Types: deb
URIs: $REPO
Suites: $(. /etc/os-release && echo "$VERSION_CODENAME")
Components: main
Signed-By: $KEYRING
EOF
run $case-update apt-get update
e2e_expect $case "apt-get update" 0 "$RC"
run $case apt-get install -y mervane
e2e_expect $case "apt-get install mervane" 0 "$RC"
((RC == 0)) || cat "$W/$case.log"
e2e_expect $case "the installed version" "$PKG_VERSION" "$(dpkg-query -W -f='${Version}' mervane)"
e2e_expect $case "the installed hook is dist/'s" "$(dpkg-deb --fsys-tarfile "$DEB" | tar -xO ./usr/libexec/oci/hooks.d/mervane | sha256sum)" \
  "$(sha256sum <"$HOOK")"
run $case-check mervane-node check
e2e_expect $case "mervane-node check" 0 "$RC"
((RC == 0)) || cat "$W/$case-check.log"

# The fix check prints for a hook that is not there, run as printed.
case=fix
rm "$HOOK"
run $case-check mervane-node check
e2e_expect $case "check finds the hook gone" 1 "$RC"
fix=$(sed -n '/^problem: hook:/,/^problem/s/^  fix: //p' "$W/$case-check.log" | head -n1)
e2e_expect $case "the fix names the package, from its repository" "apt-get install --reinstall mervane" "$fix"
run $case-reinstall bash -c "$fix"
e2e_expect $case "the fix, as printed" 0 "$RC"
run $case-check-after mervane-node check
e2e_expect $case "check after the fix" 0 "$RC"

# The fix check prints for a CDI file whose hooks are gone (a changed
# conffile), run as printed: the command after its reason.
case=cdi-fix
jq '.containerEdits.hooks = []' "$CDI_SPEC" >"$W/cdi-no-hooks.json"
cp "$W/cdi-no-hooks.json" "$CDI_SPEC"
run $case-check mervane-node check
e2e_expect $case "check finds the CDI file without its hook" 1 "$RC"
fix=$(sed -n '/^problem: cdi:/,/^problem/s/^  fix: //p' "$W/$case-check.log" | head -n1)
e2e_expect_match $case "the fix names the package, from its repository" \
  '.*: apt-get install --reinstall -o Dpkg::Options::=--force-confask -o Dpkg::Options::=--force-confnew mervane' "$fix"
run $case-reinstall bash -c "${fix##*: }"
e2e_expect $case "the fix, as printed" 0 "$RC"
e2e_expect $case "the package's CDI file back" "$(dpkg-deb --fsys-tarfile "$DEB" | tar -xO ./etc/cdi/mervane.json)" "$(cat "$CDI_SPEC")"
run $case-check-after mervane-node check
e2e_expect $case "check after the fix" 0 "$RC"

# ---- refusals

# tampered CASE EDIT: the served release changed by the shell command EDIT
# (run in its directory), restored afterwards.
tampered() {
  rm -rf "$W/srv/tampered"
  cp -a "$W/srv/current" "$W/srv/tampered"
  (cd "$W/srv/tampered" && eval "$2")
  serve tampered
}

case=tampered-package
# apt fetches the package anew, not from its cache.
apt-get clean
tampered $case 'printf x >>pool/*/main/m/mervane/mervane_*_amd64.deb'
run $case apt-get install -y --reinstall mervane
e2e_expect $case "apt refuses it" 100 "$RC"
e2e_expect_match $case "because of its hash or size" '.*(Hash Sum mismatch|unexpected size|Size mismatch).*' "$(cat "$W/$case.log")"
e2e_expect $case "the installed package stays" "$PKG_VERSION" "$(dpkg-query -W -f='${Version}' mervane)"

# refused CASE WHAT: apt-get update, with no lists of an earlier update to
# fall back on (as on a node adding the repository), fails on the release's
# signature, and apt keeps no list of it: mervane has no candidate from it.
refused() {
  rm -rf /var/lib/apt/lists/*
  run "$1" apt-get update
  e2e_expect "$1" "apt-get update fails" 100 "$RC"
  e2e_expect_match "$1" "$2" '.*(BADSIG|NO_PUBKEY|signatures were invalid|is not signed|signatures couldn.t be verified).*' "$(cat "$W/$1.log")"
  run "$1-policy" apt-cache policy mervane
  e2e_expect "$1" "no source offers mervane" "" "$(grep -F "$REPO" "$W/$1-policy.log" || true)"
}
# The Release file changed as an attacker would: one more architecture.
CHANGE="sed -i 's/^Architectures: amd64 arm64\$/Architectures: amd64 arm64 i386/'"

case=tampered-inrelease
tampered $case "$CHANGE dists/$SUITE/InRelease dists/$SUITE/Release"
refused $case "InRelease's signature does not match"

case=tampered-release
tampered $case "rm dists/$SUITE/InRelease; $CHANGE dists/$SUITE/Release"
refused $case "Release.gpg does not match"

case=other-key
serve other
refused $case "the key is not the one Signed-By names"

case=good-again
serve current
run $case apt-get update
e2e_expect $case "the release as made, apt-get update" 0 "$RC"

# ---- upgrade from the previous version

case=upgrade
run $case-purge apt-get purge -y mervane
e2e_expect $case "the current version purged" 0 "$RC"
# A node that had the previous release, from the start: apt's lists of
# the current one go (the web server answers If-Modified-Since by the files'
# dates, the previous release's being older).
rm -rf /var/lib/apt/lists/*
serve previous
run $case-update apt-get update
e2e_expect $case "apt-get update (previous)" 0 "$RC"
run $case-install apt-get install -y mervane
e2e_expect $case "the previous version installed" "0 $PREVIOUS_VERSION" "$RC $(dpkg-query -W -f='${Version}' mervane 2>&1)"
((RC == 0)) || cat "$W/$case-update.log" "$W/$case-install.log"
# The operator's edit of the CDI file: one more variable for the device.
jq '.devices[0].containerEdits.env += ["SITE=edited-by-the-operator"]' "$CDI_SPEC" >"$W/cdi.json"
cp "$W/cdi.json" "$CDI_SPEC"
# containerd with the handler route, as an operator sets it up.
IMAGE=localhost/mervane-e2e:1
awk -v add="    sandbox_image = \"$IMAGE\"
    restrict_oom_score_adj = true" '{ print } /^ *\[plugins\."io\.containerd\.grpc\.v1\.cri"\] *$/ { print add }' \
  /etc/containerd/config.toml >"$W/config.toml"
cp "$W/config.toml" /etc/containerd/config.toml
e2e_containerd_init --cri
e2e_make_rootfs "$W/rootfs"
e2e_oci_image "$W/rootfs" "$IMAGE" '["sleep", "3600"]' "$W/image.tar"
run $case-enable mervane-node enable containerd-handler
e2e_expect $case "mervane-node enable containerd-handler" 0 "$RC"
config_before=$(cat /etc/containerd/config.toml)
hook_inode=$(stat -c %i "$HOOK")

serve current
run $case-update-current apt-get update
e2e_expect $case "apt-get update (current)" 0 "$RC"
run $case-upgrade apt-get upgrade -y -o Dpkg::Options::=--force-confold
e2e_expect $case "apt-get upgrade" 0 "$RC"
e2e_expect $case "the current version installed" "$PKG_VERSION" "$(dpkg-query -W -f='${Version}' mervane)"
[[ $(dpkg-query -W -f='${Version}' mervane) == "$PKG_VERSION" ]] || cat "$W/$case-update-current.log" "$W/$case-upgrade.log"
e2e_expect $case "the operator's CDI file kept" "$(cat "$W/cdi.json")" "$(cat "$CDI_SPEC")"
e2e_expect $case "the package's CDI file beside it" "$(dpkg-deb --fsys-tarfile "$DEB" | tar -xO ./etc/cdi/mervane.json)" \
  "$(cat "$CDI_SPEC.dpkg-dist" 2>/dev/null || echo "no $CDI_SPEC.dpkg-dist")"
e2e_expect $case "containerd's configuration as enabled" "$config_before" "$(cat /etc/containerd/config.toml)"
# dpkg puts the new hook in place by a rename: a new inode, no file left beside.
e2e_expect $case "the hook replaced, nothing beside it" "new none" \
  "$([[ $(stat -c %i "$HOOK") != "$hook_inode" ]] && echo new || echo same) $(find "$(dirname "$HOOK")" -name 'mervane?*' | wc -l | sed 's/^0$/none/')"
e2e_expect $case "the hook is the current one" "$(dpkg-deb --fsys-tarfile "$DEB" | tar -xO ./usr/libexec/oci/hooks.d/mervane | sha256sum)" \
  "$(sha256sum <"$HOOK")"

e2e_containerd_start --cri
e2e_containerd_import "$W/image.tar"
run $case-check mervane-node check
e2e_expect $case "mervane-node check after the upgrade" 0 "$RC"
((RC == 0)) || cat "$W/$case-check.log"
e2e_expect_contains $case "check: the handler is enabled" "containerd-handler: enabled" "$(cat "$W/$case-check.log")"
E2E_CRI_HANDLER=mervane e2e_cri_run_in_pod $case '{}' '{}' '[]' '["/e2e-check"]'
e2e_expect $case "a pod on the handler gets the bundle" " 0 Completed
$E2E_INJECTED_VIEW" "$CREATE$START $STATUS
$OUT"
e2e_containerd_stop
