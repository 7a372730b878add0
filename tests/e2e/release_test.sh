#!/usr/bin/env bash
# scripts/release.sh itself, in its mode that takes packages already built
# (--packages: this machine's package from dist/, and its arm64 one where
# dist/ has it, which brings the installer image in), with a throw-away key,
# from a copy of the tree committed and tagged in a repository of its own:
#   refusals   no key; a key file without a secret key; changes not
#              committed; a HEAD not tagged v<version>; no package of the
#              suite asked for; a build that fails (a mirror that answers
#              nothing, so mmdebstrap fails at once): each stops it with its
#              reason, and the output directory keeps the release it held,
#              with nothing left beside it;
#   release    the repository is whole: SHA256SUMS holds every file but the
#              signatures, and its sums are right; gpgv verifies InRelease,
#              Release.gpg and SHA256SUMS.gpg with the published keyring;
#              Release is dated by the tagged commit; apt-ftparchive's
#              Packages name the pool's files; with the image, the index
#              file's SHA-256 is the digest the archive's index.json names;
#   again      a second run from the same tag gives the same bytes, the
#              three signatures aside, and replaces the output whole.
# Usage: release_test.sh HOOK DEB (the HOOK is not run)
E2E_NEEDS=(apt-ftparchive gpg gpgv git xz dpkg-deb sha256sum)
# shellcheck source=tests/e2e/lib.sh  # the path from the top of the tree
source "$(dirname "$0")/lib.sh"
DEB=${2:?usage: $0 HOOK DEB}
[[ -f $DEB ]] || e2e_skip "no package at $DEB (bash scripts/package.sh builds it)"
e2e_enter "$@"
DEB=$(realpath "$DEB")
# shellcheck source=tests/e2e/release_lib.sh  # the path from the top of the tree
source "$E2E_DIR/release_lib.sh"
export TMPDIR=$W/tmp GNUPGHOME=$W/gnupg
mkdir -p "$TMPDIR"
mkdir -m 0700 "$GNUPGHOME"
SUITE=$(. /etc/os-release && echo "$VERSION_CODENAME")
VERSION=$(sed -n 's/^project(mervane VERSION \([^ ]*\) .*/\1/p' "$TOP/CMakeLists.txt")

release_key "$W/key.gpg" mervane-release
GNUPGHOME=$(mktemp -d "$W/gnupg.XXXXXX") bash -c \
  'gpg --batch --quiet --import "$1" 2>/dev/null && gpg --batch --export >"$2"; gpgconf --kill gpg-agent' \
  _ "$W/key.gpg" "$W/public.gpg"
release_tree "$W/tree"
mkdir -p "$W/debs"
cp "$DEB" "$W/debs/"
ARM64=${DEB%_amd64.deb}_arm64.deb
IMAGE=0
if [[ -f $ARM64 ]]; then
  cp "$ARM64" "$W/debs/"
  IMAGE=1
fi
OUT=$W/out/release

# The output directory holds an earlier release; a refused run leaves it so.
mkdir -p "$OUT"
echo "an earlier release" >"$OUT/marker"
untouched() {
  e2e_expect "$1" "the output directory as it was, nothing beside it" "marker release" \
    "$(ls "$OUT") $(ls -A "$W/out")"
}

# refused CASE WANT-MESSAGE TREE ARGS...: release.sh in TREE with ARGS fails
# with WANT-MESSAGE.
refused() {
  local case=$1 want=$2 tree=$3
  shift 3
  (cd "$tree" && env -u MERVANE_RELEASE_KEY bash scripts/release.sh --out "$OUT" "$@") >"$W/$case.log" 2>&1 &&
    rc=0 || rc=$?
  e2e_expect "$case" "release.sh fails" 1 "$rc"
  e2e_expect_contains "$case" "its reason" "$want" "$(cat "$W/$case.log")"
  untouched "$case"
}

refused no-key "release.sh: no signing key" "$W/tree" --packages "$W/debs" --no-image
refused public-key "holds no secret key" "$W/tree" --key "$W/public.gpg" --packages "$W/debs" --no-image

cp -a "$W/tree" "$W/dirty"
echo "# an edit" >>"$W/dirty/README.md"
refused dirty "changes that are not committed" "$W/dirty" --key "$W/key.gpg" --packages "$W/debs" --no-image

cp -a "$W/tree" "$W/untagged"
git -C "$W/untagged" tag -d "v$VERSION" >/dev/null
git -C "$W/untagged" tag v9.9.9
refused untagged "HEAD is not tagged v$VERSION" "$W/untagged" --key "$W/key.gpg" --packages "$W/debs" --no-image

other=bookworm
[[ $SUITE == bookworm ]] && other=trixie
refused no-package "holds no package of $other" "$W/tree" --key "$W/key.gpg" --packages "$W/debs" --suite "$other"

refused failed-build "the build of $SUITE failed" "$W/tree" --key "$W/key.gpg" --suite "$SUITE" \
  --mirror http://127.0.0.1:9/debian --security-mirror http://127.0.0.1:9/debian-security

# ---- a release, twice
image_opt=()
((IMAGE)) || image_opt=(--no-image)
make_release() { # make_release CASE OUT
  (cd "$W/tree" && bash scripts/release.sh --key "$W/key.gpg" --out "$2" --packages "$W/debs" "${image_opt[@]}") \
    >"$W/$1.log" 2>&1 && rc=0 || rc=$?
  e2e_expect "$1" "release.sh" 0 "$rc"
  ((rc == 0)) || cat "$W/$1.log"
}

case=release
make_release $case "$OUT"
e2e_expect $case "the earlier release replaced" "absent" "$([[ -e $OUT/marker ]] && echo present || echo absent)"
e2e_expect $case "nothing beside the output" "release" "$(ls -A "$W/out")"
cd "$OUT"
files=$(find . -type f ! -name 'SHA256SUMS*' ! -name InRelease ! -name Release.gpg -printf '%P\n' | LC_ALL=C sort)
e2e_expect $case "SHA256SUMS names every file but the signatures" "$files" "$(cut -d' ' -f3- SHA256SUMS)"
e2e_expect $case "its sums" 0 "$(sha256sum --quiet -c SHA256SUMS >/dev/null 2>&1; echo $?)"
for f in SHA256SUMS "dists/$SUITE/Release"; do
  e2e_expect $case "gpgv $f.gpg" 0 "$(gpgv --keyring ./mervane-archive-keyring.gpg "$f.gpg" "$f" >/dev/null 2>&1; echo $?)"
done
e2e_expect $case "gpgv InRelease" 0 "$(gpgv --keyring ./mervane-archive-keyring.gpg "dists/$SUITE/InRelease" >/dev/null 2>&1; echo $?)"
e2e_expect $case "the key published is the signing key" "$(gpg --show-keys --with-colons "$W/public.gpg" | grep '^fpr')" \
  "$(gpg --show-keys --with-colons mervane-archive-keyring.gpg | grep '^fpr')"
epoch=$(git -C "$W/tree" log -1 --format=%ct)
e2e_expect $case "Release dated by the commit" "Date: $(LC_ALL=C date -u -R -d "@$epoch")" "$(grep '^Date: ' "dists/$SUITE/Release")"
e2e_expect $case "the suite's fields" "Suite: $SUITE
Codename: $SUITE
Architectures: amd64 arm64
Components: main" "$(grep -E '^(Suite|Codename|Architectures|Components): ' "dists/$SUITE/Release" |
  sort -t: -k1,1 | awk -F: '{ a[$1] = $0 } END { print a["Suite"]; print a["Codename"]; print a["Architectures"]; print a["Components"] }')"
pkg=pool/$SUITE/main/m/mervane/${DEB##*/}
e2e_expect $case "Packages names the pool's file" "Filename: $pkg
SHA256: $(sha256sum <"$pkg" | cut -d' ' -f1)" \
  "$(grep -E '^(Filename|SHA256): ' "dists/$SUITE/main/binary-amd64/Packages")"
e2e_expect $case "the package is dist/'s" "$(sha256sum <"$DEB")" "$(sha256sum <"$pkg")"
if ((IMAGE)); then
  tarball=mervane-installer-$VERSION.tar
  e2e_expect $case "the image's digest is its index file's" \
    "$(tar -xOf "$tarball" index.json | jq -r '.manifests[0].digest')" \
    "sha256:$(sha256sum <"mervane-installer-$VERSION.index.json" | cut -d' ' -f1)"
  e2e_expect_contains $case "SHA256SUMS holds the image's digest" \
    "$(tar -xOf "$tarball" index.json | jq -r '.manifests[0].digest | ltrimstr("sha256:")')  mervane-installer-$VERSION.index.json" \
    "$(cat SHA256SUMS)"
else
  echo "note: no arm64 package in dist/ (${ARM64##*/}): the release is made without the installer image"
fi
cd "$W"

case=again
make_release $case "$W/again"
e2e_expect $case "the same files, the same bytes, the signatures aside" "" \
  "$(diff -r -x InRelease -x Release.gpg -x SHA256SUMS.gpg "$OUT" "$W/again" 2>&1)"
