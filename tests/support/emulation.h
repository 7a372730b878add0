// Tests of a cross build run under a user-mode emulator (qemu-user; see
// docs/arm64.md): CTest starts every test program through it
// (CMAKE_CROSSCOMPILING_EMULATOR), and the build's own programs that a test
// starts (the hook, mountns_probe) must go through it too, since the kernel
// runs the build machine's executables only. The build machine's programs a
// test starts (sh, readelf, strace) run as they are.
//
// What an emulator cannot show is skipped there, with the reason, and only
// there: the probes below ask the emulator itself, not the release.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mervane::testsupport {

// The emulator the tests run under, "" when they run natively.
const char* emulator();

// The command that starts program: under an emulator, when program is an
// executable of the architecture the tests were built for, the emulator
// followed by program; else program alone.
std::vector<std::string> commandFor(const std::string& program);

// "" when the system calls of the hook's bind path (open_tree,
// mount_setattr, move_mount, openat2) are there for the test process; else
// which are not, e.g. "open_tree: function not implemented" under an
// emulator that lacks them (qemu-user 7.2, Debian 12).
const std::string& mountApiMissing();

// "" when a process may install a seccomp filter; else why not (qemu-user
// refuses PR_SET_SECCOMP with EINVAL: the filter would judge the emulator's
// own calls).
const std::string& seccompFilterMissing();

}  // namespace mervane::testsupport

// Skips, even where privileged tests must run, a test whose system calls
// the kernel or the emulator lacks: the feature is missing, not the
// privilege.
#define MERVANE_REQUIRE_MOUNT_API()                                                         \
  do {                                                                                      \
    const std::string& missing_ = ::mervane::testsupport::mountApiMissing();                \
    if (!missing_.empty()) GTEST_SKIP() << "the new mount calls are missing: " << missing_; \
  } while (0)

#define MERVANE_REQUIRE_SECCOMP_FILTER()                                           \
  do {                                                                             \
    const std::string& missing_ = ::mervane::testsupport::seccompFilterMissing();  \
    if (!missing_.empty()) GTEST_SKIP() << "no seccomp filter here: " << missing_; \
  } while (0)

// Skips a test that cannot run under an emulator, with why; natively it
// runs.
#define MERVANE_SKIP_UNDER_EMULATION(why)                                                     \
  do {                                                                                        \
    if (*::mervane::testsupport::emulator() != '\0') {                                        \
      GTEST_SKIP() << "not under the emulator " << ::mervane::testsupport::emulator() << ": " \
                   << why;                                                                    \
    }                                                                                         \
  } while (0)
