/*
 * Runs real programs, env and sh, through runProgram and checks their output, the errors and the
 * time taken. Variables set in the test process are unset, and changed settings put back, before
 * the first assertion, so a failure does not leak into the next test.
 */
#include "node/system/exec.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

namespace mervane::node {
namespace {

TEST(RunProgram, GivesHostProgramsACleanEnvironment) {
  ::setenv("MERVANE_TEST_SECRET", "the caller's", 1);
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  auto out = runProgram({"env"});
  ::unsetenv("MERVANE_TEST_SECRET");
  ::unsetenv("LC_ALL");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->status, 0);
  // The whole output is compared, so a single extra inherited variable fails the test.
  EXPECT_EQ(out->out, std::string("PATH=") + kHostPath + "\nLC_ALL=C\n");
}

TEST(RunProgram, PassesOnlyWhatATestAsksFor) {
  ::setenv("STANDIN_X", "1", 1);
  ::setenv("OTHER_X", "2", 1);
  // The missing directory in front shows that the search goes on past it and that the child gets
  // the path as set.
  setProgramEnvironment({"/nonexistent:" + std::string(kHostPath), {"STANDIN_"}});
  auto out = runProgram({"env"});
  setProgramEnvironment({});
  ::unsetenv("STANDIN_X");
  ::unsetenv("OTHER_X");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->out, "PATH=/nonexistent:" + std::string(kHostPath) + "\nLC_ALL=C\nSTANDIN_X=1\n");
}

TEST(RunProgram, EveryWaitHasALimit) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
  } cases[] = {
      {"output open", {"sh", "-c", "sleep 30"}},
      // The last wait: the pipes are closed, the program runs on.
      {"output closed", {"sh", "-c", "exec >/dev/null 2>&1; sleep 30"}},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto out = runProgram(c.argv, 1);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().message(), "sh did not finish within 1 s, and was killed") << c.name;
    // Ten seconds leaves room for a slow machine, yet is well below the 30 s sleep.
    EXPECT_LT(took, std::chrono::seconds(10)) << c.name;
  }
}

TEST(RunProgram, AProgramNotOnTheHostPathIsNotInstalled) {
  auto out = runProgram({"mervane-no-such-program"});
  ASSERT_FALSE(out);
  // The errno must survive the wrapping in "run ...".
  EXPECT_EQ(out.error().rootErrno(), ENOENT);
  EXPECT_FALSE(haveProgram("mervane-no-such-program"));
  EXPECT_TRUE(haveProgram("sh"));
}

}  // namespace
}  // namespace mervane::node
