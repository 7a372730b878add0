#!/usr/bin/env bash
# Makes a release of mervane, as operators install it: one directory that any
# static web server can serve, holding
#   mervane-archive-keyring.gpg        the public key that signs it all
#   dists/<suite>/{Release,InRelease,Release.gpg}
#   dists/<suite>/main/binary-{amd64,arm64}/Packages{,.gz,.xz}
#   pool/<suite>/main/m/mervane/mervane_<version>~deb<N>_<arch>.deb
#   mervane-installer-<version>.tar     the installer image (scripts/image.sh)
#   mervane-installer-<version>.index.json   its image index; the file's
#                                      SHA-256 is the image's digest, the one
#                                      a registry names after skopeo copy --all
#   SHA256SUMS, SHA256SUMS.gpg         every file above but the
#                                      signatures, and a detached signature
#                                      of the list
# one suite per Debian release (bookworm: 12, trixie: 13, forky: 14), each
# with the amd64 and the arm64 package of that release (the version names
# the release: scripts/package.sh). Run as root on Debian 12, 13 or forky;
# installs what it lacks (scripts/deps.sh release).
#
# Each release's packages are built in a clean root of that release, never
# on this machine's: mmdebstrap makes a buildd root from the Debian mirror
# this machine's apt sources name (with this machine's Acquire settings),
# the committed tree is cloned into it, and scripts/package.sh runs there,
# once natively for amd64 and once as the cross build for arm64, as it runs
# on an operator's machine of that release (lintian judges both). The
# releases build side by side, each in its own root; the installer image is
# made in the root of the first suite built (bookworm in a whole release),
# of that release's two packages. Each root is thrown away at the end.
#
# The repository is made by apt-ftparchive (Packages, Release) and signed
# with gpg: InRelease (clear-signed) and Release.gpg (detached). The key is
# an OpenPGP secret key in a file (--key FILE, or MERVANE_RELEASE_KEY), read
# into a keyring of this run only; its public part is published as
# mervane-archive-keyring.gpg.
#
# It refuses, with the reason and before anything is built: no key, or a key
# file without a secret key; a tree with changes not committed; a HEAD that
# is not tagged v<version> for CMakeLists.txt's version. A failed build stops
# it with the build's last lines and the path of its whole log (kept in a
# directory of its own under TMPDIR). Everything is
# made in a directory beside the output one and moved into its place only
# when all of it is done and signed, so the output directory holds either the
# last whole release or this one, never part of one.
#
# A release is reproducible: made again from the same tag, every file but the
# three signatures is the same, bit for bit. Every date comes from the tag's
# commit (SOURCE_DATE_EPOCH, the time scripts/package.sh gives the packages,
# the Release files' Date), every list is in name order, and the compressed
# indexes carry no names or times. (The builds' .buildinfo files, which
# record the time of the build, stay out of it.)
#
# Two partial modes, for tests and for CI, where each machine builds only its
# own release's packages:
#   --suite S          only that suite (repeat it for several);
#   --packages DIR     no build: the packages are taken from DIR (as
#                      scripts/package.sh leaves them in dist/), the suites
#                      being those whose packages DIR holds (or the --suite
#                      ones, each of which must be there). The installer
#                      image is then made on this machine, from the packages
#                      of this machine's release in DIR, when DIR holds both
#                      architectures of it; --no-image leaves it out.
#
# Usage: scripts/release.sh --key FILE [--out DIR] [--suite S]... [--packages DIR]
#                           [--no-image] [--mirror URL] [--security-mirror URL]
#   (default --out dist/release, which git ignores as it does dist/; the
#   mirrors default to the ones in this machine's apt sources)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

die() {
  echo "release.sh: $*" >&2
  exit 1
}

all_suites=(bookworm trixie forky)
suite_number() {
  case $1 in
    bookworm) echo 12 ;;
    trixie) echo 13 ;;
    forky) echo 14 ;;
    *) return 1 ;;
  esac
}

key=${MERVANE_RELEASE_KEY:-}
out=dist/release
suites=()
packages=
image=1
mirror=
security_mirror=
while (($#)); do
  case $1 in
    --key) key=${2:?release.sh: --key needs a file}; shift 2 ;;
    --out) out=${2:?release.sh: --out needs a directory}; shift 2 ;;
    --suite) suites+=("${2:?release.sh: --suite needs a suite}"); shift 2 ;;
    --packages) packages=${2:?release.sh: --packages needs a directory}; shift 2 ;;
    --no-image) image=0; shift ;;
    --mirror) mirror=${2:?release.sh: --mirror needs a URL}; shift 2 ;;
    --security-mirror) security_mirror=${2:?release.sh: --security-mirror needs a URL}; shift 2 ;;
    *)
      echo "usage: scripts/release.sh --key FILE [--out DIR] [--suite S]... [--packages DIR] [--no-image] [--mirror URL] [--security-mirror URL]" >&2
      exit 2
      ;;
  esac
done
for s in "${suites[@]}"; do
  suite_number "$s" >/dev/null || die "unknown suite $s (the suites: ${all_suites[*]})"
done

# ---- refusals, before anything is made

[[ -n $key ]] || die "no signing key: give the OpenPGP secret key's file with --key FILE (or MERVANE_RELEASE_KEY)"
[[ -f $key && -r $key ]] || die "the signing key $key is not a readable file"
key=$(realpath "$key")
[[ -z $packages || -d $packages ]] || die "--packages $packages is not a directory"
[[ -z $packages ]] || packages=$(realpath "$packages")

git rev-parse --is-inside-work-tree >/dev/null 2>&1 || die "$top is not a git checkout: a release is made from a tagged commit"
if [[ -n $(git status --porcelain --untracked-files=normal) ]]; then
  git status --short >&2
  die "the tree has changes that are not committed (above): a release is made from the tagged commit alone"
fi
version=$(sed -n 's/^project(mervane VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)
[[ -n $version ]] || die "CMakeLists.txt names no project version"
tag=v$version
if ! git tag --points-at HEAD | grep -qx "$tag"; then
  here=$(git tag --points-at HEAD | tr '\n' ' ')
  die "HEAD is not tagged $tag, the tag of CMakeLists.txt's version $version (its tags: ${here:-none})"
fi
commit=$(git rev-parse HEAD)

scripts/deps.sh release

# The dates: those scripts/package.sh gives the packages of this commit.
SOURCE_DATE_EPOCH=$(($(dpkg-parsechangelog -S Timestamp) + 1))
committed=$(git log -1 --format=%ct)
((committed > SOURCE_DATE_EPOCH)) && SOURCE_DATE_EPOCH=$committed
export SOURCE_DATE_EPOCH
release_date=$(LC_ALL=C TZ=UTC date -u -R -d "@$SOURCE_DATE_EPOCH")

# The work directory beside the output, so that the last step is a rename on
# one file system.
mkdir -p "$(dirname "$out")"
out=$(realpath -m "$out")
work=$(mktemp -d "$(dirname "$out")/.release.XXXXXX")
cleanup() {
  # A root whose build was cut short may still have its file systems
  # mounted: those go first, so that nothing beneath them is removed.
  local m
  # gpg's agent for this run's keyring.
  [[ -d $work/gnupg ]] && GNUPGHOME=$work/gnupg gpgconf --kill gpg-agent 2>/dev/null
  awk -v w="$work/" 'index($2, w) == 1 { print $2 }' /proc/self/mounts | sort -r |
    while read -r m; do umount -l "$m" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
stage=$work/release
mkdir -p "$stage"

# The key, in a keyring of this run: its secret key signs, its public key is
# published.
export GNUPGHOME=$work/gnupg
mkdir -m 0700 "$GNUPGHOME"
gpg --batch --quiet --import "$key" 2>"$work/gpg-import.log" || {
  cat "$work/gpg-import.log" >&2
  die "gpg could not read the key $key"
}
fpr=$(gpg --batch --with-colons --list-secret-keys 2>/dev/null | awk -F: '$1 == "fpr" { print $10; exit }')
[[ -n $fpr ]] || die "the key file $key holds no secret key (a release is signed with it)"
gpg --batch --export "$fpr" >"$stage/mervane-archive-keyring.gpg"
# sign FILE: FILE.gpg, a detached signature, ASCII-armoured (apt reads no
# other); sign --clear FILE OUT: OUT, FILE clear-signed.
sign() {
  if [[ $1 == --clear ]]; then
    gpg --batch --yes --quiet --local-user "$fpr" --digest-algo SHA512 --clearsign -o "$3" "$2"
  else
    gpg --batch --yes --quiet --local-user "$fpr" --digest-algo SHA512 --armor --detach-sign -o "$1.gpg" "$1"
  fi
}

# ---- the packages of each suite, into $work/debs/<suite>/

# The first URI of this machine's sources that serves PATH (debian,
# debian-security).
source_uri() {
  local path=$1
  {
    sed -n 's/^URIs:[[:space:]]*//p' /etc/apt/sources.list.d/*.sources 2>/dev/null | tr ' ' '\n'
    sed -n 's/^deb[[:space:]]\{1,\}\(\[[^]]*\][[:space:]]\{1,\}\)\{0,1\}\([^[:space:]]*\).*/\2/p' \
      /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null
  } | grep -m1 -E "/$path/?\$" || true
}
[[ -n $mirror ]] || mirror=$(source_uri debian)
[[ -n $mirror ]] || mirror=http://deb.debian.org/debian
[[ -n $security_mirror ]] || security_mirror=$(source_uri debian-security)
[[ -n $security_mirror ]] || security_mirror=http://deb.debian.org/debian-security

# build_suite SUITE: mmdebstrap's buildd root of SUITE, the tree cloned into
# it, both packages built there; the image too when SUITE is $image_suite.
build_suite() {
  local suite=$1 sources aptopts=() f
  if [[ $suite == forky ]]; then
    sources="deb $mirror $suite main"
  else
    sources="deb $mirror $suite main
deb $mirror $suite-updates main
deb $security_mirror $suite-security main"
  fi
  # This machine's Acquire settings (a proxy, a mirror's validity) hold for
  # the root's apt too.
  for f in /etc/apt/apt.conf.d/*; do
    [[ -f $f ]] && grep -q '^[[:space:]]*Acquire' "$f" && aptopts+=("--aptopt=$f")
  done
  local steps="cd /src && bash scripts/package.sh && bash scripts/package.sh --arch arm64"
  if [[ $suite == "$image_suite" ]]; then
    steps+=" && SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH bash scripts/image.sh"
  fi
  mkdir -p "$work/debs/$suite" "$work/tmp-$suite"
  TMPDIR=$work/tmp-$suite mmdebstrap --variant=buildd --architectures=amd64 \
    --include=git,ca-certificates "${aptopts[@]}" \
    --customize-hook="git clone --quiet --no-local '$top' \"\$1/src\" && git -C \"\$1/src\" checkout --quiet --detach '$commit'" \
    --customize-hook="chroot \"\$1\" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 bash -c '$steps'" \
    --customize-hook="cp \"\$1\"/src/dist/mervane_*.deb '$work/debs/$suite/'" \
    --customize-hook="if [ -d \"\$1\"/src/dist ] && ls \"\$1\"/src/dist/mervane-installer-*.tar >/dev/null 2>&1; then cp \"\$1\"/src/dist/mervane-installer-*.tar '$work/image/'; fi" \
    "$suite" /dev/null "$sources"
}

mkdir -p "$work/image" "$work/debs"
if [[ -z $packages ]]; then
  ((${#suites[@]})) || suites=("${all_suites[@]}")
  image_suite=
  ((image)) && image_suite=${suites[0]}
  echo "== release.sh: building ${suites[*]} from $tag ($commit), each in a clean root (logs in $work/log)"
  mkdir -p "$work/log"
  declare -A pids=()
  for s in "${suites[@]}"; do
    build_suite "$s" >"$work/log/$s.log" 2>&1 &
    pids[$s]=$!
  done
  failed=()
  for s in "${suites[@]}"; do
    if wait "${pids[$s]}"; then
      echo "== release.sh: $s built"
    else
      failed+=("$s")
    fi
  done
  if ((${#failed[@]})); then
    # The logs outlive the work directory, away from the output.
    logs=$(mktemp -d "${TMPDIR:-/tmp}/mervane-release-logs.XXXXXX")
    for s in "${failed[@]}"; do
      cp "$work/log/$s.log" "$logs/$s.log"
      echo "---- $s: the last lines of its build" >&2
      tail -n 25 "$work/log/$s.log" >&2
    done
    die "the build of ${failed[*]} failed (whole logs: $logs/); nothing was released"
  fi
else
  shopt -s nullglob
  if ((${#suites[@]} == 0)); then
    for s in "${all_suites[@]}"; do
      debs=("$packages"/mervane_"$version"~deb"$(suite_number "$s")"_*.deb)
      ((${#debs[@]})) && suites+=("$s")
    done
    ((${#suites[@]})) || die "$packages holds no package of version $version (mervane_$version~deb<N>_<arch>.deb)"
  fi
  for s in "${suites[@]}"; do
    debs=("$packages"/mervane_"$version"~deb"$(suite_number "$s")"_*.deb)
    ((${#debs[@]})) || die "$packages holds no package of $s (mervane_$version~deb$(suite_number "$s")_<arch>.deb)"
    mkdir -p "$work/debs/$s"
    cp "${debs[@]}" "$work/debs/$s/"
  done
  shopt -u nullglob
  if ((image)); then
    here=$(scripts/lib/deb-release.sh)
    a=$packages/mervane_$version~deb${here}_amd64.deb
    b=$packages/mervane_$version~deb${here}_arm64.deb
    if [[ -f $a && -f $b ]]; then
      # scripts/image.sh takes the packages from the tree's dist/: a clone
      # of the commit, with those two there.
      git clone --quiet --no-local "$top" "$work/image-src"
      git -C "$work/image-src" checkout --quiet --detach "$commit"
      mkdir "$work/image-src/dist"
      cp "$a" "$b" "$work/image-src/dist/"
      (cd "$work/image-src" && bash scripts/image.sh) >"$work/image.log" 2>&1 || {
        tail -n 25 "$work/image.log" >&2
        die "scripts/image.sh failed; nothing was released"
      }
      cp "$work/image-src"/dist/mervane-installer-*.tar "$work/image/"
    else
      echo "release.sh: no installer image: $packages lacks ${a##*/} or ${b##*/} (--no-image says so)" >&2
    fi
  fi
fi

# Every package is of the tag's version and of its suite's release.
for s in "${suites[@]}"; do
  n=$(suite_number "$s")
  for arch in amd64 arm64; do
    d=$work/debs/$s/mervane_${version}~deb${n}_$arch.deb
    if [[ -f $d ]]; then
      v=$(dpkg-deb -f "$d" Version)
      [[ $v == "$version~deb$n" ]] || die "${d##*/} holds version $v, not $version~deb$n"
    elif [[ -z $packages ]]; then
      die "the build of $s made no ${d##*/}"
    fi
  done
done

# ---- the repository

cd "$stage"
for s in "${suites[@]}"; do
  pool=pool/$s/main/m/mervane
  mkdir -p "$pool"
  cp "$work/debs/$s"/*.deb "$pool/"
  for arch in amd64 arm64; do
    dir=dists/$s/main/binary-$arch
    mkdir -p "$dir"
    # One stanza per package of that architecture, in name order (the
    # lists of all architectures are written, empty where none is built).
    : >"$dir/Packages"
    for d in $(find "$pool" -name "*_$arch.deb" | LC_ALL=C sort); do
      apt-ftparchive packages "$d" >>"$dir/Packages"
    done
    gzip -9n <"$dir/Packages" >"$dir/Packages.gz"
    xz -9e --threads=1 <"$dir/Packages" >"$dir/Packages.xz"
  done
  apt-ftparchive \
    -o APT::FTPArchive::Release::Origin=mervane \
    -o APT::FTPArchive::Release::Label=mervane \
    -o APT::FTPArchive::Release::Suite="$s" \
    -o APT::FTPArchive::Release::Codename="$s" \
    -o APT::FTPArchive::Release::Version="$version" \
    -o APT::FTPArchive::Release::Date="$release_date" \
    -o APT::FTPArchive::Release::Architectures="amd64 arm64" \
    -o APT::FTPArchive::Release::Components=main \
    -o APT::FTPArchive::Release::Description="mervane $version for Debian $(suite_number "$s") ($s)" \
    release "dists/$s" >"$work/Release"
  mv "$work/Release" "dists/$s/Release"
  sign "dists/$s/Release"
  sign --clear "dists/$s/Release" "dists/$s/InRelease"
done

shopt -s nullglob
images=("$work"/image/mervane-installer-*.tar)
shopt -u nullglob
if ((${#images[@]})); then
  cp "${images[0]}" .
  t=${images[0]##*/}
  # The image index the layout's index.json names: its bytes, whose SHA-256
  # is the image's digest.
  digest=$(tar -xOf "$t" index.json | jq -r '.manifests[0].digest')
  tar -xOf "$t" "blobs/sha256/${digest#sha256:}" >"${t%.tar}.index.json"
  [[ sha256:$(sha256sum <"${t%.tar}.index.json" | cut -d' ' -f1) == "$digest" ]] ||
    die "the image's index blob does not match its digest $digest"
fi

# Every file but the signatures, with its SHA-256, in name order (so that
# the list is the same for every run from the tag); the list signed.
find . -type f ! -name 'SHA256SUMS*' ! -name InRelease ! -name Release.gpg -printf '%P\n' |
  LC_ALL=C sort | xargs -r -d '\n' sha256sum >SHA256SUMS
sign SHA256SUMS
# Every file and directory dated by the commit.
find . -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
chmod -R u=rwX,go=rX .
cd "$top"

# ---- into place
if [[ -e $out ]]; then
  mv "$out" "$work/previous"
fi
mv "$stage" "$out"
echo "== release.sh: $out: mervane $version (${suites[*]}), signed by $fpr"
[[ -z ${digest:-} ]] || echo "image: mervane.dev/installer:$version@$digest"
(cd "$out" && du -sh . | cut -f1 | sed 's/^/size: /')
