#!/usr/bin/env bash
# The installer image, as scripts/image.sh leaves it in dist/ (ARCHIVE), and
# as the tools that load it read it:
#   - the archive is reproducible: scripts/image.sh run again under other
#     conditions makes the same file, bit for bit, with the same index
#     digest; what differs: the build path (a temporary directory of another
#     name and depth), the time (this build comes later), the umask (0077),
#     the locale (C.UTF-8), the time zone (UTC+14) and umoci's parallelism
#     (GOMAXPROCS=1: its gzip writer compresses blocks side by side);
#   - the archive is an OCI image layout holding exactly the blobs its
#     index.json reaches, each with the digest and size its descriptor
#     names; index.json names one image index, as the DaemonSet's manifest
#     names the image (org.opencontainers.image.ref.name and
#     io.containerd.image.name); the index holds linux/amd64 and
#     linux/arm64/v8;
#   - each architecture's image: its configuration (os, architecture and
#     variant, the entry point, PATH, the labels, every date the commit's
#     time), one layer holding exactly /opt/mervane's files and directories
#     with their modes, owned by 0:0; the executables are those of the
#     release's package of that architecture, static-pie ELF of its machine
#     (ELF type ET_DYN, no PT_INTERP, no shared library); the CDI file names
#     the hook where the install puts it on the node, and passes the CDI
#     checks (cdi_check.py);
#   - `ctr images import` into containerd's k8s.io namespace (containerd
#     started by this test with its own root, state and socket, stopped by
#     pid) names it as the manifest does, with the index's digest and both
#     platforms, and unpacks this machine's image: its files as built;
#   - `podman load` (the test's own storage) names it so, and a container of
#     it runs the entry point (a static executable in an image with no C
#     library);
#   - `skopeo copy --all` pushes it to Debian's docker-registry, which this
#     test starts on the loopback address and stops by pid: the registry
#     serves the same index and manifests, by tag and by digest.
# /etc, /var and /opt are overlays in this namespace (podman and containerd
# write there).
# Usage: image_test.sh HOOK ARCHIVE DEB-AMD64 DEB-ARM64 (the built HOOK is not
# run: the image's is checked; the packages are the release's, in dist/)
E2E_NEEDS=(umoci tar gzip sha256sum dpkg-deb dpkg-parsechangelog git readelf /usr/bin/python3
  podman containerd ctr skopeo docker-registry)
# shellcheck source=tests/e2e/lib.sh  # the path from the top of the tree
source "$(dirname "$0")/lib.sh"
ARCHIVE=${2:?usage: $0 HOOK ARCHIVE DEB-AMD64 DEB-ARM64}
declare -A DEB=([amd64]=${3:?usage: $0 HOOK ARCHIVE DEB-AMD64 DEB-ARM64} [arm64]=${4:?usage: $0 HOOK ARCHIVE DEB-AMD64 DEB-ARM64})
[[ -f $ARCHIVE ]] || e2e_skip "no image at $ARCHIVE (bash scripts/image.sh builds it)"
for arch in amd64 arm64; do
  [[ -f ${DEB[$arch]} ]] || e2e_skip "no $arch package at ${DEB[$arch]} (scripts/image.sh builds it with the image)"
done
e2e_enter "$@"
ARCHIVE=$(realpath "$ARCHIVE")
TOP=$(realpath "$E2E_DIR/../..")
export TZ=UTC

# The image's name is the one the DaemonSet runs.
NAME=$(sed -n 's/^ *image: *//p' "$TOP/packaging/kubernetes/mervane-installer.yaml")
VERSION=$(sed -n 's/^project(mervane VERSION \([^ ]*\) .*/\1/p' "$TOP/CMakeLists.txt")
e2e_expect setup "the DaemonSet's image, of this version" "mervane.dev/installer:$VERSION" "$NAME"
HOOK_ON_NODE=/opt/mervane/libexec/oci/hooks.d/mervane

# blob DIGEST: the path of a blob of the layout unpacked at $L.
L=$W/layout
blob() { echo "$L/blobs/sha256/${1#sha256:}"; }

case=reproducible
mkdir -p "$W/another/place/to/build/in"
(
  umask 0077
  export TMPDIR=$W/another/place/to/build/in LANG=C.UTF-8 LC_ALL=C.UTF-8 TZ=Pacific/Kiritimati GOMAXPROCS=1
  bash "$TOP/scripts/image.sh" --out "$W/second"
) >"$W/second.log" 2>&1 || { cat "$W/second.log"; echo "FAIL: the second build failed" >&2; exit 1; }
SECOND=$W/second/$(basename "$ARCHIVE")
e2e_expect "$case" "the second build: the same archive, bit for bit" "identical" \
  "$(cmp "$ARCHIVE" "$SECOND" 2>&1 && echo identical)"

case=layout
mkdir -p "$L"
tar -C "$L" -xf "$ARCHIVE"
INDEX=$(jq -r '.manifests[0].digest' "$L/index.json")
e2e_expect "$case" "the index digest the second build printed" "index: $INDEX" "$(grep '^index: ' "$W/second.log")"
e2e_expect "$case" "oci-layout" '{"imageLayoutVersion":"1.0.0"}' "$(jq -c . "$L/oci-layout")"
e2e_expect "$case" "index.json: one image index, named as the DaemonSet names the image" \
  "$(jq -cn --arg n "$NAME" '{schemaVersion: 2, manifests: [{mediaType: "application/vnd.oci.image.index.v1+json",
      annotations: {"org.opencontainers.image.ref.name": $n, "io.containerd.image.name": $n}}]}')" \
  "$(jq -c '{schemaVersion, manifests: [.manifests[] | {mediaType, annotations}]}' "$L/index.json")"
e2e_expect "$case" "the index's platforms" \
  '[{"mediaType":"application/vnd.oci.image.manifest.v1+json","platform":{"architecture":"amd64","os":"linux"}},{"mediaType":"application/vnd.oci.image.manifest.v1+json","platform":{"architecture":"arm64","os":"linux","variant":"v8"}}]' \
  "$(jq -c '[.manifests[] | {mediaType, platform}]' "$(blob "$INDEX")")"
e2e_expect "$case" "the index's media type" "application/vnd.oci.image.index.v1+json" \
  "$(jq -r .mediaType "$(blob "$INDEX")")"

# Every descriptor, from index.json down: its blob's digest and size, and
# the blobs in the archive are those reached, no more.
descriptors() {
  jq -r '.manifests[] | "\(.digest) \(.size)"' "$L/index.json"
  jq -r '.manifests[] | "\(.digest) \(.size)"' "$(blob "$INDEX")"
  local m
  for m in $(jq -r '.manifests[].digest' "$(blob "$INDEX")"); do
    jq -r '.config, .layers[] | "\(.digest) \(.size)"' "$(blob "$m")"
  done
}
bad=
while read -r digest size; do
  got="sha256:$(sha256sum <"$(blob "$digest")" | cut -d' ' -f1) $(stat -c %s "$(blob "$digest")")"
  [[ $got == "$digest $size" ]] || bad+="$digest $size: the blob is $got"$'\n'
done < <(descriptors)
e2e_expect "$case" "every blob has its descriptor's digest and size" "" "$bad"
e2e_expect "$case" "the blobs are those the index reaches" "$(descriptors | cut -d' ' -f1 | sort -u | sed 's/^sha256://')" \
  "$(find "$L/blobs/sha256" -type f -printf '%f\n' | sort)"

# The archive's own entries: the layout in name order, oci-layout and
# index.json first, owned by 0:0, each dated SOURCE_DATE_EPOCH: where the
# environment does not set it, the date scripts/package.sh gives the
# packages built from this tree (the commit's, at least a second after
# debian/changelog's own entry).
if [[ -n ${SOURCE_DATE_EPOCH:-} ]]; then
  EPOCH=$SOURCE_DATE_EPOCH
else
  EPOCH=$(($(dpkg-parsechangelog -l "$TOP/debian/changelog" -S Timestamp) + 1))
  if commit=$(git -C "$TOP" log -1 --format=%ct 2>/dev/null) && ((commit > EPOCH)); then EPOCH=$commit; fi
fi
DATE=$(date -u -d "@$EPOCH" +%Y-%m-%dT%H:%M:%SZ)
e2e_expect "$case" "the archive's entries" \
  "$(printf -- '-rw-r--r-- 0/0 %s %s\n' "$DATE" oci-layout "$DATE" index.json
    printf 'drwxr-xr-x 0/0 %s %s\n' "$DATE" blobs/ "$DATE" blobs/sha256/
    find "$L/blobs/sha256" -type f -printf "-rw-r--r-- 0/0 $DATE blobs/sha256/%f\n" | sort)" \
  "$(tar -tv --full-time --utc --numeric-owner -f "$ARCHIVE" | awk '{ print $1, $2, $4 "T" $5 "Z", $6 }')"

# What each architecture's image holds: its layer's entries in order, with
# type and mode, owner and date.
tree_listing() {
  cat <<EOF
drwxr-xr-x 0/0 $DATE opt/
drwxr-xr-x 0/0 $DATE opt/mervane/
drwxr-xr-x 0/0 $DATE opt/mervane/libexec/
drwxr-xr-x 0/0 $DATE opt/mervane/libexec/oci/
drwxr-xr-x 0/0 $DATE opt/mervane/libexec/oci/hooks.d/
-rwxr-xr-x 0/0 $DATE opt/mervane/libexec/oci/hooks.d/mervane
drwxr-xr-x 0/0 $DATE opt/mervane/sbin/
-rwxr-xr-x 0/0 $DATE opt/mervane/sbin/mervane-node
drwxr-xr-x 0/0 $DATE opt/mervane/share/
drwxr-xr-x 0/0 $DATE opt/mervane/share/cdi/
-rw-r--r-- 0/0 $DATE opt/mervane/share/cdi/mervane.json
EOF
}

# The architectures: the index's platform, the ELF machine readelf names.
ARCHES=(
  "amd64 linux/amd64 Advanced Micro Devices X86-64"
  "arm64 linux/arm64/v8 AArch64"
)
for row in "${ARCHES[@]}"; do
  read -r arch platform machine <<<"$row"
  case=$arch
  manifest=$(jq -r --arg a "$arch" '.manifests[] | select(.platform.architecture == $a) | .digest' "$(blob "$INDEX")")
  config=$(blob "$(jq -r .config.digest "$(blob "$manifest")")")
  e2e_expect "$case" "the manifest: its media types, one layer" \
    '{"schemaVersion":2,"config":"application/vnd.oci.image.config.v1+json","layers":["application/vnd.oci.image.layer.v1.tar+gzip"]}' \
    "$(jq -c '{schemaVersion, config: .config.mediaType, layers: [.layers[].mediaType]}' "$(blob "$manifest")")"
  e2e_expect "$case" "the configuration's platform" "$platform" \
    "$(jq -r '[.os, .architecture, .variant // empty] | join("/")' "$config")"
  e2e_expect "$case" "the configuration's process" \
    '{"Entrypoint":["/opt/mervane/sbin/mervane-node"],"Env":["PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"]}' \
    "$(jq -cS '.config | del(.Labels)' "$config")"
  e2e_expect "$case" "the configuration's labels" \
    "{\"org.opencontainers.image.licenses\":\"Apache-2.0\",\"org.opencontainers.image.title\":\"mervane-installer\",\"org.opencontainers.image.version\":\"$VERSION\"}" \
    "$(jq -cS .config.Labels "$config")"
  e2e_expect "$case" "its dates: created and the history's" \
    "$DATE $DATE" "$(jq -r '[.created, .history[].created] | join(" ")' "$config")"
  layer=$(blob "$(jq -r '.layers[0].digest' "$(blob "$manifest")")")
  e2e_expect "$case" "the layer's diff id: its tar's digest" \
    "$(jq -r '.rootfs | "\(.type) \(.diff_ids | join(" "))"' "$config")" "layers sha256:$(gzip -dc "$layer" | sha256sum | cut -d' ' -f1)"
  # The gzip header: the magic, deflate, and no flags (no file name, comment
  # or extra field); its time field is compared with the second build's
  # above.
  e2e_expect "$case" "the layer's gzip header" "1f 8b 08 00" "$(head -c 4 "$layer" | od -An -tx1 | sed 's/^ //')"
  e2e_expect "$case" "the layer's entries" "$(tree_listing)" \
    "$(gzip -dc "$layer" | tar -tv --full-time --utc --numeric-owner | awk '{ print $1, $2, $4 "T" $5 "Z", $6 }')"

  root=$W/root-$arch
  mkdir -p "$root" "$W/deb-$arch"
  gzip -dc "$layer" | tar -C "$root" -xf -
  dpkg-deb -x "${DEB[$arch]}" "$W/deb-$arch"
  for pair in sbin/mervane-node:usr/sbin/mervane-node libexec/oci/hooks.d/mervane:usr/libexec/oci/hooks.d/mervane; do
    exe=$root/opt/mervane/${pair%%:*}
    e2e_expect "$case" "${exe#"$root"}: the package's /${pair#*:}" same \
      "$(cmp "$exe" "$W/deb-$arch/${pair#*:}" 2>&1 && echo same)"
    e2e_expect "$case" "${exe#"$root"}: ELF64, position-independent, for $machine" \
      "ELF64 DYN (Position-Independent Executable file) $machine" \
      "$(readelf -hW "$exe" | sed -n 's/^ *Class: *//p; s/^ *Type: *//p; s/^ *Machine: *//p' | paste -sd' ')"
    e2e_expect "$case" "${exe#"$root"}: static: no interpreter, no shared library, relocates itself" \
      "no INTERP, no NEEDED, DYNAMIC" \
      "$(readelf -lW "$exe" | grep -q '^ *INTERP ' && echo -n INTERP || echo -n "no INTERP"
        readelf -dW "$exe" | grep -q '(NEEDED)' && echo -n ", NEEDED" || echo -n ", no NEEDED"
        readelf -lW "$exe" | grep -q '^ *DYNAMIC ' && echo ", DYNAMIC" || echo ", no DYNAMIC")"
  done
  cdi=$root/opt/mervane/share/cdi/mervane.json
  e2e_expect "$case" "the CDI file's hooks: the hook where the install puts it" "[\"$HOOK_ON_NODE\"]" \
    "$(jq -c '[.containerEdits.hooks[].path]' "$cdi")"
  e2e_expect "$case" "the CDI file passes the CDI checks" valid \
    "$(/usr/bin/python3 "$E2E_DIR/cdi_check.py" --hook "$HOOK_ON_NODE" "$cdi" 2>&1)"
done
here=$(dpkg --print-architecture)

case=podman
e2e_podman_init
"${P[@]}" load -i "$ARCHIVE" >"$W/podman-load.log" 2>&1 && RC=0 || RC=$?
e2e_expect "$case" "podman load exit status" 0 "$RC"
e2e_expect_contains "$case" "podman load names the image" "Loaded image: $NAME" "$(cat "$W/podman-load.log")"
# The image podman keeps is the index's for this machine's platform (podman
# 4 gives it the index's digest, podman 5 the manifest's; both list the
# manifest's among its digests).
instance=$(jq -r --arg a "$here" '.manifests[] | select(.platform.architecture == $a) | .digest' "$(blob "$INDEX")")
"${P[@]}" image inspect --format '{{.Os}}/{{.Architecture}} {{json .Config.Entrypoint}} {{json .RepoDigests}}' \
  "$NAME" >"$W/podman-inspect" 2>"$W/podman-inspect.err" || cat "$W/podman-inspect.err"
e2e_expect "$case" "podman's image: this machine's platform, the entry point" \
  "linux/$here [\"/opt/mervane/sbin/mervane-node\"]" "$(cut -d' ' -f1,2 "$W/podman-inspect")"
e2e_expect_contains "$case" "podman's image: the index's manifest for linux/$here" "\"${NAME%:*}@$instance\"" \
  "$(cut -d' ' -f3- "$W/podman-inspect")"
e2e_run_podman run-entrypoint "$NAME" --help
e2e_expect "$case" "a container of it runs mervane-node (static, with no C library in the image)" \
  "0 usage: mervane-node" "$RC $(head -n 1 <<<"$OUT" | cut -c 1-19)"

case=containerd
e2e_overlay /opt
e2e_containerd_init
printf 'version = 2\ndisabled_plugins = ["io.containerd.grpc.v1.cri"]\n' >/etc/containerd/config.toml
e2e_containerd_start
CTR=(ctr --address "$SOCK" --namespace k8s.io)
echo "containerd: $(containerd --version)"
"${CTR[@]}" images import "$ARCHIVE" >"$W/ctr-import.log" 2>&1 && RC=0 || RC=$?
e2e_expect "$case" "ctr images import exit status" 0 "$RC"
[[ $RC == 0 ]] || cat "$W/ctr-import.log"
e2e_expect "$case" "the image in k8s.io: its name, the index and both platforms" \
  "$NAME application/vnd.oci.image.index.v1+json $INDEX linux/amd64,linux/arm64/v8" \
  "$("${CTR[@]}" images ls | awk -v n="$NAME" '$1 == n { print $1, $2, $3, $6 }')"
mkdir -p "$W/mnt"
"${CTR[@]}" images mount "$NAME" "$W/mnt" >"$W/ctr-mount.log" 2>&1 || cat "$W/ctr-mount.log"
e2e_expect "$case" "unpacked for $here: the files as built, their modes and owners" \
  "$(cd "$W/root-$here" && find . -printf '%M %U:%G %p\n' | sort && e2e_snapshot .)" \
  "$(cd "$W/mnt" && find . -printf '%M %U:%G %p\n' | sort && e2e_snapshot .)"
"${CTR[@]}" images unmount --rm "$W/mnt" >/dev/null 2>&1

case=registry
REG=$W/registry
mkdir -p "$REG/data"
PORT=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$REG/config.yml" <<EOF
version: 0.1
log:
  level: warn
storage:
  filesystem:
    rootdirectory: $REG/data
http:
  addr: 127.0.0.1:$PORT
EOF
docker-registry serve "$REG/config.yml" >"$REG/log" 2>&1 &
REGISTRY_PID=$!
stop_registry() {
  [[ -n ${REGISTRY_PID:-} ]] || return 0
  kill -TERM "$REGISTRY_PID"
  wait "$REGISTRY_PID" || true
  REGISTRY_PID=
}
E2E_CLEANUP+=(stop_registry)
for _ in {1..100}; do
  (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && break
  kill -0 "$REGISTRY_PID" 2>/dev/null || break
  sleep 0.1
done
(exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null || { cat "$REG/log"; echo "FAIL: docker-registry does not answer on 127.0.0.1:$PORT" >&2; exit 1; }
SKOPEO=(skopeo --insecure-policy --tmpdir "$W/tmp")
REF=127.0.0.1:$PORT/mervane/installer:$VERSION
"${SKOPEO[@]}" copy --all --dest-tls-verify=false "oci-archive:$ARCHIVE:$NAME" "docker://$REF" >"$REG/copy.log" 2>&1 && RC=0 || RC=$?
e2e_expect "$case" "skopeo copy --all to the registry: exit status" 0 "$RC"
[[ $RC == 0 ]] || cat "$REG/copy.log"
e2e_expect "$case" "the registry serves the index by its tag" "$INDEX" \
  "sha256:$("${SKOPEO[@]}" inspect --raw --tls-verify=false "docker://$REF" | sha256sum | cut -d' ' -f1)"
for digest in $(jq -r '.manifests[].digest' "$(blob "$INDEX")"); do
  e2e_expect "$case" "the registry serves the manifest $digest" "$digest" \
    "sha256:$("${SKOPEO[@]}" inspect --raw --tls-verify=false "docker://${REF%:*}@$digest" | sha256sum | cut -d' ' -f1)"
done
stop_registry
