// The main of every test executable: privileged set-up first, then gtest.
#include <gtest/gtest.h>

#include "tests/support/privileged.h"
#include "tests/support/required.h"

int main(int argc, char** argv) {
  // Before gtest starts any thread: unshare(CLONE_NEWNS) needs a process
  // whose file-system attributes are not shared with another thread.
  mervane::testsupport::setUpPrivilegedProcess();
  ::testing::InitGoogleTest(&argc, argv);
  mervane::testsupport::enforceRequiredTests(argv[0]);
  int status = RUN_ALL_TESTS();
  return status != 0 ? status : mervane::testsupport::requiredTestsExitStatus();
}
