// The whole hook, as a container runtime starts it, injecting into a
// stand-in container process: the driver bundle lives in this test's own
// tmpfs over /run (never the host's /run/nvidia-bundle).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/errtext.h"
#include "tests/support/container.h"
#include "tests/support/privileged.h"
#include "tests/support/process.h"
#include "tests/support/strace.h"
#include "tests/support/text.h"
#include "tests/support/tree.h"

namespace mervane {
namespace {

using testsupport::Container;
using testsupport::dir;
using testsupport::file;
using testsupport::link;
using testsupport::readOrError;
using testsupport::sortedLines;
using testsupport::tryWrite;

// The driver bundle: two libraries, a link to one of them, a subdirectory
// and the tool; five binds in plan order libA.so, libA.so.1, libB.so, sub,
// nvidia-smi.
void makeBundle() {
  testsupport::makeDriverBundle({file("lib/libA.so.1", "A"), link("lib/libA.so", "libA.so.1"),
                                 file("lib/libB.so", "B"), file("lib/sub/s", "s"),
                                 file("nvidia-smi", "smi", 0755)});
}

TEST(HookInjection, InjectsTheWholeBundle) {
  MERVANE_REQUIRE_PRIVILEGED();
  makeBundle();
  testsupport::TempDir t;
  Container ctr(t.path());
  const auto mountsBefore = ctr.mountPoints();

  auto res = testsupport::runHook(ctr.state("c1"));

  ASSERT_TRUE(res.exited) << res.err;
  EXPECT_EQ(res.exitStatus, 0);
  EXPECT_EQ(res.out, "");
  EXPECT_EQ(res.err, "mervane: injected 5 files into container c1 (pid " +
                         std::to_string(ctr.pid()) + ", rootfs " + ctr.rootfs() + ")\n");
  const std::string r = ctr.rootfs();
  EXPECT_EQ(sortedLines(ctr.addedMounts(mountsBefore)),
            sortedLines({r + "/usr/lib/libA.so", r + "/usr/lib/libA.so.1", r + "/usr/lib/libB.so",
                         r + "/usr/lib/sub", r + "/usr/local/bin/nvidia-smi"}));
  const struct {
    const char* path;
    const char* want;
  } probes[] = {{"/usr/lib/libA.so", "A"},
                {"/usr/lib/libA.so.1", "A"},
                {"/usr/lib/libB.so", "B"},
                {"/usr/lib/sub/s", "s"},
                {"/usr/local/bin/nvidia-smi", "smi"}};
  for (const auto& p : probes) {
    EXPECT_EQ(readOrError(ctr.view(p.path)), p.want) << p.path;
    EXPECT_EQ(tryWrite(ctr.view(p.path)), "read-only file system") << p.path;
  }
  // In the container the link is a file of its own, not a link.
  struct stat st;
  ASSERT_EQ(lstat(ctr.view("/usr/lib/libA.so").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(tryWrite(std::string(testsupport::kDriverBundle) + "/lib/libB.so"), "ok")
      << "host copy";
}

TEST(HookInjection, ThirdBindFailingLeavesTheFirstTwoAttached) {
  MERVANE_REQUIRE_PRIVILEGED();
  makeBundle();
  testsupport::TempDir t;
  // A directory where the third bind needs a file.
  Container ctr(t.path(), {dir("usr/lib/libB.so")});
  const auto mountsBefore = ctr.mountPoints();

  auto res = testsupport::runHook(ctr.state("c1"));

  ASSERT_TRUE(res.exited) << res.err;
  EXPECT_EQ(res.exitStatus, 1);
  EXPECT_EQ(res.out, "");
  const std::string r = ctr.rootfs();
  EXPECT_EQ(res.err,
            "mervane: inject /run/nvidia-bundle/lib/libB.so -> /usr/lib/libB.so: "
            "create target file \"" +
                r + "/usr/lib/libB.so\": open " + r + "/usr/lib/libB.so: is a directory\n");
  EXPECT_EQ(sortedLines(ctr.addedMounts(mountsBefore)),
            sortedLines({r + "/usr/lib/libA.so", r + "/usr/lib/libA.so.1"}));
  EXPECT_EQ(readOrError(ctr.view("/usr/lib/libA.so.1")), "A");
  EXPECT_FALSE(std::filesystem::exists(r + "/usr/lib/sub"));
  EXPECT_FALSE(std::filesystem::exists(r + "/usr/local"));
}

// Every descriptor the hook opens carries close-on-exec, as strace sees it.
TEST(HookInjection, EveryDescriptorIsCloseOnExec) {
  MERVANE_REQUIRE_PRIVILEGED();
#ifdef MERVANE_SANITIZED
  GTEST_SKIP() << "the sanitizer runtime opens files of its own and refuses to run under strace";
#endif
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_FAIL() << "strace is not installed";
  makeBundle();
  testsupport::TempDir t;
  Container ctr(t.path());
  const std::string trace = t / "trace";
  auto res = testsupport::runUnderStrace(trace, {MERVANE_HOOK_PATH}, ctr.state("c1"));
  ASSERT_TRUE(res.exited) << res.err;
  EXPECT_EQ(res.exitStatus, 0) << res.err;

  const std::string calls = testsupport::readFile(trace);
  const auto opened = testsupport::openedDescriptors(testsupport::tracedCalls(calls));
  // Per bind: two namespace handles, the copy, the root, ...
  EXPECT_GE(opened.opened, 5 * 5) << calls;
  EXPECT_EQ(opened.withoutCloexec, "") << "descriptors without close-on-exec";
}

}  // namespace
}  // namespace mervane
