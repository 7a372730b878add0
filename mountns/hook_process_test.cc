// The whole hook, as a container runtime starts it, injecting into a
// stand-in container process: the driver bundle lives in this test's own
// tmpfs over /run (never the host's /run/nvidia-bundle).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/errtext.h"
#include "mountns/test_container.h"
#include "tests/support/privileged.h"
#include "tests/support/process.h"
#include "tests/support/tree.h"

namespace mervane {
namespace {

using testing::ContainerProcess;
using testing::dir;
using testing::file;
using testing::link;
using testing::sortedLines;

constexpr const char* kBundle = "/run/nvidia-bundle";

// Turns a failed read into text, so a missing file shows up as a mismatch in the caller's
// EXPECT_EQ and the remaining paths are still checked, instead of an exception ending the test.
std::string readOrError(const std::string& path) {
  try {
    return testing::readFile(path);
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

// Opening for writing is enough to learn whether the mount is read-only, so no byte is written.
// Without O_CREAT a missing file comes back as an error text, and without O_TRUNC a successful
// open leaves the contents as they were.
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
  // Both assertions return from this function before remove_all runs, so a /run of another
  // file-system type is not touched.
  struct statfs fs;
  ASSERT_EQ(statfs("/run", &fs), 0);
  ASSERT_EQ(fs.f_type, 0x01021994) << "/run is not this test's own tmpfs";  // TMPFS_MAGIC
  std::filesystem::remove_all(kBundle);
  testing::buildTree(
      kBundle, {file("lib/libA.so.1", "A"), link("lib/libA.so", "libA.so.1"),
                file("lib/libB.so", "B"), file("lib/sub/s", "s"), file("nvidia-smi", "smi", 0755)});
}

// The surroundings of one hook run: an empty rootfs and a container bundle, not to be confused
// with the driver bundle at kBundle. t must stay declared before rootfs, whose initializer uses
// it.
struct Hooked {
  testing::TempDir t;
  std::string rootfs = t / "rootfs";
  // The state leads to the rootfs in two hops: "bundle" names the directory, and root.path in its
  // config.json names rootfs. The paths are pasted into the JSON unescaped, so the temporary path
  // must hold no quote or backslash.
  std::string state(pid_t pid) const {
    return R"({"ociVersion":"1.3.0","id":"c1","status":"creating","pid":)" + std::to_string(pid) +
           R"(,"bundle":")" + t.path() + R"(/bundle"})";
  }
  Hooked() {
    testing::buildTree(t.path(), {dir("rootfs"), dir("bundle")});
    testing::writeFile(t / "bundle/config.json",
                       R"({"ociVersion":"1.3.0","root":{"path":")" + rootfs + R"("}})");
  }
};

// Compares by path alone: a mount point already in before is left out, even if something new was
// mounted over it. A new path is returned as often as mountPoints lists it.
std::vector<std::string> addedMounts(const ContainerProcess& ctr,
                                     const std::vector<std::string>& before) {
  std::vector<std::string> out;
  for (const auto& m : ctr.mountPoints()) {
    if (std::find(before.begin(), before.end(), m) == before.end()) out.push_back(m);
  }
  return out;
}

TEST(Hook, InjectsTheWholeBundle) {
  MERVANE_REQUIRE_PRIVILEGED();
  makeBundle();
  Hooked h;
  ContainerProcess ctr;
  const auto mountsBefore = ctr.mountPoints();

  auto res = testing::runHook(h.state(ctr.pid()));

  ASSERT_TRUE(res.exited) << res.err;
  EXPECT_EQ(res.exitStatus, 0);
  EXPECT_EQ(res.out, "");
  // The count is of binds, not of files in the tree: the link counts as one and the directory sub
  // counts as one, whatever it holds.
  EXPECT_EQ(res.err, "mervane: injected 5 files into container c1 (pid " +
                         std::to_string(ctr.pid()) + ", rootfs " + h.rootfs + ")\n");
  const std::string r = h.rootfs;
  EXPECT_EQ(sortedLines(addedMounts(ctr, mountsBefore)),
            sortedLines({r + "/usr/lib/libA.so", r + "/usr/lib/libA.so.1", r + "/usr/lib/libB.so",
                         r + "/usr/lib/sub", r + "/usr/local/bin/nvidia-smi"}));
  // /usr/lib/sub/s has no mount of its own; it is reached through the bind of sub. Reading "A"
  // through libA.so shows that the link's target was bound there.
  const struct {
    const char* path;
    const char* want;
  } probes[] = {{"/usr/lib/libA.so", "A"},
                {"/usr/lib/libA.so.1", "A"},
                {"/usr/lib/libB.so", "B"},
                {"/usr/lib/sub/s", "s"},
                {"/usr/local/bin/nvidia-smi", "smi"}};
  for (const auto& p : probes) {
    EXPECT_EQ(readOrError(ctr.view(r + p.path)), p.want) << p.path;
    EXPECT_EQ(tryWrite(ctr.view(r + p.path)), "read-only file system") << p.path;
  }
  // In the container the link is a file of its own, not a link.
  struct stat st;
  // lstat matters here: stat would follow a link and report a regular file in both cases.
  ASSERT_EQ(lstat(ctr.view(r + "/usr/lib/libA.so").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // Read-only belongs to the mounts made for the container, so the source file must still open for
  // writing.
  EXPECT_EQ(tryWrite(std::string(kBundle) + "/lib/libB.so"), "ok") << "host copy";
}

TEST(Hook, ThirdBindFailingLeavesTheFirstTwoAttached) {
  MERVANE_REQUIRE_PRIVILEGED();
  makeBundle();
  Hooked h;
  // A directory where the third bind needs a file.
  testing::buildTree(h.rootfs, {dir("usr/lib/libB.so")});
  ContainerProcess ctr;
  const auto mountsBefore = ctr.mountPoints();

  auto res = testing::runHook(h.state(ctr.pid()));

  ASSERT_TRUE(res.exited) << res.err;
  EXPECT_EQ(res.exitStatus, 1);
  EXPECT_EQ(res.out, "");
  const std::string r = h.rootfs;
  EXPECT_EQ(res.err,
            "mervane: inject /run/nvidia-bundle/lib/libB.so -> /usr/lib/libB.so: "
            "create target file \"" +
                r + "/usr/lib/libB.so\": open " + r + "/usr/lib/libB.so: is a directory\n");
  EXPECT_EQ(sortedLines(addedMounts(ctr, mountsBefore)),
            sortedLines({r + "/usr/lib/libA.so", r + "/usr/lib/libA.so.1"}));
  EXPECT_EQ(readOrError(ctr.view(r + "/usr/lib/libA.so.1")), "A");
  // The fourth and fifth targets were not even created, so the hook stopped at the failing bind.
  EXPECT_FALSE(std::filesystem::exists(r + "/usr/lib/sub"));
  EXPECT_FALSE(std::filesystem::exists(r + "/usr/local"));
}

// Every descriptor the hook opens carries close-on-exec, as strace sees it.
TEST(Hook, EveryDescriptorIsCloseOnExec) {
  MERVANE_REQUIRE_PRIVILEGED();
#ifdef MERVANE_SANITIZED
  GTEST_SKIP() << "the sanitizer runtime opens files of its own and refuses to run under strace";
#endif
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_FAIL() << "strace is not installed";
  makeBundle();
  Hooked h;
  ContainerProcess ctr;
  const std::string trace = h.t / "trace";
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
  auto res = testing::runProcess("/usr/bin/strace", h.state(ctr.pid()), opts);
  ASSERT_TRUE(res.exited) << res.err;
  EXPECT_EQ(res.exitStatus, 0) << res.err;

  std::string calls = testing::readFile(trace);
  int opened = 0;
  std::vector<std::string> bad;
  for (size_t pos = 0, end; pos < calls.size(); pos = end + 1) {
    end = calls.find('\n', pos);
    if (end == std::string::npos) end = calls.size();
    std::string line = calls.substr(pos, end - pos);
    // The last " = " on a line precedes the result, since an argument may contain the same text.
    // In "... = 3" the character at eq + 3 is 3 and the call counts; in "... = -1 ENOENT" it is a
    // minus sign and the failed call is passed over.
    size_t eq = line.rfind(" = ");
    if (eq == std::string::npos || line.compare(eq + 3, 1, "-") == 0) continue;
    ++opened;
    // The bare word matches O_CLOEXEC, SOCK_CLOEXEC and OPEN_TREE_CLOEXEC alike. dup and dup2 have
    // no such flag, so a successful one is reported.
    if (line.find("CLOEXEC") == std::string::npos) bad.push_back(line);
  }
  // The lower bound of 25 keeps an empty or unreadable trace from passing, as it would have no bad
  // lines either.
  EXPECT_GE(opened, 5 * 5) << calls;  // per bind: two namespace handles, the copy, the root, ...
  EXPECT_EQ(sortedLines(bad), "") << "descriptors without close-on-exec";
}

}  // namespace
}  // namespace mervane
