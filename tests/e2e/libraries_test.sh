#!/usr/bin/env bash
# Libraries the hook injects are loadable: a real ELF shared library, built
# here with a soname and a driver's link chain
#   lib/libmervanedemo.so -> libmervanedemo.so.1 -> libmervanedemo.so.1.0.0
# in the bundle, and dynamically linked programs in the container that find
# it at /usr/lib by its soname, through a DT_NEEDED entry and through
# dlopen, and call it. The image holds the host's glibc loader and C library
# (merged /usr, as Debian's images are) and musl's loader, whose search path
# a file in the image sets: with /usr/lib left out of it (as the RHEL
# family's 64-bit glibc loaders leave it out) the soname is not found, and
# LD_LIBRARY_PATH=/usr/lib makes it load again. The other remedy, an
# ld.so.conf.d entry for /usr/lib, works only with ldconfig run in the
# container: the loader cache the image was made with cannot list libraries
# that appear when the container is created.
# Usage: libraries_test.sh HOOK runc|podman
RUNNER=${2:?usage: $0 HOOK runc|podman}
E2E_NEEDS=("$RUNNER" gcc musl-gcc ldd readelf tar)
# shellcheck source=tests/e2e/lib.sh  # the path from the top of the tree
source "$(dirname "$0")/lib.sh"
e2e_enter "$@"

e2e_make_bundle
src=$W/src
mkdir -p "$src"

# The library needs nothing from a C library, so programs of either C
# library load it.
cat >"$src/mervanedemo.c" <<'EOF'
const char *mervanedemo_version(void) { return "mervanedemo 1.0.0"; }
EOF
gcc -shared -fPIC -nostdlib -Wl,-soname,libmervanedemo.so.1 \
  -o "$BUNDLE/lib/libmervanedemo.so.1.0.0" "$src/mervanedemo.c"
ln -s libmervanedemo.so.1.0.0 "$BUNDLE/lib/libmervanedemo.so.1"
ln -s libmervanedemo.so.1 "$BUNDLE/lib/libmervanedemo.so"

# Each program prints the library's answer and the file it was loaded from.
cat >"$src/needed.c" <<'EOF'
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
const char *mervanedemo_version(void);
int main(void) {
  Dl_info info;
  if (!dladdr((void *)mervanedemo_version, &info)) return 1;
  printf("%s from %s\n", mervanedemo_version(), info.dli_fname);
  return 0;
}
EOF
cat >"$src/dlopen.c" <<'EOF'
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
int main(void) {
  void *lib = dlopen("libmervanedemo.so.1", RTLD_NOW);
  if (!lib) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  const char *(*version)(void) = (const char *(*)(void))dlsym(lib, "mervanedemo_version");
  Dl_info info;
  if (!version || !dladdr((void *)version, &info)) return 1;
  printf("%s from %s\n", version(), info.dli_fname);
  return 0;
}
EOF

root=$W/libs-rootfs
e2e_make_rootfs "$root"
mkdir -p "$root/usr/lib64" "$root/usr/bin"
ln -s usr/lib "$root/lib"
ln -s usr/lib64 "$root/lib64"
ln -s usr/sbin "$root/sbin"
mkdir -p "$root/usr/sbin" "$root/etc/ld.so.conf.d"
gcc -o "$root/usr/bin/needed-glibc" "$src/needed.c" -L"$BUNDLE/lib" -lmervanedemo
gcc -o "$root/usr/bin/dlopen-glibc" "$src/dlopen.c"
musl-gcc -o "$root/usr/bin/needed-musl" "$src/needed.c" -L"$BUNDLE/lib" -lmervanedemo
# The glibc loader and C library, from ldd, and musl's loader (its C library
# as well), from the program's interpreter; each at the path the host has.
for f in $(ldd "$root/usr/bin/dlopen-glibc" | grep -oE '/[^ ]+') \
  "$(readelf -lW "$root/usr/bin/needed-musl" | sed -n 's/.*program interpreter: \(.*\)]$/\1/p')"; do
  mkdir -p "$root$(dirname "$f")"
  cp -L "$f" "$root$f"
done
# The loader cache, made as an image build makes it, before the container
# (and the hook's libraries) exist. (ldconfig is a static executable.)
cp /sbin/ldconfig "$root/usr/sbin/ldconfig"
echo 'include /etc/ld.so.conf.d/*.conf' >"$root/etc/ld.so.conf"
echo /usr/lib >"$root/etc/ld.so.conf.d/usr-lib.conf"
ldconfig -r "$root"

cat >"$root/e2e-libs" <<'EOF'
#!/bin/sh
# Runs inside the container: which programs load the injected library.
echo "glibc loader's search path:"
/lib64/ld-linux-x86-64.so.2 --help | grep 'system search path'
echo "mounts:"
awk '$5 ~ /mervanedemo/ { split($6, o, ","); print "  " $5, o[1] }' /proc/self/mountinfo
run() { out=$("$@" 2>&1); echo "  $out (exit status $?)"; }
echo "glibc, DT_NEEDED:"; run needed-glibc
echo "glibc, dlopen:"; run dlopen-glibc
echo "musl, default search path:"; run needed-musl
echo /lib64:/usr/lib64 >/etc/ld-musl-x86_64.path
echo "musl, search path /lib64:/usr/lib64:"; run needed-musl
echo "musl, the same with LD_LIBRARY_PATH=/usr/lib:"; LD_LIBRARY_PATH=/usr/lib run needed-musl
rm /etc/ld-musl-x86_64.path
cached() {
  entry=$(ldconfig -p | grep mervanedemo | sed 's/^[[:space:]]*//')
  echo "  ${entry:-no libmervanedemo}"
}
echo "glibc loader cache, as made with the image:"; cached
ldconfig
echo "glibc loader cache, after ldconfig in the container:"; cached
LD_DEBUG=libs needed-glibc 2>&1 | sed -n '/find library=libmervanedemo/,/trying file=/s/^ *[0-9]*:[[:space:]]*/  /p'
EOF
chmod 0755 "$root/e2e-libs"

# Both loaders search /lib before /usr/lib, and in a merged-/usr image /lib is
# /usr/lib: the library is found there by its first name.
want="glibc loader's search path:
  /lib/x86_64-linux-gnu (system search path)
  /usr/lib/x86_64-linux-gnu (system search path)
  /lib (system search path)
  /usr/lib (system search path)
mounts:
  /usr/lib/libmervanedemo.so ro
  /usr/lib/libmervanedemo.so.1 ro
  /usr/lib/libmervanedemo.so.1.0.0 ro
glibc, DT_NEEDED:
  mervanedemo 1.0.0 from /lib/libmervanedemo.so.1 (exit status 0)
glibc, dlopen:
  mervanedemo 1.0.0 from /lib/libmervanedemo.so.1 (exit status 0)
musl, default search path:
  mervanedemo 1.0.0 from /lib/libmervanedemo.so.1 (exit status 0)
musl, search path /lib64:/usr/lib64:
  Error loading shared library libmervanedemo.so.1: No such file or directory (needed by /usr/bin/needed-musl)
Error relocating /usr/bin/needed-musl: mervanedemo_version: symbol not found (exit status 127)
musl, the same with LD_LIBRARY_PATH=/usr/lib:
  mervanedemo 1.0.0 from /usr/lib/libmervanedemo.so.1 (exit status 0)
glibc loader cache, as made with the image:
  no libmervanedemo
glibc loader cache, after ldconfig in the container:
  libmervanedemo.so.1 (libc6,x86-64) => /usr/lib/libmervanedemo.so.1
  find library=libmervanedemo.so.1 [0]; searching
  search cache=/etc/ld.so.cache
  trying file=/usr/lib/libmervanedemo.so.1"
files=$((E2E_INJECTED_FILES + 3))

case=$RUNNER
dir=$W/$case
mkdir -p "$dir"
if [[ $RUNNER == runc ]]; then
  mv "$root" "$dir/rootfs"
  (cd "$dir" && runc spec)
  jq --arg cg "/$E2E_TAG/$case" --argjson hook "$(e2e_hook_line_hook "$dir")" '
    .process.terminal = false | .process.args = ["/e2e-libs"] | .root.readonly = false
    | .process.env += ["PATH=/usr/bin:/usr/sbin:/bin"] | .linux.cgroupsPath = $cg
    | .hooks = {createRuntime: [$hook]}' "$dir/config.json" >"$dir/config.json.new"
  mv "$dir/config.json.new" "$dir/config.json"
  E2E_CLEANUP+=("runc --root $W/state delete --force e2e-$case")
  runc --root "$W/state" run -b "$dir" "e2e-$case" >"$dir/out" 2>"$dir/err" && RC=0 || RC=$?
  OUT=$(cat "$dir/out")
  ERR=$(cat "$dir/err")
else
  e2e_podman_init
  tar -C "$root" -cf "$W/libs.tar" .
  "${P[@]}" import "$W/libs.tar" localhost/mervane-e2e-libs:1 >"$W/import-libs.log" 2>&1 ||
    { cat "$W/import-libs.log"; exit 1; }
  mkdir -p "$dir/hooks"
  e2e_hooks_json "$(e2e_hook_line_hook "$dir")" >"$dir/hooks/mervane.json"
  e2e_run_podman "$case" --hooks-dir "$dir/hooks" -- --env PATH=/usr/bin:/usr/sbin:/bin localhost/mervane-e2e-libs:1 /e2e-libs
fi
e2e_expect "$case" "$RUNNER exit status" 0 "$RC"
e2e_expect "$case" "$RUNNER stderr" "" "$ERR"
e2e_expect "$case" "which programs load the library" "$want" "$OUT"
e2e_expect_match "$case" "hook's summary line" "mervane: injected $files files into container .*" \
  "$(cat "$dir/hook.line")"
