#include "mountns/target.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/privileged.h"
#include "tests/support/process.h"
#include "tests/support/text.h"
#include "tests/support/tree.h"

namespace mervane {
namespace {

using testing::dir;
using testing::Entry;
using testing::file;
using testing::Kind;
using testing::link;
using testing::sortedLines;
using testing::special;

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
  for (Entry& e : entries) e.path = testing::expand(e.path, {{"rootfs", kRootfs}});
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
    testing::TempDir t;
    const std::string rootfs = t / kRootfs;
    std::vector<Entry> tree = underRoot(row.tree);
    tree.push_back(dir("canary"));
    if (!row.noRootfs) tree.push_back(dir(kRootfs));
    testing::buildTree(t.path(), tree);
    if (row.readOnly != nullptr) {
      std::string ro = t / testing::expand(row.readOnly, {{"rootfs", kRootfs}});
      ASSERT_EQ(mount(ro.c_str(), ro.c_str(), nullptr, MS_BIND, nullptr), 0) << row.name;
      ASSERT_EQ(mount(nullptr, ro.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0)
          << row.name;
    }
    const auto before = testing::listTree(t.path());
    const auto fdsBefore = testing::openFds();

    Result<void> r = ensureTarget(rootfs, row.dst, row.isDir);
    if (row.twice && r) r = ensureTarget(rootfs, row.dst, row.isDir);

    EXPECT_EQ(testing::leakedFds(fdsBefore, testing::openFds()), "") << "row: " << row.name;
    if (row.readOnly != nullptr) {
      umount2((t / testing::expand(row.readOnly, {{"rootfs", kRootfs}})).c_str(), MNT_DETACH);
    }
    EXPECT_EQ(r ? std::string("") : r.error().message(), testing::expand(row.want, {{"R", rootfs}}))
        << "row: " << row.name;
    const auto after = testing::listTree(t.path());
    std::vector<std::string> added;
    for (const auto& line : row.added)
      added.push_back(testing::expand(line, {{"rootfs", kRootfs}}));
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
  struct {
    mode_t mask;
    const char* dirMode;
    const char* fileMode;
  } const rows[] = {
      {0, "0755", "0644"}, {022, "0755", "0644"}, {077, "0700", "0600"}, {027, "0750", "0640"}};
  for (const auto& row : rows) {
    testing::TempDir t;
    testing::buildTree(t.path(), {dir("rootfs")});
    const mode_t old = umask(row.mask);
    Result<void> file = ensureTarget(t / "rootfs", "/usr/lib/libx.so", false);
    Result<void> dir = ensureTarget(t / "rootfs", "/usr/local/d", true);
    umask(old);
    ASSERT_TRUE(file && dir) << "umask " << row.mask;
    const std::string d = row.dirMode, f = row.fileMode;
    EXPECT_EQ(sortedLines(testing::listTree(t.path())),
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
  testing::TempDir t;
  std::string got = testing::inChild([&]() -> std::string {
    if (chroot(t.path().c_str()) != 0 || chdir("/") != 0) return "chroot failed";
    Result<void> file = ensureTarget("/", "/x", false);
    Result<void> dir = ensureTarget("/", "/d", true);
    if (!file) return file.error().message();
    if (!dir) return dir.error().message();
    return "ok";
  });
  EXPECT_EQ(got, "ok");
  EXPECT_EQ(sortedLines(testing::listTree(t.path())), sortedLines({"d 0755 d", "f 0644 x \"\""}));
}

}  // namespace
}  // namespace mervane
