#!/usr/bin/env bash
# runc or crun starts a busybox container whose root filesystem is an
# overlay, as container engines build one from an image: the image's files
# in the lower layer, the container's changes in the upper one. The image
# ships files of its own at two of the hook's targets. The hook attaches its
# read-only copies over them without opening them: nothing of the image is
# copied up into the upper layer, and the image's files stay as they were.
# Usage: overlay_test.sh HOOK runc|crun
RUNTIME=${2:?usage: $0 HOOK runc|crun}
E2E_NEEDS=("$RUNTIME")
# shellcheck source=tests/e2e/lib.sh  # the path from the top of the tree
source "$(dirname "$0")/lib.sh"
e2e_enter "$@"

e2e_use_runtime
grep -qw overlay /proc/filesystems || modprobe overlay 2>/dev/null ||
  e2e_skip "the kernel has no overlay file system"

e2e_make_bundle

# The image's own files at targets of the hook, relative to the root.
IMAGE_FILES=(usr/lib/libx.so.1 usr/local/bin/nvidia-smi)

case=overlay
dir=$W/$case
e2e_new_container "$case" "{\"createRuntime\": [$(e2e_direct_hook)]}"
# The fresh root filesystem becomes the lower layer, with the image's files.
mv "$dir/rootfs" "$dir/lower"
mkdir -p "$dir/lower/usr/local/bin" "$dir/upper" "$dir/work" "$dir/rootfs"
for f in "${IMAGE_FILES[@]}"; do
  echo "the image's own $f" >"$dir/lower/$f"
done
mount -t overlay overlay -o "lowerdir=$dir/lower,upperdir=$dir/upper,workdir=$dir/work" "$dir/rootfs"
E2E_CLEANUP+=("umount -l $dir/rootfs")

e2e_run_container "$case"
e2e_expect "$case" "$RUNTIME exit status" 0 "$RC"
e2e_expect "$case" "$RUNTIME stderr" "" "$ERR"
e2e_expect "$case" "what the container sees" "$E2E_INJECTED_VIEW" "$OUT"

# A write-open of a lower-layer file copies it up whole, before anything is
# written; the empty mount points the hook creates are the upper layer's own.
for f in "${IMAGE_FILES[@]}"; do
  e2e_expect "$case" "$f: no copy in the upper layer" "absent" \
    "$([[ -e $dir/upper/$f ]] && echo "copied up" || echo absent)"
  e2e_expect "$case" "$f: the image's file, unchanged" "the image's own $f" "$(cat "$dir/rootfs/$f")"
done
e2e_expect "$case" "upper layer: no file with content" "" \
  "$(cd "$dir/upper" && find . -type f -size +0 | sort)"
e2e_expect "$case" "no container left in $RUNTIME" "" "$("${R[@]}" list -q)"
