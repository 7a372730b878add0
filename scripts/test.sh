#!/usr/bin/env bash
# Builds mervane and runs its tests, in stages, cheapest and quickest first,
# so that a fault shows as early as it can. Run as root on Debian 12, 13 or
# the testing release (forky): the privileged tests move into their own
# private mount namespace and fail (instead of skipping) when they cannot
# run, because MERVANE_REQUIRE_PRIVILEGED=1.
#
# Usage: scripts/test.sh             every stage this release runs (CI runs
#                                    this on each release: .ci/run)
#        scripts/test.sh STAGE...    those stages, in the order given, on
#                                    any release (e.g. scripts/test.sh unit e2e)
#        scripts/test.sh --list      the stages, where each runs and why
#
# A stage that tests a build compiles it first where it is not up to date,
# and the package tiers build the package where dist/ has none, so any stage
# can run alone. At the end, whether it passed or not, it prints each stage's
# time.
#
# Each stage runs where it proves something. What reads only the sources,
# and what gives the same answer on any release (a reproducible build, the
# fuzzers' targets and corpus), runs on one release; what depends on a
# release's compiler, libraries, kernel interfaces or runtimes runs on each.
# Debian 12 and 13 between them run the whole suite but the fuzzers. forky,
# the release with the current runtime generation (containerd 2, Docker 28,
# runc 1.3), runs what proves the hook with those: its build, unit tier,
# demo, e2e tier and package, and the installer image of its packages; and
# the fuzzers, outside the time that CI's Debian 12 and 13 share.
set -euo pipefail
cd "$(dirname "$0")/.."

# The stages, in the order a whole run takes them, each with the releases
# whose whole run holds it and the reason. Releases by codename: bookworm
# (Debian 12, CI's own machine), trixie (Debian 13, a fresh machine), forky
# (Debian testing, a fresh machine).
stage_table=(
  # deps: each machine installs what its own stages need (scripts/deps.sh).
  "deps               bookworm trixie forky"
  # format: reads the sources only, and one formatter version must judge
  # them: clang-format 14, Debian 12's (CONTRIBUTING.md, "Format").
  "format             bookworm"
  # lint: shellcheck reads the scripts only.
  "lint               bookworm"
  # build: each release's compiler (g++ 12, 14, 16) with -Werror, and its
  # Boost.JSON, toml++, libseccomp and C library linked in.
  "build              bookworm trixie forky"
  # unit: the code against each release's libraries (Boost.JSON 1.81, 1.83
  # and 1.92, toml++ 3.3 and 3.4 parse differently in places).
  "unit               bookworm trixie forky"
  # demo: scripts/demo.sh, the README's first command, with forky's runc
  # 1.3 (e2e_runc runs the same route on 12 and 13).
  "demo               forky"
  # docs: reads the documents and renders the manual pages; go-md2man and
  # man give the same verdict on either release.
  "docs               bookworm"
  # process: the static executable each release's C library makes, run as
  # a runtime runs it.
  "process            bookworm trixie"
  # e2e: each release's runtimes and daemons (Debian 13's containerd 1.7
  # and Docker 26 have the CDI routes, Debian 12's do not; forky's
  # containerd 2 and Docker 28 are the current generation).
  "e2e                bookworm trixie forky"
  # asan: the sanitizers judge the project's code, not the release; they run
  # on Debian 12, where the machine has no packages to install first and
  # the arm64 tiers do not run.
  "asan-build         bookworm"
  "asan               bookworm"
  # fuzz: the same targets on the same corpus find the same faults on any
  # release; one run, twice as long as each release's was, with forky's
  # clang 21 (Debian 12 would first install clang 16 for it), on the
  # machine outside the 40 minutes that Debian 12 and 13 share.
  "fuzz               forky"
  # arm64: the emulated tiers run where the emulator has the new mount
  # calls: Debian 13's qemu-user 10.0 (Debian 12's 7.2 lacks them, and most
  # of the tiers would skip).
  "arm64-build        trixie"
  "arm64              trixie"
  # package: each release's package, as an operator installs it.
  "package-build      bookworm trixie forky"
  "package            bookworm trixie forky"
  # repository: the release's repository made of the packages each machine
  # built (scripts/release.sh --packages), installed from, refused when
  # tampered with, upgraded from the previous version: each release's apt,
  # gpgv and dpkg (a minute on each). The whole release, every release's
  # package built in a clean root of its own (two to three minutes here,
  # fetching three releases' build roots from the mirror), is not in CI's
  # runs: the fresh machines would fetch the same roots again.
  "repository         bookworm trixie forky"
  # package-arm64: each release's arm64 package is built and judged by
  # lintian; on forky too, since the installer image is made of both
  # architectures' packages there (its stage follows).
  "package-arm64      bookworm trixie forky"
  # image: the installer image (scripts/image.sh) of both packages, and the
  # tests that take it (ctest -L image: the image itself, and the
  # DaemonSets run through the CRI): with each release's containerd (1.6,
  # 1.7, 2) and podman (4, 5). After package-arm64, which leaves the arm64
  # package in dist/.
  "image              bookworm trixie forky"
  # reproducible: proven once per architecture, on a different release
  # each: amd64 on Debian 12, arm64 on Debian 13.
  "reproducible       bookworm"
  "reproducible-arm64 trixie"
)

# The tests a release's run requires to have run and passed, as
# STAGE:CTEST-NAME words: in that stage a skip of the test fails it
# (MERVANE_REQUIRED_TESTS, tests/support/required.h), and so does its
# absence from the build. They are the routes whose runtime has the feature
# there, and the emulated injection where the emulator has its calls.
required_tests() {
  case $1 in
    trixie)
      # containerd 1.7 and Docker 26 have CDI; qemu-user 10.0 has the new
      # mount calls (the native test of that name runs on every release).
      echo e2e:e2e_containerd_cdi e2e:e2e_docker_cdi
      # mervane-node on the stand-in k3s and RKE2 nodes, containerd 1.7:
      # their templates.
      echo e2e:e2e_node_distro
      echo arm64:process_test.HookInjection.InjectsTheWholeBundle
      # The installer's DaemonSets on containerd 1.7, on Debian's unit and on
      # the stand-in k3s and RKE2 nodes (their templates).
      echo image:e2e_installer image:e2e_installer_distro
      ;;
    forky)
      # containerd 2's CRI plugin (configuration version 3) with the
      # handler and with CDI; Docker 28's CDI, on by default; mervane-node
      # setting up containerd 2, from the source and from the package.
      echo e2e:e2e_cri e2e:e2e_containerd_cdi e2e:e2e_docker_cdi e2e:e2e_node_containerd
      # mervane-node on the stand-in k3s and RKE2 nodes, containerd 2: the
      # drop-in directory and the templates.
      echo e2e:e2e_node_distro
      echo package:e2e_package_node
      # The installer's DaemonSets on containerd 2, on Debian's unit and on
      # the stand-in k3s (its drop-in) and RKE2 (its template) nodes.
      echo image:e2e_installer image:e2e_installer_distro
      ;;
  esac
}

release=$(. /etc/os-release && echo "${VERSION_CODENAME:-unknown}")

stage_releases() {
  local row
  for row in "${stage_table[@]}"; do
    read -ra words <<<"$row"
    if [[ ${words[0]} == "$1" ]]; then
      echo "${words[@]:1}"
      return 0
    fi
  done
  return 1
}

if [[ ${1:-} == --list ]]; then
  # The table with its reasons, as written above.
  sed -n '/^stage_table=($/,/^)$/p' "$0" | sed '1d;$d;s/^  //;s/^"\(.*\)"$/\1/'
  exit 0
fi

stages=()
if (($#)); then
  for name in "$@"; do
    if ! stage_releases "$name" >/dev/null; then
      echo "test.sh: unknown stage: $name (scripts/test.sh --list names them)" >&2
      exit 2
    fi
    stages+=("$name")
  done
else
  for row in "${stage_table[@]}"; do
    read -ra words <<<"$row"
    for r in "${words[@]:1}"; do
      [[ $r == "$release" ]] && stages+=("${words[0]}")
    done
  done
  if ((${#stages[@]} == 0)); then
    echo "test.sh: no stage runs on this release ($release); name the stages to run" >&2
    exit 2
  fi
fi

export MERVANE_REQUIRE_PRIVILEGED=1
# Side-by-side runs: two cores make the unit tier's processes share them;
# the e2e tests spend most of their time waiting on their daemons.
jobs=$(nproc)
e2e_jobs=$((jobs + 1))

stage_names=()
stage_times=()
started=$SECONDS
current=
report() {
  local status=$? i
  if [[ -n $current ]]; then
    stage_names+=("$current (failed)")
    stage_times+=($((SECONDS - stage_start)))
  fi
  echo "== test.sh: stage times ($release)"
  for i in "${!stage_names[@]}"; do
    printf '  %-22s %5d s\n' "${stage_names[$i]}" "${stage_times[$i]}"
  done
  printf '  %-22s %5d s\n' total $((SECONDS - started))
  if ((status == 0)); then echo "test.sh: every stage passed"; else echo "test.sh: FAILED (exit $status)"; fi
}
trap report EXIT

# run_stage NAME: runs the stage NAME, with the tests this release requires
# of it, and records its time.
run_stage() {
  local word
  current=$1
  stage_start=$SECONDS
  echo "== test.sh: $current"
  MERVANE_REQUIRED_TESTS=
  for word in $(required_tests "$release"); do
    [[ ${word%%:*} == "$current" ]] && MERVANE_REQUIRED_TESTS+=" ${word#*:}"
  done
  export MERVANE_REQUIRED_TESTS=${MERVANE_REQUIRED_TESTS# }
  [[ -z $MERVANE_REQUIRED_TESTS ]] || echo "test.sh: required to run and pass here: $MERVANE_REQUIRED_TESTS"
  "stage_${current//-/_}"
  stage_names+=("$current")
  stage_times+=($((SECONDS - stage_start)))
  current=
}

# compile DIR CMAKE-OPTION...: configures (once) and compiles one
# configuration; a build that is up to date costs a second.
compile() {
  if [[ ! -f $1/build.ninja ]]; then
    cmake -S . -B "$1" -G Ninja -DMERVANE_WERROR=ON "${@:2}"
  fi
  cmake --build "$1"
}
main_build() { compile build; }
asan_build() { compile build-asan -DMERVANE_SANITIZE=ON; }
arm64_build() { compile build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake; }

# tier DIR LABEL-REGEX [CTEST-OPTION...]: the tests whose label matches. A
# test the stage requires fails when it skips, and the tier fails at once
# when such a test is not in the build at all (renamed or gone). Then each
# skip's reason, which ctest's own output leaves out.
tier() {
  local name status=0
  for name in $MERVANE_REQUIRED_TESTS; do
    if ! ctest --test-dir "$1" --show-only=json-v1 | jq -e --arg n "$name" 'any(.tests[]; .name == $n)' >/dev/null; then
      echo "test.sh: the required test $name is not among the tests of $1" >&2
      return 1
    fi
  done
  ctest --test-dir "$1" --output-on-failure --no-tests=error -L "$2" "${@:3}" || status=$?
  skip_reasons "$1"
  return "$status"
}

# skip_reasons DIR: the reason of each test that skipped in the last ctest
# run of DIR, from its log: a shell test's "SKIP: " line, the line after
# GoogleTest's "Skipped".
skip_reasons() {
  local log=$1/Testing/Temporary/LastTest.log
  [[ -f $log ]] || return 0
  awk '/^[0-9]+\/[0-9]+ Test: / { name = $3 }
       gtest { print "test.sh: skipped: " name ": " $0; gtest = 0; next }
       /: Skipped$/ { gtest = 1 }
       /^SKIP: / { print "test.sh: skipped: " name ": " substr($0, 7) }' "$log"
}

# The package of this machine's architecture, or of ARCH, in dist/: built
# by package-build (package-arm64), or here where dist/ has none.
deb_of() {
  local arch=${1:-$(dpkg --print-architecture)} version debs
  version=$(sed -n 's/^project(mervane VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)
  shopt -s nullglob
  debs=(dist/mervane_"$version"*_"$arch".deb)
  shopt -u nullglob
  if ((${#debs[@]} == 0)); then
    if [[ $arch == "$(dpkg --print-architecture)" ]]; then
      bash scripts/package.sh >&2
    else
      bash scripts/package.sh --arch "$arch" >&2
    fi
    deb_of "$arch"
    return
  fi
  echo "${debs[0]}"
}

# The package sets that the chosen stages need.
stage_deps() {
  local sets=(build) s
  for s in "${stages[@]}"; do
    case $s in
      build | format | lint | unit | docs | process | e2e | asan*) sets+=(test) ;;
      demo) sets+=(demo) ;;
      fuzz) sets+=(fuzz) ;;
      arm64*) sets+=(test arm64) ;;
      package | package-build | reproducible) sets+=(test package) ;;
      package-arm64 | reproducible-arm64) sets+=(package arm64) ;;
      image) sets+=(test package image) ;;
      repository) sets+=(test package repository) ;;
    esac
  done
  # shellcheck disable=SC2046  # one word per set, each set once
  scripts/deps.sh $(printf '%s\n' "${sets[@]}" | sort -u)
}

stage_format() {
  # The pinned formatter: clang-format 14, as clang-format-14 or as the
  # release's clang-format.
  local cf=clang-format-14
  command -v "$cf" >/dev/null || cf=clang-format
  if ! "$cf" --version | grep -q 'version 14\.'; then
    echo "test.sh: the format stage needs clang-format 14 (Debian 12's); this machine has: $("$cf" --version)" >&2
    return 1
  fi
  if ! git ls-files -z '*.cc' '*.h' '*.c' | xargs -0 -r "$cf" --dry-run -Werror; then
    echo "test.sh: C++ files differ from .clang-format; fix them with:" >&2
    echo "  git ls-files -z '*.cc' '*.h' '*.c' | xargs -0 $cf -i" >&2
    return 1
  fi
}
stage_lint() { bash scripts/shellcheck.sh; }
stage_build() { main_build; }
stage_unit() { main_build && tier build '^unit$' -j "$jobs"; }
# The demo builds the hook alone (build-demo/) and runs it under runc.
stage_demo() { bash scripts/demo.sh; }
stage_docs() { main_build && tier build '^docs$'; }
stage_process() { main_build && tier build '^(privileged|process)$'; }
stage_e2e() { main_build && tier build '^e2e$' -j "$e2e_jobs"; }
# The same sources with ASan and UBSan (the hook linked dynamically there):
# the code's own tests, the hook as a process, and the two e2e tests that
# reach hook code no process test reaches (label asan: a container with a
# user namespace of its own, and the hook inside rootless podman's).
# valgrind_test runs in the main build only: valgrind and ASan don't mix.
stage_asan_build() { asan_build; }
# The kill and fault sweep takes every 24th call there, not every 8th: the
# main build's process tier has judged the outcomes; here it is for the
# memory errors of the failure paths.
stage_asan() { asan_build && MERVANE_SWEEP=24 tier build-asan '^(unit|privileged|process|asan)$'; }
# Each fuzz target for MERVANE_FUZZ_SECONDS (90), two at a time.
stage_fuzz() { bash fuzz/run.sh "${MERVANE_FUZZ_SECONDS:-90}" build-fuzz "$jobs"; }
# The same sources for arm64, with Debian's cross toolchain; every test
# program, and every hook a test starts, runs under qemu-user.
stage_arm64_build() { arm64_build; }
stage_arm64() {
  arm64_build
  tier build-arm64 '^unit$' -j "$jobs"
  tier build-arm64 '^(privileged|process)$'
}
# The package is built from the tested tree, and then tested as an operator
# installs it (the package tier takes the .deb from dist/).
stage_package_build() { bash scripts/package.sh; }
stage_package() { main_build && deb_of >/dev/null && tier build '^package$' -j "$jobs"; }
# The release of dist/'s packages, its repository installed from and upgraded
# (ctest -L repository).
stage_repository() { main_build && deb_of >/dev/null && tier build '^repository$'; }
# The arm64 package, cross-built, and judged by lintian.
stage_package_arm64() { bash scripts/package.sh --arch arm64; }
# The installer image, made of the two packages of dist/ (built here where
# dist/ lacks one), then the tests that take it: its own (e2e_image) and
# those that run the installer from it.
stage_image() { main_build && bash scripts/image.sh && tier build '^image$'; }
# Each package built again under other conditions (build path, time, umask,
# locale, time zone) and compared bit for bit with the one of dist/.
stage_reproducible() { main_build && deb_of >/dev/null && tier build '^reproducible$'; }
stage_reproducible_arm64() { bash tests/e2e/reproducible_test.sh "$(deb_of arm64)"; }

for s in "${stages[@]}"; do
  run_stage "$s"
done
