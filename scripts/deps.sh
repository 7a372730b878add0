#!/usr/bin/env bash
# Installs the Debian packages that mervane's build, tests and demo need, when
# they are missing, on Debian 12 or 13. Usage:
#   scripts/deps.sh [build|test|demo|bench|fuzz|package|arm64|image|release|repository]...
#
# A release names some packages differently, so an entry may be
#   a|b   the first of a, b that is installed, else the first the release has
#         (the unversioned name comes first, a versioned one after it for a
#         release that has no unversioned name);
#   a?    a, where the release has it (nothing otherwise).
# A name with :arm64 is the package of that foreign architecture; the set
# arm64 adds the architecture to dpkg first.
set -euo pipefail

build_pkgs=(g++ cmake ninja-build binutils 'libboost-json-dev|libboost-json1.81-dev' libutf8proc-dev libseccomp-dev libtomlplusplus-dev go-md2man)
# Debian 13 ships the docker command on its own, in docker-cli; in 12 it is
# part of docker.io.
test_pkgs=(libgtest-dev libgmock-dev util-linux strace runc crun podman uidmap busybox-static jq valgrind
  python3-grpcio python3-protobuf python3-yaml gcc libc6-dev
  man-db containerd docker.io 'docker-cli?' python3 python3-jsonschema tar tzdata
  clang-format git musl-tools shellcheck)
demo_pkgs=(runc busybox-static util-linux jq)
bench_pkgs=(runc crun busybox-static util-linux jq gnuplot-nox)
# The Debian package (scripts/package.sh); its Build-Depends are the build set.
# The installer image (scripts/image.sh) is made of the packages with umoci,
# its image index written with jq.
package_pkgs=(build-essential debhelper devscripts fakeroot lintian umoci jq)
# The installer image's test (tests/e2e/image_test.sh) beside the test set:
# skopeo pushes the image to a docker-registry the test starts.
image_pkgs=(skopeo docker-registry)
# A release (scripts/release.sh): mmdebstrap makes each release's clean
# build root, git clones the tree into it, apt-ftparchive (apt-utils) makes
# the repository's indexes, gpg signs them, xz and jq for the indexes and
# the image's index.
release_pkgs=(mmdebstrap apt-utils gnupg git xz-utils jq)
# The repository's tests (tests/e2e/repository_test.sh, release_test.sh):
# a release made of dist/'s packages with a throw-away key, served by
# python3's web server, read by apt; curl fetches the key as README says;
# gpgv verifies the signatures (on forky nothing else here brings it).
repository_pkgs=(mmdebstrap apt-utils gnupg gpgv git xz-utils jq python3 curl)
# The cross build for arm64 (docs/arm64.md): Debian's cross toolchain, the
# arm64 builds of what the hook and the tests link, and the emulator that
# runs them (qemu-user: Debian 13's 10.0 has the new mount calls, Debian
# 12's 7.2 lacks them). The filter generator runs on the build machine and
# links the native libseccomp-dev of the build set. toml++ is headers only
# (the arm64 package has the same files as the native one).
arm64_pkgs=(crossbuild-essential-arm64 'qemu-user|qemu-user-static'
  'libboost-json-dev:arm64|libboost-json1.81-dev:arm64' libutf8proc-dev:arm64
  libgtest-dev:arm64 libgmock-dev:arm64 'libtomlplusplus-dev:arm64?')

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
available() { apt-cache policy "$1" 2>/dev/null | sed -n 's/^ *Candidate: //p' | grep -qv '(none)'; }
# The major version of the clang the release's unversioned package gives.
clang_major() {
  apt-cache policy clang 2>/dev/null | sed -n 's/^ *Candidate: \([0-9]*:\)\{0,1\}\([0-9]*\).*/\2/p'
}

lists_read=0
update_lists() {
  if ((lists_read == 0)); then
    apt-get update -q
    lists_read=1
  fi
}

# libFuzzer targets: clang 16 or newer with its libc++ (std::expected under
# clang); the release's default clang where it is new enough (Debian 13's
# is 19), else clang 16 (Debian 12's default is 14).
fuzz_set() {
  if installed clang-16 && installed libc++-16-dev; then
    fuzz_pkgs=(clang-16 libclang-rt-16-dev libc++-16-dev libc++abi-16-dev)
    return
  fi
  update_lists
  if (($(clang_major || echo 0) >= 16)); then
    fuzz_pkgs=(clang libclang-rt-dev libc++-dev libc++abi-dev)
  else
    fuzz_pkgs=(clang-16 libclang-rt-16-dev libc++-16-dev libc++abi-16-dev)
  fi
}

# Lets dpkg install packages of the foreign architecture $1; the package
# lists are read again, with that architecture's.
add_arch() {
  if ! dpkg --print-foreign-architectures | grep -qx "$1"; then
    dpkg --add-architecture "$1"
    lists_read=0
    update_lists
  fi
}

want=("${build_pkgs[@]}")
for set in "$@"; do
  case "$set" in
    build) ;;
    test) want+=("${test_pkgs[@]}") ;;
    demo) want+=("${demo_pkgs[@]}") ;;
    bench) want+=("${bench_pkgs[@]}") ;;
    fuzz) fuzz_set; want+=("${fuzz_pkgs[@]}") ;;
    package) want+=("${package_pkgs[@]}") ;;
    arm64) add_arch arm64; want+=("${arm64_pkgs[@]}") ;;
    image) want+=("${image_pkgs[@]}") ;;
    release) want+=("${release_pkgs[@]}") ;;
    repository) want+=("${repository_pkgs[@]}") ;;
    *) echo "deps.sh: unknown package set: $set" >&2; exit 2 ;;
  esac
done

# Entries already met by an installed package need no package lists.
open=()
for entry in "${want[@]}"; do
  met=0
  IFS='|' read -ra alts <<<"${entry%\?}"
  for p in "${alts[@]}"; do installed "$p" && { met=1; break; }; done
  ((met)) || open+=("$entry")
done

missing=()
if ((${#open[@]})); then
  update_lists
  for entry in "${open[@]}"; do
    IFS='|' read -ra alts <<<"${entry%\?}"
    pick=
    for p in "${alts[@]}"; do available "$p" && { pick=$p; break; }; done
    if [[ -n $pick ]]; then
      missing+=("$pick")
    elif [[ $entry != *\? ]]; then
      echo "deps.sh: this release has none of: ${entry//|/, }" >&2
      exit 1
    fi
  done
fi
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # containerd and docker.io would start their daemons from their install
  # scripts; the tests start their own. A policy-rc.d that refuses every
  # start keeps the install from starting any (one already in place is left
  # as it is).
  policy=/usr/sbin/policy-rc.d
  if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\n# scripts/deps.sh: no daemon starts during its install\nexit 101\n' >"$policy"
    chmod 0755 "$policy"
    trap 'rm -f "$policy"' EXIT
  fi
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
