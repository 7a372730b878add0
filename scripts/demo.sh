#!/usr/bin/env bash
# The main job: builds the hook and shows it at work. runc starts a busybox
# container whose config.json registers the hook at createRuntime; the hook
# makes a demo driver bundle (two shared libraries built here and a stand-in
# tool) visible, read-only, inside the container, where a program loads the
# libraries by soname.
#
# Run as root on Debian 12. Installs what it needs (scripts/deps.sh). All of
# the demo runs in a private mount and pid namespace with a tmpfs over /run:
# the demo driver bundle at /run/nvidia-bundle, the container and its files
# exist only there and vanish with it. The host's own /run/nvidia-bundle is
# never looked at; the cgroups runc makes are removed at the end.
set -euo pipefail
# shellcheck source=scripts/lib/sandbox.sh  # the path from the top of the tree
source "$(dirname "$0")/lib/sandbox.sh"

if [[ ${1:-} != --inside ]]; then
  cd "$(dirname "$0")/.."
  if ((EUID != 0)); then
    echo "demo.sh: run me as root: runc, mount namespaces and cgroups need it" >&2
    exit 1
  fi
  scripts/deps.sh build demo
  # The hook alone: the tests and their packages are not needed here.
  cmake -S . -B build-demo -G Ninja -DMERVANE_TESTS=OFF >/dev/null
  cmake --build build-demo --target mervane
  hook=$PWD/build-demo/cmd/mervane
  echo
  echo "Built the hook: $hook"
  echo "Entering a private mount and pid namespace; nothing below reaches the host."
  sandbox_exec "$0" --inside "$hook" "mervane-demo-$$"
fi

hook=$2
cgroup=$3
sandbox_init
demo=/run/demo
mkdir -p "$demo"
cleanup() {
  runc --root "$demo/runc" delete --force demo >/dev/null 2>&1 || true
  sandbox_remove_cgroups "$cgroup" || true
}
trap cleanup EXIT

step() { printf '\n== %s\n' "$*"; }

# The driver bundle the host provides: two real shared libraries, each with
# a soname and the usual links from the soname and the development name to
# the versioned file, built here with gcc. The tool runs inside the
# container, so it is a script for the container's own /bin/sh.
bundle=/run/nvidia-bundle
src=$demo/src
mkdir -p "$bundle/lib" "$src"
for lib in gpudemo gpudemo_ml; do
  file=lib${lib//_/-}.so
  echo "const char *${lib}_version(void) { return \"lib${lib//_/-} 1.2.3 (demo)\"; }" >"$src/$lib.c"
  gcc -shared -fPIC -Wl,-soname,"$file.1" -o "$bundle/lib/$file.1.2.3" "$src/$lib.c"
  ln -s "$file.1.2.3" "$bundle/lib/$file.1"
done
ln -s libgpudemo.so.1 "$bundle/lib/libgpudemo.so"
cat >"$bundle/nvidia-smi" <<'EOF'
#!/bin/sh
cat <<'TABLE'
+--------------------------------------------------------------+
| demo device tool 1.2.3                  driver bundle 1.2.3  |
|--------------------------------+-----------------------------+
|  #  Name                       | Bus-Id        Memory        |
|  0  Demo GPU (fake)            | 0000:01:00.0  0 / 16384 MiB |
+--------------------------------+-----------------------------+
TABLE
EOF
chmod 0755 "$bundle/nvidia-smi"
step "The host's driver bundle at $bundle (a demo one, in this namespace only)"
# shellcheck disable=SC2012  # a listing for a person to read, not for parsing
(cd "$bundle" && ls -l nvidia-smi lib/* | sed 's/^/  /')

# A busybox root filesystem and runc's default config.json, with the hook
# registered at createRuntime. runc shows a hook's stderr only when the hook
# fails, so the demo registers a two-line wrapper that runs the hook with the
# runtime's stdin and keeps a copy of its one line. The container also gets
# gpudemo-info, a dynamically linked program, with the host's loader and C
# library at the paths ldd names: it needs libgpudemo.so.1 (a DT_NEEDED
# entry) and opens libgpudemo-ml.so.1 with dlopen, both by soname, and the
# loader finds them in /usr/lib.
mkdir -p "$demo/bundle/rootfs"/{bin,dev,proc,sys,tmp,etc,usr/lib}
rootfs=$demo/bundle/rootfs
cp /bin/busybox "$rootfs/bin/"
for applet in sh ls cat echo; do ln -s busybox "$rootfs/bin/$applet"; done
echo "root:x:0:0:root:/:/bin/sh" >"$rootfs/etc/passwd"
cat >"$src/gpudemo-info.c" <<'EOF'
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
const char *gpudemo_version(void);
static int show(const char *how, const char *(*version)(void)) {
  Dl_info info;
  if (!version || !dladdr((void *)version, &info)) return 1;
  printf("%s: %s, loaded from %s\n", how, version(), info.dli_fname);
  return 0;
}
int main(void) {
  if (show("libgpudemo.so.1 (linked)", gpudemo_version)) return 1;
  void *ml = dlopen("libgpudemo-ml.so.1", RTLD_NOW);
  if (!ml) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  return show("libgpudemo-ml.so.1 (dlopen)", (const char *(*)(void))dlsym(ml, "gpudemo_ml_version"));
}
EOF
gcc -o "$rootfs/bin/gpudemo-info" "$src/gpudemo-info.c" -L"$bundle/lib" -lgpudemo
for f in $(ldd "$rootfs/bin/gpudemo-info" | grep -v libgpudemo | grep -oE '/[^ ]+'); do
  mkdir -p "$rootfs$(dirname "$f")"
  cp -L "$f" "$rootfs$f"
done
cat >"$demo/hook-wrapper" <<EOF
#!/bin/sh
$hook 2>$demo/hook.line; status=\$?
cat $demo/hook.line >&2; exit \$status
EOF
chmod 0755 "$demo/hook-wrapper"
cat >"$rootfs/demo" <<'EOF'
#!/bin/sh
for cmd in "ls -l /usr/lib" "nvidia-smi" "gpudemo-info" "echo hacked > /usr/lib/libgpudemo.so.1"; do
  echo "container\$ $cmd"
  sh -c "$cmd" 2>&1 | sed 's/^/  /'
done
EOF
chmod 0755 "$rootfs/demo"
(cd "$demo/bundle" && runc spec)
jq --arg hook "$demo/hook-wrapper" --arg cg "/$cgroup/demo" '
  .process.terminal = false | .process.args = ["/demo"] | .root.readonly = false
  | .hostname = "demo" | .linux.cgroupsPath = $cg
  | .hooks = {createRuntime: [{path: $hook}]}' \
  "$demo/bundle/config.json" >"$demo/config.json"
mv "$demo/config.json" "$demo/bundle/config.json"
step "A busybox container at $demo/bundle; its config.json registers the hook"
jq '{root, hooks}' "$demo/bundle/config.json" | sed 's/^/  /'
echo "  The wrapper runs the hook and keeps its line (runc shows a hook's stderr only on failure):"
sed 's/^/    /' "$demo/hook-wrapper"

step "runc run: the container lists /usr/lib, runs nvidia-smi, loads the libraries, tries a write"
runc --root "$demo/runc" run --bundle "$demo/bundle" demo

step "The hook's one line on stderr"
echo "  $(cat "$demo/hook.line")"

step "Without nvidia-smi in the bundle, the hook fails and runc refuses the container"
rm "$bundle/nvidia-smi"
jq --arg hook "$hook" '.hooks = {createRuntime: [{path: $hook}]}' \
  "$demo/bundle/config.json" >"$demo/config.json"
mv "$demo/config.json" "$demo/bundle/config.json"
if runc --root "$demo/runc" run --bundle "$demo/bundle" demo2 2>"$demo/runc.err"; then
  echo "  unexpected: the container started" >&2
  exit 1
fi
echo "  runc: $(sed 's/^.*msg="//; s/\\n"$//' "$demo/runc.err")"

step "Done: the namespace ends now, and everything the demo made goes with it."
