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
#include "tests/support/emulation.h"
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

// A relative bundle whose config.json names a relative root filesystem, the
// hook started in the directory that holds the bundle: the root filesystem
// is found beside config.json, not beneath the root of the container's mount
// namespace (where the hook's working directory lies once it has entered
// that namespace). The working directory is on this test's tmpfs over /run,
// and so is the place the relative path would reach from the namespace's
// root: a run that went astray would write there, and nowhere on the host.
TEST(HookInjection, RelativeBundleAndRootfsFromTheWorkingDirectory) {
  MERVANE_REQUIRE_PRIVILEGED();
  MERVANE_REQUIRE_MOUNT_API();
  makeBundle();
  // The working directory /run/rel, the bundle run/rel/b in it: config.json
  // at /run/rel/run/rel/b/config.json, the root filesystem beside it. Seen
  // from "/", run/rel/b/rootfs is /run/rel/b/rootfs: the wrong place, made
  // to exist so that a run going there would succeed and show.
  const std::string cwd = "/run/rel";
  const std::string bundle = cwd + "/run/rel/b";
  testsupport::buildTree("/run", {dir("rel/run/rel/b/rootfs"), dir("rel/b/rootfs"),
                                  file("rel/run/rel/b/config.json",
                                       R"({"ociVersion":"1.3.0","root":{"path":"rootfs"}})")});
  Container ctr;
  const auto mountsBefore = ctr.mountPoints();
  testsupport::ProcessOptions o;
  o.cwd = cwd;
  auto res = testsupport::runHook(testsupport::stateJson("c1", ctr.pid(), "run/rel/b"), o);

  ASSERT_TRUE(res.exited) << res.err;
  EXPECT_EQ(res.err, "mervane: injected 5 files into container c1 (pid " +
                         std::to_string(ctr.pid()) + ", rootfs run/rel/b/rootfs)\n");
  EXPECT_EQ(res.exitStatus, 0);
  const std::string r = bundle + "/rootfs";
  EXPECT_EQ(sortedLines(ctr.addedMounts(mountsBefore)),
            sortedLines({r + "/usr/lib/libA.so", r + "/usr/lib/libA.so.1", r + "/usr/lib/libB.so",
                         r + "/usr/lib/sub", r + "/usr/local/bin/nvidia-smi"}));
  EXPECT_EQ(readOrError(ctr.view(r + "/usr/lib/libB.so")), "B");
  std::vector<std::string> astray;
  for (const auto& e : std::filesystem::directory_iterator(cwd + "/b/rootfs")) {
    astray.push_back(e.path());
  }
  EXPECT_EQ(astray, std::vector<std::string>{}) << "written beneath the namespace's root";
}

TEST(HookInjection, InjectsTheWholeBundle) {
  MERVANE_REQUIRE_PRIVILEGED();
  MERVANE_REQUIRE_MOUNT_API();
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
  MERVANE_REQUIRE_MOUNT_API();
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
  MERVANE_SKIP_UNDER_EMULATION(
      "strace would trace the emulator's own calls and descriptors, not the hook's alone");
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
