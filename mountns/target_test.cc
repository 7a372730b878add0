#include "mountns/target.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/emulation.h"
#include "tests/support/listener.h"
#include "tests/support/privileged.h"
#include "tests/support/process.h"
#include "tests/support/text.h"
#include "tests/support/tree.h"

namespace mervane {
namespace {

using testsupport::dir;
using testsupport::Entry;
using testsupport::file;
using testsupport::Kind;
using testsupport::link;
using testsupport::sortedLines;
using testsupport::special;

// The confinement root sits three levels down in the test's directory, so a
// "../../.." that escaped it would still land in the listed tree.
constexpr const char* kRootfs = "a/b/rootfs";
// The name used where a hostile link points outside: if confinement failed,
// a file of this name would appear in one of kOutside on the host.
constexpr const char* kCanary = "libmervane-canary.so";
const char* const kOutside[] = {"/", "/etc", "/usr/lib64", "/usr/lib"};

// "{rootfs}" in fixture paths and listings stands for the root filesystem
// relative to the test directory; "{R}" in messages for its whole path.
std::vector<Entry> underRoot(std::vector<Entry> entries) {
  for (Entry& e : entries) e.path = testsupport::expand(e.path, {{"rootfs", kRootfs}});
  return entries;
}

std::vector<std::string> minus(std::vector<std::string> a, const std::vector<std::string>& b) {
  std::vector<std::string> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

struct Row {
  const char* name;
  std::vector<Entry> tree;  // besides the directory "canary" (and the rootfs, unless noRootfs)
  const char* dst;
  bool isDir;
  std::string want;                // the error message, {R} the rootfs path; "" for success
  std::vector<std::string> added;  // listing lines that appear
  bool noRootfs = false;
  const char* readOnly = nullptr;  // bind-mounted read-only onto itself for the call
  bool twice = false;              // the same call made twice, both must succeed
};

TEST(EnsureTarget, CreatesOnlyWhatIsMissingConfinedBeneathTheRoot) {
  MERVANE_REQUIRE_PRIVILEGED();
  MERVANE_REQUIRE_MOUNT_API();
  const std::string canary = std::string("{rootfs}/usr/lib/") + kCanary;
  const std::string dstCanary = std::string("/usr/lib/") + kCanary;
  const Row rows[] = {
      {"file, parent chain missing",
       {},
       "/usr/lib/libx.so",
       false,
       "",
       {"d 0755 {rootfs}/usr", "d 0755 {rootfs}/usr/lib", "f 0644 {rootfs}/usr/lib/libx.so \"\""}},
      {"file, parent chain in place",
       {dir("{rootfs}/usr/lib")},
       "/usr/lib/libx.so",
       false,
       "",
       {"f 0644 {rootfs}/usr/lib/libx.so \"\""}},
      {"directory, parent chain missing",
       {},
       "/usr/lib/sub",
       true,
       "",
       {"d 0755 {rootfs}/usr", "d 0755 {rootfs}/usr/lib", "d 0755 {rootfs}/usr/lib/sub"}},
      {"root filesystem missing",
       {},
       "/usr/lib/libx.so",
       false,
       "",
       {"d 0755 a", "d 0755 a/b", "d 0755 a/b/rootfs", "d 0755 {rootfs}/usr",
        "d 0755 {rootfs}/usr/lib", "f 0644 {rootfs}/usr/lib/libx.so \"\""},
       true},
      {"directory where a directory exists",
       {dir("{rootfs}/usr/lib/sub")},
       "/usr/lib/sub",
       true,
       "",
       {}},
      {"directory where a file exists",
       {file("{rootfs}/usr/lib/sub", "x")},
       "/usr/lib/sub",
       true,
       "",
       {}},
      {"directory where a dangling link exists",
       {link("{rootfs}/usr/lib/sub", "/nowhere")},
       "/usr/lib/sub",
       true,
       "",
       {}},
      {"directory where a link to / exists",
       {link("{rootfs}/usr/lib/sub", "/")},
       "/usr/lib/sub",
       true,
       "",
       {}},
      {"directory made twice",
       {},
       "/usr/lib/sub",
       true,
       "",
       {"d 0755 {rootfs}/usr", "d 0755 {rootfs}/usr/lib", "d 0755 {rootfs}/usr/lib/sub"},
       false,
       nullptr,
       true},
      {"existing file keeps content and mode",
       {file("{rootfs}/usr/lib/libx.so", "keep", 0600)},
       "/usr/lib/libx.so",
       false,
       "",
       {}},
      {"existing file on a read-only mount",
       {file("{rootfs}/usr/lib/libx.so", "keep")},
       "/usr/lib/libx.so",
       false,
       "create target file \"{R}/usr/lib/libx.so\": open {R}/usr/lib/libx.so: read-only file "
       "system",
       {},
       false,
       "{rootfs}/usr/lib/libx.so"},
      {"existing file beneath a read-only mount",
       {file("{rootfs}/usr/lib/libx.so", "keep")},
       "/usr/lib/libx.so",
       false,
       "create target file \"{R}/usr/lib/libx.so\": open {R}/usr/lib/libx.so: read-only file "
       "system",
       {},
       false,
       "{rootfs}/usr/lib"},
      {"missing file beneath a read-only mount",
       {dir("{rootfs}/usr/lib")},
       "/usr/lib/libx.so",
       false,
       "create target file \"{R}/usr/lib/libx.so\": open {R}/usr/lib/libx.so: read-only file "
       "system",
       {},
       false,
       "{rootfs}/usr/lib"},
      {"directory at a file target",
       {dir("{rootfs}/usr/lib/libx.so")},
       "/usr/lib/libx.so",
       false,
       "create target file \"{R}/usr/lib/libx.so\": open {R}/usr/lib/libx.so: is a directory",
       {}},
      {"FIFO at a file target",
       {special("{rootfs}/usr/lib/libx.so", Kind::Fifo)},
       "/usr/lib/libx.so",
       false,
       "",
       {}},
      {"socket at a file target",
       {special("{rootfs}/usr/lib/libx.so", Kind::Socket)},
       "/usr/lib/libx.so",
       false,
       "",
       {}},
      {"device at a file target",
       {special("{rootfs}/usr/lib/libx.so", Kind::CharDev)},
       "/usr/lib/libx.so",
       false,
       "",
       {}},
      {"regular file in the parent chain",
       {file("{rootfs}/usr/lib")},
       "/usr/lib/libx.so",
       false,
       "create parent of \"{R}/usr/lib/libx.so\": mkdir {R}/usr/lib: not a directory",
       {}},
      {"regular file higher up the chain",
       {file("{rootfs}/usr")},
       "/usr/lib/libx.so",
       false,
       "create parent of \"{R}/usr/lib/libx.so\": mkdir {R}/usr: not a directory",
       {}},
      {"link to a file in the parent chain",
       {file("{rootfs}/etc/passwd"), link("{rootfs}/usr/lib", "/etc/passwd")},
       "/usr/lib/sub",
       true,
       "create parent of \"{R}/usr/lib/sub\": mkdir {R}/usr/lib: not a directory",
       {}},
      {"dangling link in the parent chain",
       {link("{rootfs}/usr/lib", "/nowhere")},
       "/usr/lib/libx.so",
       false,
       "create parent of \"{R}/usr/lib/libx.so\": mkdir {R}/usr/lib: file exists",
       {}},
      {"root filesystem is a file",
       {file("a/b/rootfs")},
       "/usr/lib/libx.so",
       false,
       "create parent of \"{R}/usr/lib/libx.so\": mkdir {R}: not a directory",
       {},
       true},
      // Hostile trees: links that lead outside when resolved on the host.
      {"chain link to /usr/lib64",
       {dir("{rootfs}/usr/lib64"), link("{rootfs}/usr/lib", "/usr/lib64")},
       dstCanary.c_str(),
       false,
       "",
       {std::string("f 0644 {rootfs}/usr/lib64/") + kCanary + " \"\""}},
      {"chain link to /usr/lib64, missing beneath the root",
       {link("{rootfs}/usr/lib", "/usr/lib64")},
       dstCanary.c_str(),
       false,
       "create parent of \"{R}" + dstCanary + "\": mkdir {R}/usr/lib: file exists",
       {}},
      {"chain link to /etc",
       {dir("{rootfs}/etc"), link("{rootfs}/usr/lib", "/etc")},
       dstCanary.c_str(),
       false,
       "",
       {std::string("f 0644 {rootfs}/etc/") + kCanary + " \"\""}},
      {"chain link to ../../..",
       {link("{rootfs}/usr/lib", "../../..")},
       dstCanary.c_str(),
       false,
       "",
       {std::string("f 0644 {rootfs}/") + kCanary + " \"\""}},
      {"chain link to / for a directory",
       {link("{rootfs}/usr/lib", "/")},
       "/usr/lib/libmervane-canary.d",
       true,
       "",
       {"d 0755 {rootfs}/libmervane-canary.d"}},
      {"dangling file link to /etc",
       {dir("{rootfs}/etc"), link(canary, std::string("/etc/") + kCanary)},
       dstCanary.c_str(),
       false,
       "",
       {std::string("f 0644 {rootfs}/etc/") + kCanary + " \"\""}},
      {"dangling file link climbing out",
       {dir("{rootfs}/etc"), link(canary, std::string("../../../../../../etc/") + kCanary)},
       dstCanary.c_str(),
       false,
       "",
       {std::string("f 0644 {rootfs}/etc/") + kCanary + " \"\""}},
      {"dangling file link to a dangling link",
       {dir("{rootfs}/etc"), link(canary, "/etc/second"),
        link("{rootfs}/etc/second", std::string("../etc/") + kCanary)},
       dstCanary.c_str(),
       false,
       "",
       {std::string("f 0644 {rootfs}/etc/") + kCanary + " \"\""}},
      {"file link loop",
       {link(canary, kCanary)},
       dstCanary.c_str(),
       false,
       "create target file \"{R}" + dstCanary + "\": open {R}" + dstCanary +
           ": too many levels of symbolic links",
       {}},
      {"dangling file link into a missing directory",
       {link(canary, "/nodir/x")},
       dstCanary.c_str(),
       false,
       "create target file \"{R}" + dstCanary + "\": open {R}" + dstCanary +
           ": no such file or directory",
       {}},
  };

  const mode_t oldMask = umask(022);
  for (const Row& row : rows) {
    testsupport::TempDir t;
    const std::string rootfs = t / kRootfs;
    std::vector<Entry> tree = underRoot(row.tree);
    tree.push_back(dir("canary"));
    if (!row.noRootfs) tree.push_back(dir(kRootfs));
    testsupport::buildTree(t.path(), tree);
    if (row.readOnly != nullptr) {
      std::string ro = t / testsupport::expand(row.readOnly, {{"rootfs", kRootfs}});
      ASSERT_EQ(mount(ro.c_str(), ro.c_str(), nullptr, MS_BIND, nullptr), 0) << row.name;
      ASSERT_EQ(mount(nullptr, ro.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0)
          << row.name;
    }
    const auto before = testsupport::listTree(t.path());
    const auto fdsBefore = testsupport::openFds();

    Result<void> r = ensureTarget(rootfs, row.dst, row.isDir);
    if (row.twice && r) r = ensureTarget(rootfs, row.dst, row.isDir);

    EXPECT_EQ(testsupport::leakedFds(fdsBefore, testsupport::openFds()), "") << "row: " << row.name;
    if (row.readOnly != nullptr) {
      umount2((t / testsupport::expand(row.readOnly, {{"rootfs", kRootfs}})).c_str(), MNT_DETACH);
    }
    EXPECT_EQ(r ? std::string("") : r.error().message(),
              testsupport::expand(row.want, {{"R", rootfs}}))
        << "row: " << row.name;
    const auto after = testsupport::listTree(t.path());
    std::vector<std::string> added;
    for (const auto& line : row.added)
      added.push_back(testsupport::expand(line, {{"rootfs", kRootfs}}));
    std::sort(added.begin(), added.end());
    EXPECT_EQ(sortedLines(minus(after, before)), sortedLines(added)) << "row: " << row.name;
    EXPECT_EQ(sortedLines(minus(before, after)), "")
        << "row: " << row.name << " changed or removed";
    for (const char* dir : kOutside) {
      std::string out = std::string(dir) + (dir[1] ? "/" : "") + kCanary;
      EXPECT_NE(access(out.c_str(), F_OK), 0) << "row: " << row.name << ": " << out;
    }
  }
  umask(oldMask);
}

// The file-creation mask reduces the modes of everything created.
TEST(EnsureTarget, ModesLessTheUmask) {
  MERVANE_REQUIRE_PRIVILEGED();
  MERVANE_REQUIRE_MOUNT_API();
  struct {
    mode_t mask;
    const char* dirMode;
    const char* fileMode;
  } const rows[] = {
      {0, "0755", "0644"}, {022, "0755", "0644"}, {077, "0700", "0600"}, {027, "0750", "0640"}};
  for (const auto& row : rows) {
    testsupport::TempDir t;
    testsupport::buildTree(t.path(), {dir("rootfs")});
    const mode_t old = umask(row.mask);
    Result<void> file = ensureTarget(t / "rootfs", "/usr/lib/libx.so", false);
    Result<void> dir = ensureTarget(t / "rootfs", "/usr/local/d", true);
    umask(old);
    ASSERT_TRUE(file && dir) << "umask " << row.mask;
    const std::string d = row.dirMode, f = row.fileMode;
    EXPECT_EQ(sortedLines(testsupport::listTree(t.path())),
              sortedLines({"d 0755 rootfs", "d " + d + " rootfs/usr", "d " + d + " rootfs/usr/lib",
                           "d " + d + " rootfs/usr/local", "d " + d + " rootfs/usr/local/d",
                           "f " + f + " rootfs/usr/lib/libx.so \"\""}))
        << "umask " << row.mask;
  }
}

// Root filesystem "/" and dst "/x": the parent is "/" itself, so only the
// target is made. Run chrooted in a child, so "/" is a scratch directory.
TEST(EnsureTarget, RootFilesystemSlash) {
  MERVANE_REQUIRE_PRIVILEGED();
  MERVANE_REQUIRE_MOUNT_API();
  testsupport::TempDir t;
  std::string got = testsupport::inChild([&]() -> std::string {
    if (chroot(t.path().c_str()) != 0 || chdir("/") != 0) return "chroot failed";
    Result<void> file = ensureTarget("/", "/x", false);
    Result<void> dir = ensureTarget("/", "/d", true);
    if (!file) return file.error().message();
    if (!dir) return dir.error().message();
    return "ok";
  });
  EXPECT_EQ(got, "ok");
  EXPECT_EQ(sortedLines(testsupport::listTree(t.path())),
            sortedLines({"d 0755 d", "f 0644 x \"\""}));
}

// Every path beneath dir with its owner, one line each: "<uid>:<gid> <path>"
// ("." for dir itself); links are not followed.
std::vector<std::string> ownersBeneath(const std::string& dir) {
  std::vector<std::string> lines;
  auto add = [&lines](const std::string& path, const std::string& rel) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) throw std::runtime_error("lstat " + path);
    lines.push_back(std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " + rel);
  };
  add(dir, ".");
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    add(e.path().string(), e.path().lexically_relative(dir).string());
  }
  return lines;
}

// Drops CAP_CHOWN from this process's effective set: a chown to another
// owner is then refused.
bool dropChown() {
  __user_cap_header_struct head = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &head, data) != 0) return false;
  data[0].effective &= ~(1u << CAP_CHOWN);
  return syscall(SYS_capset, &head, data) == 0;
}

// In a container with its own user namespace, the directories the hook
// creates belong to the container's root; nothing else changes owner.
TEST(EnsureTarget, CreatedDirectoriesGetTheOwner) {
  MERVANE_REQUIRE_PRIVILEGED();
  MERVANE_REQUIRE_MOUNT_API();
  const DirOwner both{.uid = 100000, .gid = 200000};
  const struct {
    const char* name;
    DirOwner owner;
    std::vector<Entry> tree;  // beneath the rootfs ("{rootfs}"), all owned 0:0
    const char* dst;
    bool isDir;
    std::vector<std::string> want;  // every owner beneath the rootfs
  } rows[] = {
      {"no owner",
       {},
       {},
       "/usr/local/bin/tool",
       false,
       {"0:0 .", "0:0 usr", "0:0 usr/local", "0:0 usr/local/bin", "0:0 usr/local/bin/tool"}},
      {"both ids",
       both,
       {},
       "/usr/local/bin/tool",
       false,
       {"0:0 .", "100000:200000 usr", "100000:200000 usr/local", "100000:200000 usr/local/bin",
        "0:0 usr/local/bin/tool"}},
      {"uid only",
       {.uid = 100000},
       {},
       "/usr/local/bin/tool",
       false,
       {"0:0 .", "100000:0 usr", "100000:0 usr/local", "100000:0 usr/local/bin",
        "0:0 usr/local/bin/tool"}},
      {"gid only",
       {.gid = 200000},
       {},
       "/usr/local/bin/tool",
       false,
       {"0:0 .", "0:200000 usr", "0:200000 usr/local", "0:200000 usr/local/bin",
        "0:0 usr/local/bin/tool"}},
      {"existing directories keep their owner",
       both,
       {dir("{rootfs}/usr/lib")},
       "/usr/local/bin/tool",
       false,
       {"0:0 .", "0:0 usr", "0:0 usr/lib", "100000:200000 usr/local", "100000:200000 usr/local/bin",
        "0:0 usr/local/bin/tool"}},
      {"a directory target too",
       both,
       {dir("{rootfs}/usr")},
       "/usr/lib/sub",
       true,
       {"0:0 .", "0:0 usr", "100000:200000 usr/lib", "100000:200000 usr/lib/sub"}},
      {"an existing directory target",
       both,
       {dir("{rootfs}/usr/lib/sub")},
       "/usr/lib/sub",
       true,
       {"0:0 .", "0:0 usr", "0:0 usr/lib", "0:0 usr/lib/sub"}},
      {"an existing file target",
       both,
       {file("{rootfs}/usr/lib/libx.so", "x")},
       "/usr/lib/libx.so",
       false,
       {"0:0 .", "0:0 usr", "0:0 usr/lib", "0:0 usr/lib/libx.so"}},
      {"a new file in place",
       both,
       {dir("{rootfs}/usr/lib")},
       "/usr/lib/libx.so",
       false,
       {"0:0 .", "0:0 usr", "0:0 usr/lib", "0:0 usr/lib/libx.so"}},
      {"a link in the chain is followed, its target kept",
       both,
       {dir("{rootfs}/opt/lib"), link("{rootfs}/usr/lib", "/opt/lib")},
       "/usr/lib/sub/libx.so",
       false,
       {"0:0 .", "0:0 opt", "0:0 opt/lib", "100000:200000 opt/lib/sub", "0:0 opt/lib/sub/libx.so",
        "0:0 usr", "0:0 usr/lib"}},
  };
  const mode_t oldMask = umask(022);
  for (const auto& row : rows) {
    testsupport::TempDir t;
    std::vector<Entry> tree = underRoot(row.tree);
    tree.push_back(dir(kRootfs));
    testsupport::buildTree(t.path(), tree);
    const std::string rootfs = t / kRootfs;

    Result<void> r = ensureTarget(rootfs, row.dst, row.isDir, row.owner);

    ASSERT_TRUE(r) << row.name << ": " << r.error().message();
    EXPECT_EQ(sortedLines(ownersBeneath(rootfs)), sortedLines(row.want)) << "row: " << row.name;
    // Modes as without an owner: 0755 directories, 0644 files.
    for (const std::string& line : testsupport::listTree(rootfs)) {
      EXPECT_TRUE(line.rfind("d 0755 ", 0) == 0 || line.rfind("f 0644 ", 0) == 0 ||
                  line.rfind("l ", 0) == 0)
          << "row: " << row.name << ": " << line;
    }
  }
  umask(oldMask);
}

// A refused chown fails the call, named like the creation it follows.
TEST(EnsureTarget, RefusedChown) {
  MERVANE_REQUIRE_PRIVILEGED();
  MERVANE_REQUIRE_MOUNT_API();
  const struct {
    const char* name;
    const char* dst;
    bool isDir;
    const char* want;
  } rows[] = {
      {"parent chain", "/usr/local/bin/tool", false,
       "create parent of \"{R}/usr/local/bin/tool\": chown {R}/usr: operation not permitted"},
      {"directory target", "/sub", true,
       "create target dir \"{R}/sub\": chown {R}/sub: operation not permitted"},
  };
  for (const auto& row : rows) {
    testsupport::TempDir t;
    testsupport::buildTree(t.path(), {dir("rootfs")});
    std::string got = testsupport::inChild([&]() -> std::string {
      if (!dropChown()) return "capset failed";
      Result<void> r = ensureTarget(t / "rootfs", row.dst, row.isDir, {.uid = 100000});
      return r ? "made" : r.error().message();
    });
    EXPECT_EQ(got, testsupport::expand(row.want, {{"R", t / "rootfs"}})) << "row: " << row.name;
    // The directory was made before its chown failed; nothing beneath it.
    const std::string first = std::string(row.dst).substr(1, std::string(row.dst).find('/', 1) - 1);
    EXPECT_EQ(sortedLines(ownersBeneath(t / "rootfs")), sortedLines({"0:0 .", "0:0 " + first}))
        << "row: " << row.name;
  }
}

// The caller's mkdirat calls, made by the listener; the first that succeeds
// has its new directory exchanged at once with the entry "swap" beside it (a
// link), before the caller sees the result. So the directory a creation made
// is replaced in the window between the creation and the next look at it.
testsupport::CallListener::Handler swapAfterMkdir() {
  return [swapped = false](const seccomp_notif& req) mutable {
    // The caller is this process: its descriptor and its memory are ours.
    const int dirfd = static_cast<int>(req.data.args[0]);
    const char* name = reinterpret_cast<const char*>(req.data.args[1]);
    const int rc = mkdirat(dirfd, name, static_cast<mode_t>(req.data.args[2]));
    const int err = errno;
    if (rc == 0 && !swapped) {
      swapped = syscall(SYS_renameat2, dirfd, name, dirfd, "swap", RENAME_EXCHANGE) == 0;
    }
    seccomp_notif_resp resp = {};
    resp.val = rc;
    resp.error = rc == 0 ? 0 : -err;
    return resp;
  };
}

// A directory the call made is replaced by a link to "/" before the call
// looks at it again: the chown must not reach the link's target (the root
// of the lookup, here usr/lib) nor anything else; the call fails instead.
TEST(EnsureTarget, CreatedDirectorySwappedWithALink) {
  MERVANE_REQUIRE_PRIVILEGED();
  MERVANE_REQUIRE_MOUNT_API();
  MERVANE_REQUIRE_SECCOMP_FILTER();  // the swap comes from a seccomp listener
  const struct {
    const char* name;
    const char* dst;
    bool isDir;
    const char* want;
  } rows[] = {
      {"parent chain", "/usr/lib/new/x.so", false,
       "create parent of \"{R}/usr/lib/new/x.so\": mkdir {R}/usr/lib/new: not a directory"},
      {"directory target", "/usr/lib/new", true,
       "create target dir \"{R}/usr/lib/new\": chown {R}/usr/lib/new: not a directory"},
  };
  for (const auto& row : rows) {
    testsupport::TempDir t;
    testsupport::buildTree(t.path(), {dir("rootfs/usr/lib"), link("rootfs/usr/lib/swap", "/")});
    const std::string rootfs = t / "rootfs";
    std::string got = testsupport::inChild([&]() -> std::string {
      testsupport::CallListener swapper(swapAfterMkdir());
      if (!swapper.watch({SYS_mkdirat})) return "seccomp failed";
      Result<void> r = ensureTarget(rootfs, row.dst, row.isDir, {.uid = 100000, .gid = 100000});
      return r ? "made" : r.error().message();
    });
    EXPECT_EQ(got, testsupport::expand(row.want, {{"R", rootfs}})) << "row: " << row.name;
    // The link took the new name; the directory made, now "swap", and
    // everything else keep their owner.
    EXPECT_EQ(
        sortedLines(ownersBeneath(rootfs)),
        sortedLines({"0:0 .", "0:0 usr", "0:0 usr/lib", "0:0 usr/lib/new", "0:0 usr/lib/swap"}))
        << "row: " << row.name;
    EXPECT_EQ(
        sortedLines(testsupport::listTree(rootfs)),
        sortedLines({"d 0755 usr", "d 0755 usr/lib", "l usr/lib/new -> /", "d 0755 usr/lib/swap"}))
        << "row: " << row.name;
  }
}

// The regular file found at a file target is exchanged for a FIFO or a
// device node right after the lookup that found it, before the call asks
// anything more of it (its status: the listener acts when that is asked for
// and lets it go on). The call still takes the target as existing, and
// opens neither the new object nor, by its name, anything else.
TEST(EnsureTarget, ExistingFileSwappedForASpecialFile) {
  MERVANE_REQUIRE_PRIVILEGED();
  MERVANE_REQUIRE_MOUNT_API();
  MERVANE_REQUIRE_SECCOMP_FILTER();  // the swap comes from a seccomp listener
  const struct {
    const char* name;
    Kind kind;
    const char* listed;  // how the special file is listed once at the target
  } rows[] = {
      {"FIFO", Kind::Fifo, "p 0644 usr/lib/libx.so"},
      {"character device 1:3", Kind::CharDev, "c 0644 usr/lib/libx.so"},
  };
  for (const auto& row : rows) {
    testsupport::TempDir t;
    testsupport::buildTree(t.path(), {file("rootfs/usr/lib/libx.so", "keep"),
                                      special("rootfs/usr/lib/swap", row.kind)});
    const std::string rootfs = t / "rootfs";
    // Any open of the special file shows up here, whatever name it has by then.
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, (rootfs + "/usr/lib/swap").c_str(),
                                IN_OPEN | IN_CLOSE | IN_MODIFY),
              0);
    const std::string got = testsupport::inChild(
        [&]() -> std::string {
          testsupport::CallListener swapper([swapped = false](const seccomp_notif& req) mutable {
            // The status of an open handle: newfstatat with the empty path,
            // or fstat itself where the C library makes that call.
            const bool ofHandle = req.data.nr != SYS_newfstatat ||
                                  *reinterpret_cast<const char*>(req.data.args[1]) == '\0';
            if (ofHandle && !swapped) {
              swapped = syscall(SYS_renameat2, AT_FDCWD, "usr/lib/libx.so", AT_FDCWD,
                                "usr/lib/swap", RENAME_EXCHANGE) == 0;
            }
            seccomp_notif_resp resp = {};
            resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
            return resp;
          });
          if (chdir(rootfs.c_str()) != 0) return "chdir failed";
          std::initializer_list<long> stats = {
              SYS_newfstatat,
#ifdef SYS_fstat
              SYS_fstat,
#endif
          };
          if (!swapper.watch(stats)) return "seccomp failed";
          Result<void> r = ensureTarget(rootfs, "/usr/lib/libx.so", false);
          return r ? "made" : r.error().message();
        },
        std::chrono::seconds(10));
    EXPECT_EQ(got, "made") << "row: " << row.name;
    // The exchange took place: the special file now stands at the target.
    EXPECT_EQ(
        sortedLines(testsupport::listTree(rootfs)),
        sortedLines({"d 0755 usr", "d 0755 usr/lib", row.listed, "f 0644 usr/lib/swap \"keep\""}))
        << "row: " << row.name;
    char events[4096];
    EXPECT_EQ(read(watch, events, sizeof events), -1)
        << "row: " << row.name << ": the special file was opened";
    close(watch);
  }
}

}  // namespace
}  // namespace mervane
