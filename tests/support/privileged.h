// Privileged tests: run as root, and only inside a private mount namespace.
//
// A test that mounts or switches namespaces starts with
// MERVANE_REQUIRE_PRIVILEGED(). It skips with the reason when the process is
// not root or could not be moved into a private mount namespace; when the
// environment variable MERVANE_REQUIRE_PRIVILEGED is "1" (CI sets it), such
// a skip is a failure instead, so privileged tests can never silently vanish.
//
// The test main (privileged.cc) moves the whole test process into its own
// mount namespace before any test runs, makes every mount in it private and
// puts a fresh tmpfs over /run, so nothing a test mounts or writes under /run
// reaches the host (in particular the host's /run/nvidia-bundle). The host's
// system log socket /dev/log, if any, is made unreachable there, so the
// lines of the hooks that tests run stay out of the host's log.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace mervane::testsupport {

// Called once by the test main before anything else runs.
void setUpPrivilegedProcess();

// Empty when privileged tests may run here, else why not.
const std::string& privilegedSkipReason();
bool privilegedRequired();

}  // namespace mervane::testsupport

#define MERVANE_REQUIRE_PRIVILEGED()                                                        \
  do {                                                                                      \
    const std::string& reason_ = ::mervane::testsupport::privilegedSkipReason();            \
    if (!reason_.empty()) {                                                                 \
      if (::mervane::testsupport::privilegedRequired()) {                                   \
        FAIL() << "privileged test cannot run (MERVANE_REQUIRE_PRIVILEGED=1): " << reason_; \
      }                                                                                     \
      GTEST_SKIP() << "needs root in a private mount namespace: " << reason_;               \
    }                                                                                       \
  } while (0)
