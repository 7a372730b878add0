#include "mountns/transfer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/errtext.h"
#include "tests/support/container.h"
#include "tests/support/emulation.h"
#include "tests/support/listener.h"
#include "tests/support/privileged.h"
#include "tests/support/process.h"
#include "tests/support/strace.h"
#include "tests/support/text.h"
#include "tests/support/tree.h"

namespace mervane {
namespace {

using testsupport::Container;
using testsupport::dir;
using testsupport::Entry;
using testsupport::file;
using testsupport::Kind;
using testsupport::link;
using testsupport::readOrError;
using testsupport::sortedLines;
using testsupport::special;
using testsupport::tryWrite;

constexpr const char* kRootfs = "a/b/rootfs";

// Mounts a fresh tmpfs at path (in the test's own namespace).
void mountTmpfs(const std::string& path, unsigned long extra = 0) {
  ASSERT_EQ(mount("tmpfs", path.c_str(), "tmpfs", 0, "mode=0755"), 0)
      << path << ": " << strerror(errno);
  if (extra != 0) {
    ASSERT_EQ(mount(nullptr, path.c_str(), nullptr, extra, nullptr), 0) << path;
  }
}

// What the container sees below an injected path, and how it behaves.
struct Probe {
  const char* rel;      // beneath dst; "" for dst itself
  const char* want;     // content, or nullptr when reading is not checked
  const char* write;    // open for writing: "read-only file system", or nullptr to skip
  bool create = false;  // the write creates a new file there instead
};

struct InjectRow {
  const char* name;
  std::vector<Entry> host;    // beneath <t>/host
  std::vector<Entry> rootfs;  // beneath the root filesystem
  const char* tmpfsAt;        // beneath <t>/host: a mount inside the source, with file "f"
  std::string src;            // "{H}" stands for <t>/host
  const char* dst;
  std::vector<Probe> probes;
  const char* point;      // the mount point in the host view: "f", "d" or "keep" (unchanged)
  const char* hostWrite;  // beneath <t>/host: stays writable on the host
  std::vector<std::string> mountsBelow = {};  // mounts the copy carries beneath dst
};

// Every bind is attached read-only, recursively, on a mount point of the
// right type and mode, with the host copy still writable.
TEST(MountInContainerNS, AttachesReadOnlyCopies) {
  MERVANE_REQUIRE_PRIVILEGED();
  MERVANE_REQUIRE_MOUNT_API();
  const InjectRow rows[] = {
      {"file into a missing chain",
       {file("libx.so.1", "lib x")},
       {},
       nullptr,
       "{H}/libx.so.1",
       "/usr/lib/libx.so.1",
       {{"", "lib x", "read-only file system"}},
       "f",
       "libx.so.1"},
      {"source through a link",
       {file("libx.so.1", "lib x"), link("libx.so", "libx.so.1")},
       {},
       nullptr,
       "{H}/libx.so",
       "/usr/lib/libx.so",
       {{"", "lib x", "read-only file system"}},
       "f",
       "libx.so.1"},
      {"directory with a mount inside",
       {file("sub/a", "a"), dir("sub/mnt")},
       {},
       "sub/mnt",
       "{H}/sub",
       "/usr/lib/sub",
       {{"a", "a", "read-only file system"},
        {"new", nullptr, "read-only file system", true},
        {"mnt/f", "f", "read-only file system"},
        {"mnt/new", nullptr, "read-only file system", true}},
       "d",
       "sub/mnt/f",
       {"mnt"}},
      {"device source",
       {},
       {},
       nullptr,
       "/dev/null",
       "/usr/lib/null",
       {{"", "", nullptr}},
       "f",
       nullptr},
      {"existing file at the target",
       {file("libk.so", "new lib")},
       {file("usr/lib/libk.so", "keep", 0600)},
       nullptr,
       "{H}/libk.so",
       "/usr/lib/libk.so",
       {{"", "new lib", "read-only file system"}},
       "keep",
       "libk.so"},
      {"tool into another chain",
       {file("nvidia-smi", "tool")},
       {dir("usr/lib")},
       nullptr,
       "{H}/nvidia-smi",
       "/usr/local/bin/nvidia-smi",
       {{"", "tool", "read-only file system"}},
       "f",
       "nvidia-smi"},
  };

  Container ctr;
  for (mode_t mask : {0, 022, 077}) {
    for (const InjectRow& row : rows) {
      const std::string tag = std::string("row: ") + row.name + ", umask 0" +
                              std::to_string(mask / 8 % 8) + std::to_string(mask % 8);
      testsupport::TempDir t;
      std::vector<Entry> tree;
      for (Entry e : row.host) tree.push_back({"host/" + e.path, e.kind, e.data, e.mode});
      for (Entry e : row.rootfs) {
        tree.push_back({std::string(kRootfs) + "/" + e.path, e.kind, e.data, e.mode});
      }
      tree.push_back(dir("host"));
      tree.push_back(dir(kRootfs));
      tree.push_back(dir("canary"));
      testsupport::buildTree(t.path(), tree);
      if (row.tmpfsAt != nullptr) {
        mountTmpfs(t / ("host/" + std::string(row.tmpfsAt)));
        testsupport::writeFile(t / ("host/" + std::string(row.tmpfsAt)) + "/f", "f");
      }
      const std::string rootfs = t / kRootfs;
      const std::string src = testsupport::expand(row.src, {{"H", t / "host"}});
      const std::string target = rootfs + row.dst;
      const auto outsideBefore = testsupport::listTree(t.path(), kRootfs);
      const auto mountsBefore = ctr.mountPoints();
      const auto fdsBefore = testsupport::openFds();

      const mode_t old = umask(mask);
      Result<void> r = mountInContainerNS(ctr.pid(), src, rootfs, row.dst);
      umask(old);

      ASSERT_TRUE(r) << tag << ": " << r.error().message();
      EXPECT_EQ(testsupport::leakedFds(fdsBefore, testsupport::openFds()), "") << tag;
      std::vector<std::string> mounts = {target};
      for (const auto& below : row.mountsBelow) mounts.push_back(target + "/" + below);
      EXPECT_EQ(sortedLines(ctr.addedMounts(mountsBefore)), sortedLines(mounts)) << tag;
      EXPECT_EQ(sortedLines(testsupport::listTree(t.path(), kRootfs)), sortedLines(outsideBefore))
          << tag << ": something changed outside the root filesystem";

      for (const Probe& p : row.probes) {
        const std::string inside = ctr.view(target + (*p.rel ? "/" : "") + p.rel);
        if (p.want != nullptr) {
          EXPECT_EQ(readOrError(inside), p.want) << tag << ": " << p.rel;
        }
        if (p.write != nullptr) {
          EXPECT_EQ(tryWrite(inside, p.create), p.write) << tag << ": write " << p.rel;
        }
      }
      if (row.hostWrite != nullptr) {
        EXPECT_EQ(tryWrite(t / ("host/" + std::string(row.hostWrite))), "ok")
            << tag << ": host copy";
      }

      // The mount point itself, as the test's own namespace (without the
      // attached copy) sees it.
      struct stat st;
      ASSERT_EQ(lstat(target.c_str(), &st), 0) << tag;
      std::string point = std::string(row.point);
      if (point == "keep") {
        EXPECT_EQ(readOrError(target), "keep") << tag;
        EXPECT_EQ(st.st_mode, S_IFREG | 0600) << tag;
      } else {
        const mode_t want = (point == "d" ? S_IFDIR | (0755 & ~mask) : S_IFREG | (0644 & ~mask));
        EXPECT_EQ(st.st_mode, want) << tag << ": mount point mode";
        if (point == "f") {
          EXPECT_EQ(st.st_size, 0) << tag;
        }
      }
      if (row.tmpfsAt != nullptr)
        umount2((t / ("host/" + std::string(row.tmpfsAt))).c_str(), MNT_DETACH);
    }
  }
}

struct FailRow {
  const char* name;
  std::vector<Entry> host;
  std::vector<Entry> rootfs;
  std::string src;
  const char* dst;
  std::string want;  // {H} the host dir, {R} the root filesystem, {nopid} a free PID
  bool noSuchPid = false;
  bool unbindable = false;  // src is an unbindable tmpfs mount
  bool twice = false;       // the first call succeeds, the second is the one checked
};

TEST(MountInContainerNS, Failures) {
  MERVANE_REQUIRE_PRIVILEGED();
  MERVANE_REQUIRE_MOUNT_API();
  const FailRow rows[] = {
      {"missing source",
       {},
       {},
       "{H}/missing",
       "/usr/lib/missing",
       "stat source \"{H}/missing\": no such file or directory"},
      {"pid names no process",
       {file("libx.so")},
       {},
       "{H}/libx.so",
       "/usr/lib/libx.so",
       "open mount ns for pid {nopid}: open /proc/{nopid}/ns/mnt: no such file or directory",
       true},
      {"open_tree refused",
       {dir("unb")},
       {},
       "{H}/unb",
       "/usr/lib/unb",
       "open_tree \"{H}/unb\": invalid argument",
       false,
       true},
      {"directory at a file target",
       {file("libx.so")},
       {dir("usr/lib/libx.so")},
       "{H}/libx.so",
       "/usr/lib/libx.so",
       "create target file \"{R}/usr/lib/libx.so\": open {R}/usr/lib/libx.so: is a directory"},
      {"regular file in the parent chain",
       {file("libx.so")},
       {file("usr/lib")},
       "{H}/libx.so",
       "/usr/lib/libx.so",
       "create parent of \"{R}/usr/lib/libx.so\": mkdir {R}/usr/lib: not a directory"},
      {"dangling link in the parent chain",
       {file("libx.so")},
       {link("usr/lib", "/nowhere")},
       "{H}/libx.so",
       "/usr/lib/libx.so",
       "create parent of \"{R}/usr/lib/libx.so\": mkdir {R}/usr/lib: file exists"},
      {"attach of a directory onto a file",
       {dir("sub")},
       {file("usr/lib/sub")},
       "{H}/sub",
       "/usr/lib/sub",
       "move_mount to \"{R}/usr/lib/sub\": invalid argument"},
      {"failed attach names the joined path",
       {dir("sub")},
       {file("usr/lib64/sub"), link("usr/lib", "/usr/lib64")},
       "{H}/sub",
       "/usr/lib/sub",
       "move_mount to \"{R}/usr/lib/sub\": invalid argument"},
      {"file already injected",
       {file("libx.so")},
       {},
       "{H}/libx.so",
       "/usr/lib/libx.so",
       "create target file \"{R}/usr/lib/libx.so\": open {R}/usr/lib/libx.so: read-only file "
       "system",
       false,
       false,
       true},
  };
  const std::string nopid = std::to_string(testsupport::noSuchPid());

  Container ctr;
  for (const FailRow& row : rows) {
    const std::string tag = std::string("row: ") + row.name;
    testsupport::TempDir t;
    std::vector<Entry> tree;
    for (Entry e : row.host) tree.push_back({"host/" + e.path, e.kind, e.data, e.mode});
    for (Entry e : row.rootfs)
      tree.push_back({std::string(kRootfs) + "/" + e.path, e.kind, e.data, e.mode});
    tree.push_back(dir("host"));
    tree.push_back(dir(kRootfs));
    tree.push_back(dir("canary"));
    testsupport::buildTree(t.path(), tree);
    const std::string src = testsupport::expand(row.src, {{"H", t / "host"}});
    if (row.unbindable) mountTmpfs(src, MS_UNBINDABLE);
    const std::string rootfs = t / kRootfs;
    const std::uint32_t pid = row.noSuchPid ? std::stoul(nopid) : ctr.pid();

    if (row.twice) {
      ASSERT_TRUE(mountInContainerNS(pid, src, rootfs, row.dst)) << tag;
    }
    const auto mountsBefore = ctr.mountPoints();
    const auto outsideBefore = testsupport::listTree(t.path(), kRootfs);
    const auto fdsBefore = testsupport::openFds();

    Result<void> r = mountInContainerNS(pid, src, rootfs, row.dst);

    EXPECT_EQ(testsupport::leakedFds(fdsBefore, testsupport::openFds()), "") << tag;
    std::string want =
        testsupport::expand(row.want, {{"H", t / "host"}, {"R", rootfs}, {"nopid", nopid}});
    EXPECT_EQ(r ? std::string("attached") : r.error().message(), want) << tag;
    EXPECT_EQ(sortedLines(ctr.addedMounts(mountsBefore)), "") << tag;
    EXPECT_EQ(sortedLines(testsupport::listTree(t.path(), kRootfs)), sortedLines(outsideBefore))
        << tag;
    if (row.unbindable) umount2(src.c_str(), MNT_DETACH);
  }
}

// Whatever stands at a file target (from an unvetted image) is neither
// opened nor waited on: a FIFO, a character device, a socket, and a regular
// file, which is not opened for writing either (on overlayfs that would copy
// the image's file up). The read-only copy goes on top and the object itself
// is left as it was.
TEST(MountInContainerNS, ExistingFileAtFileTargetIsNotOpened) {
  MERVANE_REQUIRE_PRIVILEGED();
  MERVANE_REQUIRE_MOUNT_API();
  const struct {
    const char* name;
    Kind kind;
    mode_t type;
  } rows[] = {{"FIFO", Kind::Fifo, S_IFIFO},
              {"character device 1:3", Kind::CharDev, S_IFCHR},
              {"socket", Kind::Socket, S_IFSOCK},
              {"regular file", Kind::File, S_IFREG}};
  Container ctr;
  for (const auto& row : rows) {
    const std::string tag = std::string("row: ") + row.name;
    testsupport::TempDir t;
    const std::string data = row.kind == Kind::CharDev ? "1:3"
                             : row.kind == Kind::File  ? "the image's"
                                                       : "";
    testsupport::buildTree(t.path(),
                           {file("host/libx.so", "lib x"),
                            {std::string(kRootfs) + "/usr/lib/libx.so", row.kind, data, 0}});
    const std::string rootfs = t / kRootfs;
    const std::string target = rootfs + "/usr/lib/libx.so";
    struct stat before;
    ASSERT_EQ(lstat(target.c_str(), &before), 0) << tag;
    // Any open of the special file, from any namespace, shows up here.
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, target.c_str(), IN_OPEN | IN_CLOSE | IN_MODIFY | IN_ATTRIB),
              0);

    // Hang guard: a write-only open of a FIFO without reader would block.
    std::string got = testsupport::inChild(
        [&]() -> std::string {
          Result<void> r =
              mountInContainerNS(ctr.pid(), t / "host/libx.so", rootfs, "/usr/lib/libx.so");
          return r ? "attached" : r.error().message();
        },
        std::chrono::seconds(10));
    EXPECT_EQ(got, "attached") << tag;

    char events[4096];
    ssize_t n = read(watch, events, sizeof events);
    EXPECT_EQ(n, -1) << tag << ": the object at the target was opened or changed";
    close(watch);
    struct stat after;
    ASSERT_EQ(lstat(target.c_str(), &after), 0) << tag;
    EXPECT_EQ(after.st_mode, before.st_mode) << tag;
    EXPECT_EQ(after.st_mode & S_IFMT, row.type) << tag;
    EXPECT_EQ(after.st_ino, before.st_ino) << tag;
    EXPECT_EQ(after.st_rdev, before.st_rdev) << tag;
    if (row.kind == Kind::File) {
      EXPECT_EQ(readOrError(target), data) << tag << ": beneath";
    }
    EXPECT_EQ(readOrError(ctr.view(target)), "lib x") << tag << ": copy on top";
    EXPECT_EQ(tryWrite(ctr.view(target)), "read-only file system") << tag;
  }
}

// The source is exchanged for a directory between the status of its path
// and the copy (when open_tree is called; the listener lets it go on): the
// mount point takes the type of the copy that is attached, a directory, so
// the attach succeeds and the container sees the directory.
TEST(MountInContainerNS, SourceSwappedBeforeTheCopy) {
  MERVANE_REQUIRE_PRIVILEGED();
  MERVANE_REQUIRE_MOUNT_API();
  MERVANE_REQUIRE_SECCOMP_FILTER();  // the swap comes from a seccomp listener
  Container ctr;
  testsupport::TempDir t;
  testsupport::buildTree(t.path(), {file("host/src", "a file"), file("host/dir/inner", "inner"),
                                    dir(std::string(kRootfs) + "/usr/lib")});
  const std::string rootfs = t / kRootfs;
  const std::string src = t / "host/src", other = t / "host/dir";
  std::string got = testsupport::inChild([&]() -> std::string {
    testsupport::CallListener swapper([&, swapped = false](const seccomp_notif&) mutable {
      if (!swapped) {
        swapped = syscall(SYS_renameat2, AT_FDCWD, src.c_str(), AT_FDCWD, other.c_str(),
                          RENAME_EXCHANGE) == 0;
      }
      seccomp_notif_resp resp = {};
      resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      return resp;
    });
    if (!swapper.watch({SYS_open_tree})) return "seccomp failed";
    Result<void> r = mountInContainerNS(ctr.pid(), src, rootfs, "/usr/lib/src");
    return r ? "attached" : r.error().message();
  });
  EXPECT_EQ(got, "attached");
  const std::string target = rootfs + "/usr/lib/src";
  EXPECT_EQ(readOrError(ctr.view(target + "/inner")), "inner") << "the directory, attached";
  struct stat st;
  ASSERT_EQ(lstat(target.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode)) << "the mount point: " << std::oct << st.st_mode;
}

// Makes one system call fail with ENOSYS in this process from now on, as on
// a kernel that predates it.
bool hideSyscall(long nr) {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(nr), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {static_cast<unsigned short>(std::size(filter)), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// What a user sees on a kernel without one of the calls the transfer needs:
// open_tree and move_mount came with 5.2, openat2 with 5.6, mount_setattr
// with 5.12.
TEST(MountInContainerNS, KernelWithoutACall) {
  MERVANE_REQUIRE_PRIVILEGED();
  MERVANE_REQUIRE_MOUNT_API();
  MERVANE_REQUIRE_SECCOMP_FILTER();
  const struct {
    const char* name;
    long nr;
    const char* src;
    const char* dst;
    const char* want;
  } rows[] = {
      {"open_tree", SYS_open_tree, "libx.so", "/usr/lib/libx.so",
       "open_tree \"{H}/libx.so\": function not implemented"},
      {"mount_setattr", SYS_mount_setattr, "libx.so", "/usr/lib/libx.so",
       "mount_setattr ro: function not implemented"},
      {"openat2, file target", SYS_openat2, "libx.so", "/usr/lib/libx.so",
       "create target file \"{R}/usr/lib/libx.so\": open {R}/usr/lib/libx.so: function not "
       "implemented"},
      {"openat2, directory target", SYS_openat2, "sub", "/usr/lib/sub",
       "create parent of \"{R}/usr/lib/sub\": mkdir {R}/usr/lib: function not implemented"},
      {"move_mount", SYS_move_mount, "libx.so", "/usr/lib/libx.so",
       "move_mount to \"{R}/usr/lib/libx.so\": function not implemented"},
  };
  Container ctr;
  for (const auto& row : rows) {
    testsupport::TempDir t;
    testsupport::buildTree(t.path(),
                           {file("host/libx.so"), dir("host/sub"), dir("rootfs/usr/lib")});
    std::string got = testsupport::inChild([&]() -> std::string {
      if (!hideSyscall(row.nr)) return "seccomp failed";
      Result<void> r = mountInContainerNS(ctr.pid(), t / "host/" + row.src, t / "rootfs", row.dst);
      return r ? "attached" : r.error().message();
    });
    EXPECT_EQ(got, testsupport::expand(row.want, {{"H", t / "host"}, {"R", t / "rootfs"}}))
        << "row: " << row.name;
  }
}

// While the hook injects again and again, another process keeps swapping a
// directory of the parent chain with a link to "/". Whatever it catches, the
// hook creates and attaches only beneath the root filesystem.
TEST(MountInContainerNS, ParentSwappedWithLinkToSlash) {
  MERVANE_REQUIRE_PRIVILEGED();
  MERVANE_REQUIRE_MOUNT_API();
  testsupport::TempDir t;
  const std::string name = "mervane-race-" + std::to_string(getpid());
  testsupport::buildTree(t.path(), {file("host/lib.so", "lib"), dir("host/sub"), dir("canary"),
                                    dir(std::string(kRootfs) + "/usr/lib"),
                                    link(std::string(kRootfs) + "/usr/lib.swap", "/")});
  const std::string rootfs = t / kRootfs;
  const std::string a = rootfs + "/usr/lib", b = rootfs + "/usr/lib.swap";
  const auto outsideBefore = testsupport::listTree(t.path(), kRootfs);
  Container ctr;

  // Killed and reaped on every way out of the test, before the container
  // process (whose hold pipe it inherited) is waited for.
  struct Swapper {
    pid_t pid = -1;
    ~Swapper() {
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } swapper;
  swapper.pid = fork();
  ASSERT_GE(swapper.pid, 0);
  if (swapper.pid == 0) {
    for (;;) syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  }

  int attached = 0;
  std::vector<std::string> failures;
  for (int i = 0; i < 400; ++i) {
    // A new name each time: a second attach onto the same file would fail.
    const std::string n = name + "-" + std::to_string(i);
    const std::string dst = i % 3 == 0   ? "/usr/lib/" + n + ".so"
                            : i % 3 == 1 ? "/usr/lib/" + n + ".d/lib.so"
                                         : "/usr/lib/" + n + ".dir";
    Result<void> r =
        mountInContainerNS(ctr.pid(), t / (i % 3 == 2 ? "host/sub" : "host/lib.so"), rootfs, dst);
    if (r) {
      ++attached;
    } else if (failures.size() < 5) {
      failures.push_back(r.error().message());
    }
    for (const char* suffix : {".so", ".d", ".dir"}) {
      std::string outside = "/" + n + suffix;
      ASSERT_NE(access(outside.c_str(), F_OK), 0) << "created outside: " << outside;
    }
  }
  kill(swapper.pid, SIGKILL);
  waitpid(swapper.pid, nullptr, 0);
  swapper.pid = -1;

  for (const std::string& point : ctr.mountPoints()) {
    if (point.find(name) == std::string::npos) continue;
    EXPECT_EQ(point.rfind(rootfs + "/", 0), 0u) << "mounted outside: " << point;
  }
  EXPECT_EQ(sortedLines(testsupport::listTree(t.path(), kRootfs)), sortedLines(outsideBefore));
  EXPECT_GT(attached, 0) << "no run succeeded; first failures: " << sortedLines(failures);
  RecordProperty("attached", attached);
  RecordProperty("failed", 400 - attached);
}

#ifdef MERVANE_MOUNTNS_PROBE
// As strace sees mountns_probe inject three binds, the third failing to
// attach: every descriptor opened carries close-on-exec, and per bind the
// handles come and go in the order of the passage (own namespace handle
// first; the container's closed before the own; the copy's handle closed
// last, after the way back).
TEST(MountInContainerNS, DescriptorFlagsAndReleaseOrder) {
  MERVANE_REQUIRE_PRIVILEGED();
#ifdef MERVANE_SANITIZED
  GTEST_SKIP() << "the sanitizer runtime opens files of its own and refuses to run under strace";
#endif
  MERVANE_SKIP_UNDER_EMULATION(
      "strace would trace the emulator's own calls and descriptors, not the hook's alone");
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_FAIL() << "strace is not installed";
  testsupport::TempDir t;
  testsupport::buildTree(t.path(), {file("host/lib.so", "lib"), dir("host/sub"), dir(kRootfs),
                                    file(std::string(kRootfs) + "/usr/lib/taken")});
  Container ctr;
  const std::string rootfs = t / kRootfs;
  const std::string trace = t / "trace";
  auto res = testsupport::runUnderStrace(
      trace,
      {MERVANE_MOUNTNS_PROBE, std::to_string(ctr.pid()), rootfs, t / "host/lib.so",
       "/usr/lib/lib.so", t / "host/sub", "/usr/local/sub", t / "host/sub", "/usr/lib/taken"},
      "", "setns,move_mount,close");
  ASSERT_TRUE(res.exited) << res.err;
  EXPECT_EQ(res.exitStatus, 1) << res.err;
  EXPECT_EQ(res.err, "move_mount to \"" + rootfs + "/usr/lib/taken\": invalid argument\n");

  const std::string calls = testsupport::readFile(trace);
  const auto traced = testsupport::tracedCalls(calls);
  std::string events;
  std::map<long, std::string> names;  // descriptor -> the handle it is
  for (const testsupport::TracedCall& c : traced) {
    const std::string& call = c.name;
    const std::string& line = c.line;
    const long result = c.result, arg = c.firstArg;
    std::string event;
    if (call == "openat" && line.find("\"/proc/self/ns/mnt\"") != std::string::npos) {
      event = "\nopen own";  // a new bind begins
      names[result] = "own";
    } else if (call == "openat" && line.find("/ns/mnt\"") != std::string::npos) {
      event = "open container";
      names[result] = "container";
    } else if (call == "open_tree" && result >= 0) {
      event = "open_tree";
      names[result] = "tree";
    } else if (call == "move_mount") {
      event = result == 0 ? "move_mount" : "move_mount failed";
    } else if ((call == "setns" || call == "close") && names.count(arg) != 0) {
      event = call + " " + names[arg];
      if (call == "close") names.erase(arg);
    }
    if (!event.empty()) events += (event[0] == '\n' || events.empty() ? "" : ", ") + event;
  }
  const std::string attached =
      "\nopen own, open container, open_tree, setns container, move_mount, setns own, "
      "close container, close own, close tree";
  const std::string refused =
      "\nopen own, open container, open_tree, setns container, move_mount failed, setns own, "
      "close container, close own, close tree";
  EXPECT_EQ(events, attached + attached + refused) << calls;
  const auto opened = testsupport::openedDescriptors(traced);
  EXPECT_GE(opened.opened, 3 * 5) << calls;  // per bind: 2 namespace handles, copy, root, place
  EXPECT_EQ(opened.withoutCloexec, "") << "descriptors without close-on-exec";
}
#endif

}  // namespace
}  // namespace mervane
