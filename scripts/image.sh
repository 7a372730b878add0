#!/usr/bin/env bash
# Builds the installer image, the one the Kubernetes DaemonSet runs
# (packaging/kubernetes/mervane-installer.yaml), as one OCI archive:
# dist/mervane-installer-<version>.tar, a tar of an OCI image layout whose
# index.json names one image index, mervane.dev/installer:<version>, with an
# image for linux/amd64 and one for linux/arm64 (variant v8). Run as root on
# Debian 12, 13 or testing (forky); installs what it lacks (scripts/deps.sh
# package: umoci and jq among them).
#
# Each image is one layer, /opt/mervane and nothing else (no shell, no C
# library, no /etc): the hook and mervane-node taken from the release's own
# packages of that architecture, dist/mervane_<version>~deb<release>_<arch>.deb
# (built by scripts/package.sh, with --arch arm64 for arm64, where dist/ has
# none), and the CDI spec naming the hook where it lies on the node once
# `mervane-node install` copied it there:
#   /opt/mervane/sbin/mervane-node               0755, the entry point
#   /opt/mervane/libexec/oci/hooks.d/mervane     0755
#   /opt/mervane/share/cdi/mervane.json          0644
# every directory 0755, everything owned by 0:0. Both executables are static,
# so the image needs nothing beside them.
#
# umoci makes each architecture's image (the layer's blob, configuration and
# manifest) from a tar of the tree; the image index holding both manifests
# with their platforms, which umoci does not make, is written here (jq), and
# so is the arm64 configuration's variant, which umoci has no option for. The layout's index.json names the
# index twice over: org.opencontainers.image.ref.name, which podman and
# skopeo read, and io.containerd.image.name, which `ctr images import` reads.
#
# The archive is reproducible: built again from the same source and packages,
# whatever the build path, the time, the umask, the locale or the time zone,
# it is the same file, bit for bit, and the index has the same digest. Every
# date in it is SOURCE_DATE_EPOCH: taken from the environment where it is
# set, else the date scripts/package.sh gives the packages (the commit's
# time, at least a second after debian/changelog's own entry). The layer is a
# tar written here, in name order, with that time, owned by 0:0 whoever
# builds and with each file's mode set explicitly; umoci compresses it (a
# gzip stream whose header holds no time of the build) and adds it. The
# archive is written in name order with fixed times, owners and modes.
#
# At the end it prints the index's digest and the archive's size.
# Usage: scripts/image.sh [--out DIR]   (default: dist)
set -euo pipefail
cd "$(dirname "$0")/.."

out=dist
while (($#)); do
  case $1 in
    --out) out=${2:?image.sh: --out needs a directory}; shift 2 ;;
    *) echo "usage: scripts/image.sh [--out DIR]" >&2; exit 2 ;;
  esac
done

scripts/deps.sh package

version=$(sed -n 's/^project(mervane VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)
release=$(scripts/lib/deb-release.sh)
deb_version=$version${release:+~deb$release}
name=mervane.dev/installer:$version
archive=$out/mervane-installer-$version.tar

if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
  SOURCE_DATE_EPOCH=$(($(dpkg-parsechangelog -S Timestamp) + 1))
  if commit=$(git log -1 --format=%ct 2>/dev/null) && ((commit > SOURCE_DATE_EPOCH)); then
    SOURCE_DATE_EPOCH=$commit
  fi
fi
created=$(LC_ALL=C TZ=UTC date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%M:%SZ)

# The packages of this release, each architecture's built where dist/ has
# none.
deb_of() {
  local deb=dist/mervane_${deb_version}_$1.deb
  if [[ ! -f $deb ]]; then
    if [[ $1 == "$(dpkg --print-architecture)" ]]; then
      bash scripts/package.sh >&2
    else
      bash scripts/package.sh --arch "$1" >&2
    fi
  fi
  [[ -f $deb ]] || { echo "image.sh: scripts/package.sh made no $deb" >&2; exit 1; }
  echo "$deb"
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
layout=$tmp/layout
umoci init --layout "$layout"

hook=/opt/mervane/libexec/oci/hooks.d/mervane
# blob FILE: moves FILE into the layout as a blob; prints its digest.
blob() {
  local digest
  digest=sha256:$(sha256sum <"$1" | cut -d' ' -f1)
  mv "$1" "$(blob_path "$digest")"
  echo "$digest"
}
blob_path() { echo "$layout/blobs/sha256/${1#sha256:}"; }
blob_size() { stat -c %s "$(blob_path "$1")"; }
# tagged TAG: the manifest's descriptor that index.json holds for TAG.
tagged() {
  jq -c --arg t "$1" '.manifests[] | select(.annotations["org.opencontainers.image.ref.name"] == $t)' \
    "$layout/index.json"
}

for arch in amd64 arm64; do
  deb=$(deb_of "$arch")
  echo "== $arch: $deb"
  dpkg-deb -x "$deb" "$tmp/$arch.deb"
  root=$tmp/$arch.root
  for d in opt opt/mervane opt/mervane/sbin opt/mervane/libexec opt/mervane/libexec/oci \
    opt/mervane/libexec/oci/hooks.d opt/mervane/share opt/mervane/share/cdi; do
    install -d -m 0755 "$root/$d"
  done
  install -m 0755 "$tmp/$arch.deb/usr/sbin/mervane-node" "$root/opt/mervane/sbin/mervane-node"
  install -m 0755 "$tmp/$arch.deb/usr/libexec/oci/hooks.d/mervane" "$root$hook"
  sed "s|@MERVANE_HOOK_PATH@|$hook|g" packaging/cdi.json.in >"$root/opt/mervane/share/cdi/mervane.json"
  chmod 0644 "$root/opt/mervane/share/cdi/mervane.json"
  if grep -q '@[A-Z_]*@' "$root/opt/mervane/share/cdi/mervane.json"; then
    echo "image.sh: packaging/cdi.json.in has a placeholder this script does not fill in" >&2
    exit 1
  fi
  # The layer's tar: /opt and what is beneath it, in name order, each entry
  # with its mode, owned by 0:0 and dated SOURCE_DATE_EPOCH. (umoci insert
  # would write the tree itself, but Debian's umoci 0.4.7 ends that tar
  # without the last file's padding and the end-of-archive blocks, which
  # readers refuse.)
  LC_ALL=C tar -C "$root" --format=ustar --sort=name --numeric-owner --owner=0 --group=0 \
    --mtime="@$SOURCE_DATE_EPOCH" -cf "$tmp/$arch.layer.tar" opt

  umoci new --image "$layout:$arch"
  umoci raw add-layer --image "$layout:$arch" \
    --history.created "$created" --history.created_by "scripts/image.sh: /opt/mervane" \
    "$tmp/$arch.layer.tar"
  umoci config --image "$layout:$arch" --no-history --created "$created" \
    --os linux --architecture "$arch" \
    --config.entrypoint /opt/mervane/sbin/mervane-node \
    --config.env PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    --config.label "org.opencontainers.image.title=mervane-installer" \
    --config.label "org.opencontainers.image.version=$version" \
    --config.label "org.opencontainers.image.licenses=Apache-2.0"

  if [[ $arch == arm64 ]]; then
    # The configuration's variant: a new configuration, so a new manifest
    # naming it, in the tag's place.
    manifest=$(blob_path "$(tagged "$arch" | jq -r .digest)")
    jq -cj '. + {variant: "v8"}' "$(blob_path "$(jq -r .config.digest "$manifest")")" >"$tmp/config"
    config=$(blob "$tmp/config")
    jq -cj --arg d "$config" --argjson s "$(blob_size "$config")" '.config.digest = $d | .config.size = $s' \
      "$manifest" >"$tmp/manifest"
    manifest=$(blob "$tmp/manifest")
    jq -c --arg t "$arch" --arg d "$manifest" --argjson s "$(blob_size "$manifest")" \
      '.manifests |= map(if .annotations["org.opencontainers.image.ref.name"] == $t
                          then .digest = $d | .size = $s else . end)' \
      "$layout/index.json" >"$tmp/index.json"
    mv "$tmp/index.json" "$layout/index.json"
  fi
done
# Only what the two tags reach stays: the empty images umoci started from,
# and the arm64 configuration without its variant, go.
umoci gc --layout "$layout"

# The image index: both manifests, each with its platform.
jq -cnj --argjson amd64 "$(tagged amd64)" --argjson arm64 "$(tagged arm64)" '
  def entry($m; $p): {mediaType: $m.mediaType, digest: $m.digest, size: $m.size, platform: $p};
  {schemaVersion: 2, mediaType: "application/vnd.oci.image.index.v1+json",
   manifests: [entry($amd64; {architecture: "amd64", os: "linux"}),
               entry($arm64; {architecture: "arm64", os: "linux", variant: "v8"})]}' >"$tmp/image-index"
index=$(blob "$tmp/image-index")
jq -cnj --arg d "$index" --argjson s "$(blob_size "$index")" --arg name "$name" '
  {schemaVersion: 2,
   manifests: [{mediaType: "application/vnd.oci.image.index.v1+json", digest: $d, size: $s,
                annotations: {"org.opencontainers.image.ref.name": $name,
                              "io.containerd.image.name": $name}}]}' >"$layout/index.json"

# The archive: the layout in name order (oci-layout and index.json first),
# with fixed times, owners and modes; written beside its place, then moved.
mkdir -p "$out"
LC_ALL=C tar -C "$layout" --format=ustar --sort=name --numeric-owner --owner=0 --group=0 \
  --mtime="@$SOURCE_DATE_EPOCH" --mode=u=rwX,go=rX -cf "$archive.tmp" oci-layout index.json blobs
mv "$archive.tmp" "$archive"
echo "== $archive"
echo "image: $name"
echo "index: $index"
echo "size: $(stat -c %s "$archive") bytes"
