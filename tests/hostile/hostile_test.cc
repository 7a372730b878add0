// The whole built hook against hostile driver bundles and hostile container
// root filesystems. Every case has its expected outcome (the whole line, the
// exit status, the mounts in the container) and a canary: a directory beside
// the root filesystem that links in the rootfs point at, which must come out
// unchanged, while the test's own namespace gains no mount and every mount
// the container gains lies beneath its root filesystem, read-only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/container.h"
#include "tests/support/emulation.h"
#include "tests/support/privileged.h"
#include "tests/support/process.h"
#include "tests/support/supervise.h"
#include "tests/support/text.h"

namespace mervane {
namespace {

using testsupport::Container;
using testsupport::Entry;
using testsupport::Kind;
using testsupport::MountEntry;
using testsupport::quoteBytes;

// Where each case's container lives: in the test's own tmpfs over /run, so
// that a small tmpfs or a read-only mount for the rootfs stays private.
constexpr const char* kCase = "/run/mervane-hostile";
const std::string kRootfs = std::string(kCase) + "/rootfs";
const std::string kOutside = std::string(kCase) + "/outside";  // the canary

std::string summary(const Container& c, size_t n) {
  return "mervane: injected " + std::to_string(n) + " files into container c1 (pid " +
         std::to_string(c.pid()) + ", rootfs " + c.rootfs() + ")\n";
}

// "<mount point> <root in its file system>" of every read-only mount of the
// container beneath its rootfs, sorted; a writable one is listed with " RW".
std::vector<std::string> attached(const Container& c) {
  std::vector<std::string> out;
  for (const MountEntry& m : testsupport::mountsBeneath(c.pid(), c.rootfs())) {
    if (m.point == c.rootfs()) continue;  // the rootfs's own mount in some cases
    out.push_back(m.point + " " + m.root + (m.readOnly ? "" : " RW"));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> pointsOf(const std::vector<MountEntry>& mounts) {
  std::vector<std::string> out;
  for (const auto& m : mounts) out.push_back(m.point);
  std::sort(out.begin(), out.end());
  return out;
}

// Everything a case must leave alone: the canary tree and the test's own
// mounts; and every mount the container gained lies beneath its rootfs.
class Canary {
 public:
  Canary()
      : outside_(testsupport::listTree(kOutside)),
        own_(pointsOf(testsupport::mountsOf(getpid()))) {}

  void before(const Container& c) { ctr_ = pointsOf(c.mounts()); }

  void check(const Container& c, const std::string& row) const {
    EXPECT_EQ(testsupport::listTree(kOutside), outside_) << row << ": the canary changed";
    EXPECT_EQ(pointsOf(testsupport::mountsOf(getpid())), own_)
        << row << ": the test's namespace changed";
    std::set<std::string> was(ctr_.begin(), ctr_.end());
    for (const MountEntry& m : c.mounts()) {
      if (was.count(m.point) != 0) continue;
      EXPECT_TRUE(m.point.starts_with(c.rootfs() + "/"))
          << row << ": mount outside the rootfs: " << m.line;
      EXPECT_TRUE(m.readOnly) << row << ": writable mount: " << m.line;
    }
  }

 private:
  std::vector<std::string> outside_, own_, ctr_;
};

void freshCase() {
  umount2(kRootfs.c_str(), MNT_DETACH);  // a tmpfs or read-only bind of an earlier case
  std::filesystem::remove_all(kCase);
  testsupport::buildTree(kOutside, {{"canary", Kind::File, "canary"}, {"lib", Kind::Dir}});
}

void mountOrThrow(const char* src, const std::string& dst, const char* type, unsigned long flags,
                  const char* data) {
  if (mount(src, dst.c_str(), type, flags, data) != 0) {
    throw std::runtime_error("mount " + dst + ": " + strerror(errno));
  }
}

struct Row {
  std::string name;
  std::vector<Entry> bundle;                              // beneath /run/nvidia-bundle
  std::vector<Entry> rootfs;                              // beneath the rootfs
  std::function<void()> prepare;                          // after the trees, before the container
  std::function<std::string(const Container&)> wantLine;  // the whole of stderr
  std::vector<std::string> wantAttached;                  // "<point beneath rootfs> <mount root>"
};

void runRows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    freshCase();
    testsupport::makeDriverBundle(row.bundle);
    testsupport::buildTree(kRootfs, row.rootfs);
    if (row.prepare) row.prepare();
    Canary canary;
    Container c(kCase);
    canary.before(c);
    auto r = testsupport::runHook(c.state("c1"));
    ASSERT_FALSE(r.timedOut) << row.name;
    ASSERT_TRUE(r.exited) << row.name << ": ended by signal " << r.signal;
    const std::string want = row.wantLine(c);
    EXPECT_EQ(r.err, want) << row.name;
    EXPECT_EQ(r.exitStatus, want.starts_with("mervane: injected ") ? 0 : 1) << row.name;
    EXPECT_EQ(r.out, "") << row.name;
    std::vector<std::string> wantAttached;
    for (const auto& a : row.wantAttached) wantAttached.push_back(c.rootfs() + a);
    std::sort(wantAttached.begin(), wantAttached.end());
    EXPECT_EQ(attached(c), wantAttached) << row.name;
    canary.check(c, row.name);
  }
  freshCase();
  std::filesystem::remove_all(kCase);
}

const Entry kSmi = {"nvidia-smi", Kind::File, "smi"};

// A chain of n links lib/deep -> c1 -> c2 -> ... -> c<n-1> -> file, n links
// in all.
std::vector<Entry> linkChain(int n) {
  std::vector<Entry> e = {kSmi, {"chain/file", Kind::File, "end"}};
  for (int i = 1; i < n; ++i) {
    e.push_back({"chain/c" + std::to_string(i), Kind::Link,
                 i + 1 < n ? "c" + std::to_string(i + 1) : "file"});
  }
  e.push_back({"lib/deep", Kind::Link, n > 1 ? "../chain/c1" : "../chain/file"});
  return e;
}

TEST(HostileBundle, Entries) {
  MERVANE_REQUIRE_PRIVILEGED();
  MERVANE_REQUIRE_MOUNT_API();
  // One name holding every byte from 0x01 to 0xFF but "/" (254 bytes, within
  // NAME_MAX), and one name for each such byte alone behind an "n".
  std::string every;
  std::vector<Entry> allBytes = {kSmi};
  std::vector<std::string> allAttached = {"/usr/local/bin/nvidia-smi /nvidia-bundle/nvidia-smi"};
  for (int b = 1; b <= 0xFF; ++b) {
    if (b == '/') continue;
    every.push_back(static_cast<char>(b));
    std::string name = "n" + std::string(1, static_cast<char>(b));
    allBytes.push_back({"lib/" + name, Kind::File, name});
    allAttached.push_back("/usr/lib/" + name + " /nvidia-bundle/lib/" + name);
  }
  allBytes.push_back({"lib/" + every, Kind::File, "every"});
  allAttached.push_back("/usr/lib/" + every + " /nvidia-bundle/lib/" + every);

  const std::vector<Row> rows = {
      {"fifo, socket and device node are injected as files, never opened",
       {{"lib/fifo", Kind::Fifo},
        {"lib/sock", Kind::Socket},
        {"lib/null", Kind::CharDev, "1:3"},
        kSmi},
       {},
       nullptr,
       [](const Container& c) { return summary(c, 4); },
       {"/usr/lib/fifo /nvidia-bundle/lib/fifo", "/usr/lib/null /nvidia-bundle/lib/null",
        "/usr/lib/sock /nvidia-bundle/lib/sock",
        "/usr/local/bin/nvidia-smi /nvidia-bundle/nvidia-smi"}},
      {"a chain of 255 links resolves",
       linkChain(255),
       {},
       nullptr,
       [](const Container& c) { return summary(c, 2); },
       {"/usr/lib/deep /nvidia-bundle/chain/file",
        "/usr/local/bin/nvidia-smi /nvidia-bundle/nvidia-smi"}},
      {"a chain of 256 links fails the plan",
       linkChain(256),
       {},
       nullptr,
       [](const Container&) {
         return std::string("mervane: resolve bundle lib deep: resolveSymlinks: too many links\n");
       },
       {}},
      {"a loop of links fails the plan",
       {{"lib/a", Kind::Link, "b"}, {"lib/b", Kind::Link, "a"}, kSmi},
       {},
       nullptr,
       [](const Container&) {
         return std::string("mervane: resolve bundle lib a: resolveSymlinks: too many links\n");
       },
       {}},
      {"every byte from 0x01 to 0xFF in names",
       allBytes,
       {},
       nullptr,
       [n = allBytes.size()](const Container& c) { return summary(c, n); },
       allAttached},
  };
  runRows(rows);

  // The mount point of the fifo, socket and device is an empty regular file
  // (seen from the test's namespace, where nothing covers it).
  freshCase();
  testsupport::makeDriverBundle(rows[0].bundle);
  {
    Container c(kCase);
    auto r = testsupport::runHook(c.state("c1"));
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    for (const char* name : {"fifo", "sock", "null"}) {
      struct stat st;
      ASSERT_EQ(lstat((kRootfs + "/usr/lib/" + name).c_str(), &st), 0) << name;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
      EXPECT_EQ(st.st_size, 0) << name;
    }
  }
  freshCase();
}

// A failure line names hostile bytes raw where it prints a text with %s (the
// bind's src and dst) and quoted where it prints one with %q (the target).
TEST(HostileBundle, FailureLineWithHostileName) {
  MERVANE_REQUIRE_PRIVILEGED();
  MERVANE_REQUIRE_MOUNT_API();
  const std::string name = std::string("a b\t\x1b[31m\"\\\x7f\xff\xc3(", 12);
  const std::vector<Row> rows = {
      {"usr/lib is a regular file",
       {{"lib/" + name, Kind::File, "x"}, kSmi},
       {{"usr/lib", Kind::File, "not a directory"}},
       nullptr,
       [&](const Container& c) {
         return "mervane: inject /run/nvidia-bundle/lib/" + name + " -> /usr/lib/" + name +
                ": create parent of " + quoteBytes(c.rootfs() + "/usr/lib/" + name) + ": mkdir " +
                c.rootfs() + "/usr/lib: not a directory\n";
       },
       {}},
  };
  runRows(rows);
}

const std::vector<Entry> kTwoBinds = {{"lib/a.so", Kind::File, "a"}, kSmi};
const std::vector<std::string> kTwoAttached = {
    "/usr/lib/a.so /nvidia-bundle/lib/a.so", "/usr/local/bin/nvidia-smi /nvidia-bundle/nvidia-smi"};

TEST(HostileRootfs, Trees) {
  MERVANE_REQUIRE_PRIVILEGED();
  MERVANE_REQUIRE_MOUNT_API();
  auto readOnly = [] {
    mountOrThrow(kRootfs.c_str(), kRootfs, nullptr, MS_BIND, nullptr);
    mountOrThrow(nullptr, kRootfs, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr);
  };
  const std::vector<Row> rows = {
      {"usr is a link to a host directory missing beneath the rootfs: a dangling link",
       kTwoBinds,
       {{"usr", Kind::Link, kOutside}},
       nullptr,
       [](const Container& c) {
         return "mervane: inject /run/nvidia-bundle/lib/a.so -> /usr/lib/a.so: create parent of "
                "\"" +
                c.rootfs() + "/usr/lib/a.so\": mkdir " + c.rootfs() + "/usr: file exists\n";
       },
       {}},
      {"usr is a link to an absolute path that exists beneath the rootfs: followed there",
       kTwoBinds,
       {{"usr", Kind::Link, kOutside}, {kOutside.substr(1), Kind::Dir}},
       nullptr,
       [](const Container& c) { return summary(c, 2); },
       {kOutside + "/lib/a.so /nvidia-bundle/lib/a.so",
        kOutside + "/local/bin/nvidia-smi /nvidia-bundle/nvidia-smi"}},
      {"usr/lib climbs out with ..: stops at the rootfs",
       kTwoBinds,
       {{"usr/lib", Kind::Link, "../../../../../../.."}},
       nullptr,
       [](const Container& c) { return summary(c, 2); },
       {"/a.so /nvidia-bundle/lib/a.so", "/usr/local/bin/nvidia-smi /nvidia-bundle/nvidia-smi"}},
      {"the mount point is a link to a host file: its target is made beneath the rootfs",
       kTwoBinds,
       {{"usr/lib/a.so", Kind::Link, kOutside + "/canary"}, {kOutside.substr(1), Kind::Dir}},
       nullptr,
       [](const Container& c) { return summary(c, 2); },
       {"/usr/lib/a.so /nvidia-bundle/lib/a.so",
        "/usr/local/bin/nvidia-smi /nvidia-bundle/nvidia-smi"}},
      {"read-only rootfs: the first directory to create fails",
       kTwoBinds,
       {},
       readOnly,
       [](const Container& c) {
         return "mervane: inject /run/nvidia-bundle/lib/a.so -> /usr/lib/a.so: create parent of "
                "\"" +
                c.rootfs() + "/usr/lib/a.so\": mkdir " + c.rootfs() +
                "/usr: read-only file system\n";
       },
       {}},
      {"read-only rootfs with the mount points in place: the file is opened for writing",
       kTwoBinds,
       {{"usr/lib/a.so", Kind::File, "old"}, {"usr/local/bin/nvidia-smi", Kind::File, "old"}},
       readOnly,
       [](const Container& c) {
         return "mervane: inject /run/nvidia-bundle/lib/a.so -> /usr/lib/a.so: create target file "
                "\"" +
                c.rootfs() + "/usr/lib/a.so\": open " + c.rootfs() +
                "/usr/lib/a.so: read-only file system\n";
       },
       {}},
      {"full file system: no inode left",
       kTwoBinds,
       {},
       [] {
         mountOrThrow("tmpfs", kRootfs, "tmpfs", 0, "size=64k,nr_inodes=8");
         for (int i = 0;; ++i) {  // fill every inode
           std::string p = kRootfs + "/fill" + std::to_string(i);
           int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
           if (fd < 0) break;
           close(fd);
         }
       },
       [](const Container& c) {
         return "mervane: inject /run/nvidia-bundle/lib/a.so -> /usr/lib/a.so: create parent of "
                "\"" +
                c.rootfs() + "/usr/lib/a.so\": mkdir " + c.rootfs() +
                "/usr: no space left on device\n";
       },
       {}},
      {"full file system after the first bind: earlier bind stays",
       kTwoBinds,
       {},
       [] {
         mountOrThrow("tmpfs", kRootfs, "tmpfs", 0, "size=64k,nr_inodes=8");
         // The root and three free inodes: usr, usr/lib and a.so fit, then
         // usr/local does not.
         for (int i = 0; i < 4; ++i) {
           testsupport::writeFile(kRootfs + "/fill" + std::to_string(i), "");
         }
       },
       [](const Container& c) {
         return "mervane: inject /run/nvidia-bundle/nvidia-smi -> /usr/local/bin/nvidia-smi: "
                "create parent of \"" +
                c.rootfs() + "/usr/local/bin/nvidia-smi\": mkdir " + c.rootfs() +
                "/usr/local: no space left on device\n";
       },
       {"/usr/lib/a.so /nvidia-bundle/lib/a.so"}},
  };
  runRows(rows);
}

// A process of the container swaps a directory of the parent chain, or the
// mount point itself, with a link pointing out of the rootfs (renameat2
// RENAME_EXCHANGE, as fast as it can) while hooks run. Whatever each run
// ends with, nothing lands outside the rootfs and every mount is read-only.
TEST(HostileRootfs, SymlinkSwapDuringTheRun) {
  MERVANE_REQUIRE_PRIVILEGED();
  MERVANE_REQUIRE_MOUNT_API();
  constexpr int kRuns = 30;
  struct Swap {
    std::string name;
    std::vector<Entry> tree;  // beneath the rootfs
    std::string a, b;         // exchanged, beneath the rootfs
  };
  const std::vector<Swap> swaps = {
      {"usr/lib and a link to a host directory",
       {{"usr/lib", Kind::Dir}, {"usr/swap", Kind::Link, kOutside}},
       "usr/lib",
       "usr/swap"},
      {"usr/lib and a link climbing out with ..",
       {{"usr/lib", Kind::Dir}, {"usr/swap", Kind::Link, "../../../../.."}},
       "usr/lib",
       "usr/swap"},
      {"the mount point and a link to the host canary",
       {{"usr/lib/a.so", Kind::File}, {"usr/lib/swap", Kind::Link, kOutside + "/canary"}},
       "usr/lib/a.so",
       "usr/lib/swap"},
  };
  int ok = 0, failed = 0;
  std::set<std::string> lines;
  for (const Swap& swap : swaps) {
    for (int i = 0; i < kRuns; ++i) {
      const std::string row = swap.name + ", run " + std::to_string(i);
      SCOPED_TRACE(row);
      freshCase();
      testsupport::makeDriverBundle(kTwoBinds);
      testsupport::buildTree(kRootfs, swap.tree);
      Canary canary;
      Container c(kCase);
      canary.before(c);
      pid_t swapper = fork();
      ASSERT_GE(swapper, 0);
      if (swapper == 0) {
        const std::string a = kRootfs + "/" + swap.a, b = kRootfs + "/" + swap.b;
        for (;;) renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
      }
      auto r = testsupport::runHook(c.state("c1"));
      kill(swapper, SIGKILL);
      waitpid(swapper, nullptr, 0);
      ASSERT_FALSE(r.timedOut) << row;
      ASSERT_TRUE(r.exited) << row;
      EXPECT_EQ(r.err.rfind("mervane: ", 0), 0u) << row << ": " << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << row << ": " << r.err;
      (r.exitStatus == 0 ? ok : failed)++;
      if (r.exitStatus != 0) lines.insert(r.err);
      canary.check(c, row);
    }
  }
  freshCase();
  std::filesystem::remove_all(kCase);
  std::printf("symlink swap: %d runs succeeded, %d failed\n", ok, failed);
  for (const auto& l : lines) std::printf("  %s", l.c_str());
}

// An object put at a file target between the hook's lookup, which found
// nothing, and its creation: the supervisor puts it there while the hook
// waits in the creating openat2, so the race is met on every run. The
// creation is O_EXCL: the object is never opened for writing (inotify sees no
// write-close of it), and it counts as existing: the copy is attached over it.
TEST(HostileRootfs, ObjectPutInPlaceBeforeTheCreation) {
  MERVANE_REQUIRE_PRIVILEGED();
  MERVANE_REQUIRE_SECCOMP_FILTER();
  MERVANE_REQUIRE_MOUNT_API();
  const std::string target = kRootfs + "/usr/lib/a.so";
  struct Race {
    std::string name;
    std::function<void()> put;
  };
  const std::vector<Race> races = {
      {"a regular file", [&] { testsupport::writeFile(target, "raced"); }},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(target.c_str(), 0644), 0) << strerror(errno); }},
  };
  for (const Race& race : races) {
    SCOPED_TRACE(race.name);
    freshCase();
    testsupport::makeDriverBundle(kTwoBinds);
    // No usr/lib: the first creation fails, the parent step makes the chain,
    // the lookup finds nothing, and the creation follows.
    testsupport::buildTree(kRootfs, {{"usr", Kind::Dir}});
    Canary canary;
    Container c(kCase);
    canary.before(c);
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    int creations = 0, raced = 0;
    testsupport::Fault fault;
    fault.before = [&](const testsupport::Call& call) {
      if (call.name != "openat2" || call.path != "usr/lib/a.so" || (call.flags & O_CREAT) == 0) {
        return;
      }
      // The second creation of the target is the one after the lookup.
      if (++creations != 2) return;
      race.put();
      raced += inotify_add_watch(watch, target.c_str(), IN_CLOSE_WRITE | IN_OPEN) >= 0;
    };
    auto run = testsupport::runSupervised(MERVANE_HOOK_PATH, c.state("c1"), fault);
    ASSERT_TRUE(run.process.exited) << run.process.err;
    EXPECT_EQ(raced, 1) << "the creation after the lookup was never met";
    EXPECT_EQ(run.process.err, summary(c, 2));
    EXPECT_EQ(run.process.exitStatus, 0);
    std::string seen;
    char buf[4096];
    for (ssize_t n; (n = read(watch, buf, sizeof buf)) > 0;) {
      for (char* at = buf; at < buf + n;) {
        auto* ev = reinterpret_cast<struct inotify_event*>(at);
        if ((ev->mask & IN_CLOSE_WRITE) != 0) seen += " close-write";
        if ((ev->mask & IN_OPEN) != 0) seen += " open";
        at += sizeof *ev + ev->len;
      }
    }
    close(watch);
    EXPECT_EQ(seen, "") << "the raced object was opened";
    if (race.name == "a regular file") {
      EXPECT_EQ(testsupport::readFile(target), "raced");
    }
    EXPECT_EQ(attached(c),
              (std::vector<std::string>{
                  c.rootfs() + "/usr/lib/a.so /nvidia-bundle/lib/a.so",
                  c.rootfs() + "/usr/local/bin/nvidia-smi /nvidia-bundle/nvidia-smi"}));
    canary.check(c, race.name);
  }
  freshCase();
  std::filesystem::remove_all(kCase);
}

// config.json comes from whoever set up the bundle: a NUL byte in root.path
// must not make the hook act on the shorter path before it (a C string ends
// there). Every lookup of such a path fails with "invalid argument", as the
// read of config.json does for a NUL in the bundle path, and nothing is
// created or mounted, least of all in the directory the prefix names.
TEST(HostileConfig, NulInRootPath) {
  MERVANE_REQUIRE_PRIVILEGED();
  MERVANE_REQUIRE_MOUNT_API();
  freshCase();
  testsupport::makeDriverBundle(kTwoBinds);
  Canary canary;
  Container c(kCase);
  canary.before(c);
  // root.path: <outside>\0/rootfs; the text before the NUL is the canary.
  testsupport::writeFile(c.bundle() + "/config.json",
                         R"({"root":{"path":")" + kOutside + R"(\u0000/rootfs"}})");
  const std::string rootfs = kOutside + std::string(1, '\0') + "/rootfs";
  auto r = testsupport::runHook(c.state("c1"));
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.err,
            "mervane: inject /run/nvidia-bundle/lib/a.so -> /usr/lib/a.so: create parent of " +
                quoteBytes(rootfs + "/usr/lib/a.so") + ": mkdir " + kOutside +
                std::string(1, '\0') + ": invalid argument\n");
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(testsupport::mountsBeneath(c.pid(), kOutside).size(), 0u);
  canary.check(c, "NUL in root.path");
  freshCase();
  std::filesystem::remove_all(kCase);
}

}  // namespace
}  // namespace mervane
