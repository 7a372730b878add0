#!/usr/bin/env bash
# Installs the Debian 12 packages that mervane's build, tests and demo need,
# when they are missing. Usage: scripts/deps.sh [build|test|demo|bench|fuzz|package]...
set -euo pipefail

build_pkgs=(g++ cmake ninja-build binutils libboost-json1.81-dev libutf8proc-dev go-md2man)
test_pkgs=(libgtest-dev libgmock-dev util-linux strace runc crun podman uidmap busybox-static jq valgrind
  python3-grpcio python3-protobuf python3-yaml gcc libc6-dev
  man-db containerd docker.io python3 python3-jsonschema tar tzdata
  clang-format git musl-tools shellcheck)
demo_pkgs=(runc busybox-static util-linux jq)
bench_pkgs=(runc crun busybox-static util-linux jq gnuplot-nox)
# libFuzzer targets: clang 16 with its libc++ (std::expected under clang).
fuzz_pkgs=(clang-16 libclang-rt-16-dev libc++-16-dev libc++abi-16-dev)
# The Debian package (scripts/package.sh); its Build-Depends are the build set.
package_pkgs=(build-essential debhelper devscripts fakeroot lintian)

want=("${build_pkgs[@]}")
for set in "$@"; do
  case "$set" in
    build) ;;
    test) want+=("${test_pkgs[@]}") ;;
    demo) want+=("${demo_pkgs[@]}") ;;
    bench) want+=("${bench_pkgs[@]}") ;;
    fuzz) want+=("${fuzz_pkgs[@]}") ;;
    package) want+=("${package_pkgs[@]}") ;;
    *) echo "deps.sh: unknown package set: $set" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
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
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
