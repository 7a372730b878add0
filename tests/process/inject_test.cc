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
#include "tests/support/text.h"
#include "tests/support/tree.h"

namespace mervane {
namespace {

using testing::Container;
using testing::dir;
using testing::file;
using testing::link;
using testing::sortedLines;

std::string readOrError(const std::string& path) {
  try {
    return testing::readFile(path);
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

std::string tryWrite(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errnoText(errno);
  close(fd);
  return "ok";
}

// The driver bundle: two libraries, a link to one of them, a subdirectory
// and the tool; five binds in plan order libA.so, libA.so.1, libB.so, sub,
// nvidia-smi.
void makeBundle() {
  testing::makeDriverBundle({file("lib/libA.so.1", "A"), link("lib/libA.so", "libA.so.1"),
                             file("lib/libB.so", "B"), file("lib/sub/s", "s"),
                             file("nvidia-smi", "smi", 0755)});
}

std::vector<std::string> addedMounts(const Container& ctr, const std::vector<std::string>& before) {
  std::vector<std::string> out;
  for (const auto& m : ctr.mountPoints()) {
    if (std::find(before.begin(), before.end(), m) == before.end()) out.push_back(m);
  }
  return out;
}

TEST(HookInjection, InjectsTheWholeBundle) {
  MERVANE_REQUIRE_PRIVILEGED();
  makeBundle();
  testing::TempDir t;
  Container ctr(t.path());
  const auto mountsBefore = ctr.mountPoints();

  auto res = testing::runHook(ctr.state("c1"));

  ASSERT_TRUE(res.exited) << res.err;
  EXPECT_EQ(res.exitStatus, 0);
  EXPECT_EQ(res.out, "");
  EXPECT_EQ(res.err, "mervane: injected 5 files into container c1 (pid " +
                         std::to_string(ctr.pid()) + ", rootfs " + ctr.rootfs() + ")\n");
  const std::string r = ctr.rootfs();
  EXPECT_EQ(sortedLines(addedMounts(ctr, mountsBefore)),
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
  EXPECT_EQ(tryWrite(std::string(testing::kDriverBundle) + "/lib/libB.so"), "ok") << "host copy";
}

TEST(HookInjection, ThirdBindFailingLeavesTheFirstTwoAttached) {
  MERVANE_REQUIRE_PRIVILEGED();
  makeBundle();
  testing::TempDir t;
  // A directory where the third bind needs a file.
  Container ctr(t.path(), {dir("usr/lib/libB.so")});
  const auto mountsBefore = ctr.mountPoints();

  auto res = testing::runHook(ctr.state("c1"));

  ASSERT_TRUE(res.exited) << res.err;
  EXPECT_EQ(res.exitStatus, 1);
  EXPECT_EQ(res.out, "");
  const std::string r = ctr.rootfs();
  EXPECT_EQ(res.err,
            "mervane: inject /run/nvidia-bundle/lib/libB.so -> /usr/lib/libB.so: "
            "create target file \"" +
                r + "/usr/lib/libB.so\": open " + r + "/usr/lib/libB.so: is a directory\n");
  EXPECT_EQ(sortedLines(addedMounts(ctr, mountsBefore)),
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
  testing::TempDir t;
  Container ctr(t.path());
  const std::string trace = t / "trace";
  testing::ProcessOptions opts;
  opts.args = {"-f",
               "-qq",
               "-o",
               trace,
               "-e",
               "trace=open,openat,openat2,open_tree,fsopen,fsmount,fspick,dup,dup2,dup3,"
               "socket,socketpair,pipe,pipe2,memfd_create,eventfd2,inotify_init1,pidfd_open,"
               "accept4",
               MERVANE_HOOK_PATH};
  auto res = testing::runProcess("/usr/bin/strace", ctr.state("c1"), opts);
  ASSERT_TRUE(res.exited) << res.err;
  EXPECT_EQ(res.exitStatus, 0) << res.err;

  std::string calls = testing::readFile(trace);
  int opened = 0;
  std::vector<std::string> bad;
  for (size_t pos = 0, end; pos < calls.size(); pos = end + 1) {
    end = calls.find('\n', pos);
    if (end == std::string::npos) end = calls.size();
    std::string line = calls.substr(pos, end - pos);
    size_t eq = line.rfind(" = ");
    if (eq == std::string::npos || line.compare(eq + 3, 1, "-") == 0) continue;
    ++opened;
    if (line.find("CLOEXEC") == std::string::npos) bad.push_back(line);
  }
  EXPECT_GE(opened, 5 * 5) << calls;  // per bind: two namespace handles, the copy, the root, ...
  EXPECT_EQ(sortedLines(bad), "") << "descriptors without close-on-exec";
}

}  // namespace
}  // namespace mervane
