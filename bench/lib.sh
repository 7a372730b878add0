# shellcheck shell=bash
# Shared by bench/run.sh and bench/profile.sh, sourced inside the benchmark's
# own mount namespace (with its tmpfs over /run): the fake driver bundle, root
# filesystems and targets. Needs W (a work directory on that tmpfs).

BUNDLE=/run/nvidia-bundle

# bench_make_bundle N: the fake driver bundle with N library entries, a realistic
# mix: one subdirectory (with a file in it), then groups of a library file
# libbenchK.so.1.2.3, its soname link libbenchK.so.1 and its development
# link libbenchK.so -> libbenchK.so.1 (a chain of two links). N=1 is a single
# library file. nvidia-smi is a regular file.
bench_make_bundle() {
  local n=$1 count=0 k=0 lib
  rm -rf "$BUNDLE"
  mkdir -p "$BUNDLE/lib"
  echo "fake nvidia-smi" >"$BUNDLE/nvidia-smi"
  chmod 0755 "$BUNDLE/nvidia-smi"
  if ((n > 1)); then
    mkdir "$BUNDLE/lib/plugins"
    echo "fake plugins" >"$BUNDLE/lib/plugins/libplugin_bench.so.1"
    count=1
  fi
  local links=()
  while ((count < n)); do
    lib=libbench$k.so
    echo "fake $lib" >"$BUNDLE/lib/$lib.1.2.3"
    count=$((count + 1))
    if ((count < n)); then links+=("$lib.1.2.3" "$BUNDLE/lib/$lib.1") && count=$((count + 1)); fi
    if ((count < n)); then links+=("$lib.1" "$BUNDLE/lib/$lib") && count=$((count + 1)); fi
    k=$((k + 1))
  done
  # One ln per link, but without a process per link: the xargs batches.
  if ((${#links[@]})); then printf '%s\0' "${links[@]}" | xargs -0 -n2 ln -s; fi
  local got
  got=$(find "$BUNDLE/lib" -mindepth 1 -maxdepth 1 | wc -l)
  ((got == n)) || { echo "bench: bundle has $got entries, want $n" >&2; exit 1; }
}

# bench_plan: the bind plan of the bundle, as the hook makes it: every library entry in
# byte order with its links resolved, then the tool. One "src<TAB>dst" a line.
bench_plan() {
  local names
  mapfile -t names < <(find "$BUNDLE/lib" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort)
  paste <(realpath -e -- "${names[@]/#/$BUNDLE/lib/}" "$BUNDLE/nvidia-smi") \
    <(printf '/usr/lib/%s\n' "${names[@]}"; echo /usr/local/bin/nvidia-smi)
}

# bench_make_rootfs DIR: a fresh root filesystem, busybox with /bin/true, and the
# parents of every mount point (usr/lib, usr/local/bin) already in place.
bench_make_rootfs() {
  [[ -f $W/busybox ]] || cp /bin/busybox "$W/busybox"
  rm -rf "$1"
  mkdir -p "$1"/{bin,dev,proc,sys,tmp,etc,usr/lib,usr/local/bin}
  ln "$W/busybox" "$1/bin/busybox"
  ln -s busybox "$1/bin/true"
}

# bench_start_target: a process in its own private mount namespace, the hook's
# target; sets TARGET_PID once the namespace is made and private.
bench_start_target() {
  unshare --mount --propagation private sleep 1d &
  TARGET_PID=$!
  # Ready once unshare has made its namespace private and exec'd sleep.
  until [[ $(cat "/proc/$TARGET_PID/comm" 2>/dev/null) == sleep ]]; do sleep 0.001; done
}

# bench_target_state DIR PID: the bundle directory DIR of a target (config.json with
# root.path "rootfs") and the container state the hook reads, DIR/state.json.
bench_target_state() {
  echo '{"ociVersion":"1.3.0","root":{"path":"rootfs"}}' >"$1/config.json"
  echo "{\"ociVersion\":\"1.3.0\",\"id\":\"bench\",\"status\":\"creating\",\"pid\":$2,\"bundle\":\"$1\"}" >"$1/state.json"
}
