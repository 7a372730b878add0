// Fault injection into the real, built hook: every watched system call of a
// whole invocation (the bind path, and the plan before it) is made to fail
// in turn, one run per call, by a seccomp supervisor (supervise.h). For each
// fault the test asserts:
//  - the exact line on stderr and the exit status;
//  - no descriptor leaked: at exit_group only stdin, stdout and stderr are
//    open (plus the one descriptor whose close the supervisor refused, since
//    a refused close is never made);
//  - the hook back in its own mount namespace at exit, or the run ended with
//    the failed return as its message;
//  - the binds before the failing one still attached, read-only, and none
//    after it; nothing mounted in the test's own namespace; no writable copy
//    of a bundle object attached anywhere;
//  - the line once in a stand-in system log (/dev/log on a private /dev),
//    with the severity of the outcome, unless the fault hit the log's own
//    socket or send: then nothing there, and nothing else changed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/container.h"
#include "tests/support/privileged.h"
#include "tests/support/supervise.h"
#include "tests/support/systemlog.h"
#include "tests/support/text.h"

namespace mervane {
namespace {

using testing::Call;
using testing::Container;
using testing::Entry;
using testing::Kind;
using testing::MountEntry;
using testing::quoteBytes;

struct Bind {
  std::string src, dst;
  std::string mountRoot;  // the mount's root within the /run tmpfs
};

// The driver bundle of every run: a file, a directory, a link to the file
// (same src, its own dst) and the tool. The rootfs starts empty, so the
// first bind creates /usr and /usr/lib, the tool /usr/local and its bin.
const std::vector<Entry> kBundle = {
    {"lib/a.so", Kind::File, "a"},
    {"lib/b/x", Kind::File, "x"},
    {"lib/liba.so", Kind::Link, "a.so"},
    {"nvidia-smi", Kind::File, "smi"},
};
const std::vector<std::string> kEntries = {"a.so", "b", "liba.so", "nvidia-smi"};
const std::vector<Bind> kBinds = {
    {"/run/nvidia-bundle/lib/a.so", "/usr/lib/a.so", "/nvidia-bundle/lib/a.so"},
    {"/run/nvidia-bundle/lib/b", "/usr/lib/b", "/nvidia-bundle/lib/b"},
    {"/run/nvidia-bundle/lib/a.so", "/usr/lib/liba.so", "/nvidia-bundle/lib/a.so"},
    {"/run/nvidia-bundle/nvidia-smi", "/usr/local/bin/nvidia-smi", "/nvidia-bundle/nvidia-smi"},
};

// The errno each system call is failed with.
int errnoFor(const std::string& syscall) {
  static const std::map<std::string, int> table = {
      {"newfstatat", EACCES},   {"openat", EACCES}, {"openat2", EACCES}, {"open_tree", EPERM},
      {"mount_setattr", EPERM}, {"unshare", EPERM}, {"setns", EPERM},    {"mkdirat", EROFS},
      {"move_mount", EPERM},    {"close", EIO},     {"getdents64", EIO}, {"readlinkat", EACCES},
      {"socket", EMFILE},       {"sendto", EAGAIN},  // EAGAIN: the log's queue is full
  };
  return table.at(syscall);
}

std::string errText(int err) {
  switch (err) {
    case EACCES:
      return "permission denied";
    case EPERM:
      return "operation not permitted";
    case EROFS:
      return "read-only file system";
    case EIO:
      return "input/output error";
  }
  return "errno " + std::to_string(err);
}

// What one fault must lead to.
struct Want {
  bool inject = true;  // false: a call of the loader or a sanitizer runtime
  std::string line;    // the whole of stderr
  int status = 1;
  size_t attached = 0;    // binds attached in the container, from the first
  bool stranded = false;  // the hook stays in the container's namespace
  int keptFd = -1;        // the descriptor whose close was refused
  bool logged = true;     // the line reaches the system log
};

// Where each bind's calls lie in a trace: from its source status to the
// third close after the way back (container handle, own handle, copy).
std::vector<std::pair<size_t, size_t>> bindRegions(const std::vector<Call>& trace) {
  std::vector<std::pair<size_t, size_t>> regions;
  size_t i = 0;
  for (const Bind& b : kBinds) {
    while (i < trace.size() &&
           !(trace[i].name == "newfstatat" && trace[i].path == b.src && trace[i].flags == 0)) {
      ++i;
    }
    size_t start = i, setns = 0, closes = 0;
    for (; i < trace.size(); ++i) {
      if (trace[i].name == "setns") ++setns;
      if (setns == 2 && trace[i].name == "close" && ++closes == 3) break;
    }
    regions.emplace_back(start, i);
    ++i;
  }
  return regions;
}

// Where the hook's own calls begin in a trace: at the open of config.json.
size_t ownStart(const std::vector<Call>& trace, const std::string& config) {
  size_t i = 0;
  while (i < trace.size() && !(trace[i].name == "openat" && trace[i].path == config)) ++i;
  return i;
}

Want expectFor(const std::vector<Call>& trace, size_t at, const Container& c) {
  const Call& call = trace[at];
  const std::string e = errText(errnoFor(call.name));
  const std::string bundleLib = "/run/nvidia-bundle/lib";
  const std::string config = c.bundle() + "/config.json";
  const std::string pid = std::to_string(c.pid());
  Want ok{
      true,
      "mervane: injected 4 files into container c1 (pid " + pid + ", rootfs " + c.rootfs() + ")\n",
      0,
      kBinds.size(),
      false,
      -1,
      true};
  auto skip = [] {
    Want w;
    w.inject = false;
    return w;
  };
  auto fails = [&](const std::string& msg, size_t attached) {
    return Want{true, "mervane: " + msg + "\n", 1, attached, false, -1, true};
  };
  auto tolerated = [&] {
    Want w = ok;
    if (call.name == "close") w.keptFd = call.fd;
    return w;
  };

  // The C library's start-up makes watched calls of its own before main
  // (glibc 2.41's static start-up reads /proc/self/exe, 2.36's makes none).
  // The hook's own first watched call is the open of config.json: what
  // comes before it is not the hook's and is never failed.
  if (at < ownStart(trace, config)) return skip();
  const auto regions = bindRegions(trace);
  if (at < regions[0].first) {
    // The plan: config.json, the listing, then the resolution of each entry
    // in listing order and of the tool. A component is examined by lstat or
    // by a readlink that doubles as one. An entry's resolution is known by
    // the examination of its own listed path; what comes before the first
    // (the library directory's own components) counts for the first entry,
    // and the walk from "/run" after the last entry is the tool's.
    auto examines = [](const Call& c) {
      return (c.name == "newfstatat" && c.flags == AT_SYMLINK_NOFOLLOW) || c.name == "readlinkat";
    };
    size_t entry = 0;
    bool started = false;
    for (size_t j = ownStart(trace, config); j <= at; ++j) {
      if (!examines(trace[j])) continue;
      started = true;
      for (size_t k = entry + 1; k + 1 < kEntries.size(); ++k) {
        if (trace[j].path == bundleLib + "/" + kEntries[k]) entry = k;
      }
      if (entry == kEntries.size() - 2 && trace[j].path == "/run") entry = kEntries.size() - 1;
    }
    const std::string name = kEntries[entry];
    const std::string what =
        name == "nvidia-smi" ? "resolve bundle nvidia-smi: " : "resolve bundle lib " + name + ": ";
    // A readlink right after the lstat of the same path reads a known link;
    // any other examines the component, and its failure reads as lstat's.
    const bool knownLink = call.name == "readlinkat" && at > 0 &&
                           trace[at - 1].name == "newfstatat" && trace[at - 1].path == call.path;
    if (call.name == "openat" && call.path == config) {
      return fails("read config.json: open " + config + ": " + e, 0);
    }
    if (call.name == "openat" && call.path == bundleLib) {
      return fails("read bundle lib dir " + bundleLib + " (is the nvidia-bundle mounted?): open " +
                       bundleLib + ": " + e,
                   0);
    }
    if (call.name == "getdents64") {
      return fails("read bundle lib dir " + bundleLib +
                       " (is the nvidia-bundle mounted?): readdirent " + bundleLib + ": " + e,
                   0);
    }
    if (call.name == "close" && (call.link == config || call.link == bundleLib)) return tolerated();
    if (call.name == "newfstatat" && call.flags == AT_SYMLINK_NOFOLLOW && started) {
      return fails(what + "lstat " + call.path + ": " + e, 0);
    }
    if (call.name == "readlinkat" && started) {
      return fails(what + (knownLink ? "readlink " : "lstat ") + call.path + ": " + e, 0);
    }
    return skip();
  }

  if (at > regions.back().second) {
    // After the last bind: the system log, from its socket to the close of
    // the socket; then the runtime's exit. No fault there changes the line or
    // the status; one in the log's socket or send keeps the line out of the
    // log.
    size_t from = regions.back().second + 1;
    while (from < trace.size() && trace[from].name != "socket") ++from;
    size_t to = from;
    while (to < trace.size() &&
           !(trace[to].name == "close" && trace[to].link.starts_with("socket:"))) {
      ++to;
    }
    if (at < from || at > to) return skip();
    Want w = tolerated();
    w.logged = call.name != "socket" && call.name != "sendto";
    return w;
  }
  size_t k = 0;
  while (k < regions.size() && !(at >= regions[k].first && at <= regions[k].second)) ++k;
  if (k == regions.size()) return skip();
  const Bind& b = kBinds[k];
  const std::string target = c.rootfs() + b.dst;
  const std::string q = quoteBytes(target);
  const std::string inject = "inject " + b.src + " -> " + b.dst + ": ";
  const std::string rel = b.dst.substr(1);
  // The directory of the parent chain that an element name stands for.
  auto chainDir = [&](const std::string& elem) {
    size_t pos = rel.find(elem + "/");
    return c.rootfs() + "/" + rel.substr(0, pos + elem.size());
  };
  // Counts the calls named n in this bind before position at.
  auto before = [&](const std::string& n) {
    size_t count = 0;
    for (size_t j = regions[k].first; j < at; ++j) count += trace[j].name == n;
    return count;
  };
  const unsigned long long kind = call.flags & ~static_cast<unsigned long long>(O_CLOEXEC);

  if (call.name == "newfstatat" && call.path == b.src && call.flags == 0 &&
      at == regions[k].first) {
    return fails(inject + "stat source " + quoteBytes(b.src) + ": " + e, k);
  }
  if (call.name == "openat" && call.path == "/proc/self/ns/mnt") {
    return fails(inject + "open self mount ns: open /proc/self/ns/mnt: " + e, k);
  }
  // The clean run's container had another pid.
  if (call.name == "openat" && call.path.starts_with("/proc/") && call.path.ends_with("/ns/mnt")) {
    return fails(inject + "open mount ns for pid " + pid + ": open /proc/" + pid + "/ns/mnt: " + e,
                 k);
  }
  if (call.name == "open_tree")
    return fails(inject + "open_tree " + quoteBytes(b.src) + ": " + e, k);
  if (call.name == "mount_setattr") return fails(inject + "mount_setattr ro: " + e, k);
  if (call.name == "unshare") return fails(inject + "unshare fs: " + e, k);
  if (call.name == "setns" && before("setns") == 0) {
    return fails(inject + "setns into pid " + pid + " mount ns: " + e, k);
  }
  if (call.name == "setns") {
    Want w = fails(inject + "restore mount ns: " + e, k + 1);
    w.stranded = true;
    return w;
  }
  if (call.name == "move_mount") return fails(inject + "move_mount to " + q + ": " + e, k);
  if (call.name == "close" && call.link == target && before("move_mount") == 0) {
    // The new, empty mount point file: its close is the result.
    Want w = fails(inject + "close " + target + ": " + e, k);
    w.keptFd = call.fd;
    return w;
  }
  if (call.name == "close") return tolerated();
  // The root filesystem is looked up by plain path: a failed lookup leads
  // to its creation, which finds it there.
  if (call.name == "openat" && call.path == c.rootfs()) return tolerated();
  if (call.name == "mkdirat" && call.path == rel.substr(rel.rfind('/') + 1)) {
    return fails(inject + "create target dir " + q + ": mkdir " + target + ": " + e, k);
  }
  if (call.name == "mkdirat") {
    return fails(inject + "create parent of " + q + ": mkdir " + chainDir(call.path) + ": " + e, k);
  }
  if (call.name == "openat2") {
    // A failed lookup in the parent chain is never reported by itself: it
    // leads to a creation, which finds the directory there. So does the
    // first attempt at a new file target (created exclusively).
    if ((kind & O_EXCL) != 0 || kind == (O_PATH | O_DIRECTORY)) return tolerated();
    if (call.path == rel && kind == (O_PATH | O_NOFOLLOW)) {
      return fails(inject + "move_mount to " + q + ": " + e, k);  // the place to attach onto
    }
    if (call.path == rel)
      return fails(inject + "create target file " + q + ": open " + target + ": " + e, k);
    if ((kind & ~static_cast<unsigned long long>(O_DIRECTORY)) == (O_PATH | O_NOFOLLOW)) {
      // The directory just created, looked up to go on beneath it.
      return fails(inject + "create parent of " + q + ": mkdir " + chainDir(call.path) + ": " + e,
                   k);
    }
  }
  ADD_FAILURE() << "no expectation for " << describe(call) << " in the bind of " << b.dst;
  return skip();
}

std::vector<std::string> mountPoints(const std::vector<MountEntry>& mounts) {
  std::vector<std::string> out;
  for (const auto& m : mounts) out.push_back(m.point);
  return out;
}

// Each run's container lives at the same place, so that the paths in the
// clean run's trace are those of every faulted run.
constexpr const char* kContainerDir = "/run/mervane-fault";

std::unique_ptr<Container> freshContainer() {
  std::filesystem::remove_all(kContainerDir);
  return std::make_unique<Container>(kContainerDir,
                                     std::vector<Entry>{{"etc/canary", Kind::File, "canary"}});
}

TEST(FaultInjection, EveryWatchedCallFailsInTurn) {
  MERVANE_REQUIRE_PRIVILEGED();
  testing::makeDriverBundle(kBundle);
  testing::PrivateDev dev;
  testing::LogReceiver log("/dev/log");
  const ino_t ownNs = testing::nsInode("/proc/self/ns/mnt");
  const auto ownMounts = mountPoints(testing::mountsOf(getpid()));

  // The clean run gives the calls to fail, in order.
  std::vector<Call> trace;
  {
    auto cp = freshContainer();
    const Container& c = *cp;
    auto run = testing::runSupervised(MERVANE_HOOK_PATH, c.state("c1"), {});
    ASSERT_EQ(run.process.err, "mervane: injected 4 files into container c1 (pid " +
                                   std::to_string(c.pid()) + ", rootfs " + c.rootfs() + ")\n");
    ASSERT_EQ(run.process.exitStatus, 0);
    ASSERT_EQ(log.take().size(), 1u);
    trace = run.trace;
    // Whatever comes before the hook's own first call touches neither the
    // bundle nor the container: only the C library's start-up is left out.
    const size_t own = ownStart(trace, c.bundle() + "/config.json");
    ASSERT_LT(own, trace.size()) << "config.json was never opened";
    for (size_t i = 0; i < own; ++i) {
      EXPECT_FALSE(trace[i].path.starts_with("/run")) << describe(trace[i]);
    }
  }

  int injected = 0, runs = 0;
  std::map<std::string, int> perSyscall;
  for (size_t at = 0; at < trace.size(); ++at) {
    const Call& call = trace[at];
    if (call.name == "exit_group") continue;
    auto cp = freshContainer();
    const Container& c = *cp;
    const Want want = expectFor(trace, at, c);
    if (!want.inject) continue;
    const std::string row = describe(call);
    SCOPED_TRACE(row);
    const int err = errnoFor(call.name);
    auto run =
        testing::runSupervised(MERVANE_HOOK_PATH, c.state("c1"), {call.name, call.occurrence, err});
    ++runs;
    injected += run.injected;
    perSyscall[call.name] += run.injected;
    ASSERT_FALSE(run.process.timedOut) << row;
    ASSERT_TRUE(run.process.exited) << row << ": ended by signal " << run.process.signal;
    EXPECT_EQ(run.injected, 1) << row << ": the fault was not met";
    EXPECT_EQ(run.process.err, want.line) << row;
    EXPECT_EQ(run.process.exitStatus, want.status) << row;
    EXPECT_EQ(run.process.out, "") << row;
    const auto logged = log.take();
    if (want.logged) {
      const std::string tail = "]: " + want.line.substr(0, want.line.size() - 1);
      ASSERT_EQ(logged.size(), 1u) << row << ": " << ::testing::PrintToString(logged);
      EXPECT_TRUE(logged[0].starts_with(want.status == 0 ? "<30>" : "<27>")) << row << logged[0];
      EXPECT_TRUE(logged[0].ends_with(tail)) << row << ": " << logged[0];
    } else {
      EXPECT_EQ(logged, std::vector<std::string>{}) << row;
    }

    ASSERT_TRUE(run.sawExit) << row;
    std::vector<std::string> wantFds = {"0 -> ", "1 -> ", "2 -> "};
    if (want.keptFd >= 0) wantFds.push_back(std::to_string(want.keptFd) + " -> ");
    std::vector<std::string> fds;
    for (const auto& f : run.fdsAtExit) fds.push_back(f.substr(0, f.find(" -> ") + 4));
    std::sort(wantFds.begin(), wantFds.end());
    EXPECT_EQ(fds, wantFds) << row << ": open at exit:\n"
                            << ::testing::PrintToString(run.fdsAtExit);

    const ino_t ctrNs = testing::nsInode("/proc/" + std::to_string(c.pid()) + "/ns/mnt");
    EXPECT_EQ(run.mountNsAtExit, want.stranded ? ctrNs : ownNs)
        << row
        << (want.stranded ? ": not left in the container's namespace"
                          : ": not back in its own namespace");

    // Exactly the binds before the failing one are attached, read-only.
    auto mounts = testing::mountsBeneath(c.pid(), c.rootfs());
    std::vector<std::string> wantPoints, gotPoints;
    for (size_t i = 0; i < want.attached; ++i) {
      wantPoints.push_back(c.rootfs() + kBinds[i].dst + " " + kBinds[i].mountRoot + " ro");
    }
    for (const auto& m : mounts)
      gotPoints.push_back(m.point + " " + m.root + (m.readOnly ? " ro" : " rw"));
    EXPECT_EQ(gotPoints, wantPoints) << row;
    // Nothing of it reached the test's own namespace.
    EXPECT_EQ(mountPoints(testing::mountsOf(getpid())), ownMounts) << row;
    EXPECT_EQ(testing::readFile(c.rootfs() + "/etc/canary"), "canary") << row;
  }
  std::filesystem::remove_all(kContainerDir);
  std::string summary;
  for (auto& [name, n] : perSyscall) summary += " " + name + "=" + std::to_string(n);
  std::printf("fault injection: %d runs, %d faults injected:%s\n", runs, injected, summary.c_str());
  EXPECT_EQ(injected, runs);
  // Every call of the bind path was failed at least once.
  for (const char* name :
       {"newfstatat", "openat", "openat2", "open_tree", "mount_setattr", "unshare", "setns",
        "mkdirat", "move_mount", "close", "getdents64", "readlinkat", "socket", "sendto"}) {
    EXPECT_GT(perSyscall[name], 0) << name << " was never failed";
  }
}

// The clean run itself: one passage into the container's namespace and back
// per bind, the copy made before the passage, the mount point made and the
// copy attached inside it, every descriptor opened close-on-exec, and one
// non-blocking datagram to /dev/log at the end.
TEST(FaultInjection, CleanRunShape) {
  MERVANE_REQUIRE_PRIVILEGED();
  testing::makeDriverBundle(kBundle);
  testing::TempDir tmp;
  Container c(tmp.path());
  auto run = testing::runSupervised(MERVANE_HOOK_PATH, c.state("c1"), {});
  ASSERT_EQ(run.process.exitStatus, 0) << run.process.err;
  const auto regions = bindRegions(run.trace);
  ASSERT_EQ(regions.size(), kBinds.size());
  // The plan examines every library entry by its own lstat before the first
  // bind, so a bundle that changed since its listing fails before anything
  // is mounted.
  for (size_t k = 0; k + 1 < kEntries.size(); ++k) {
    const std::string path = "/run/nvidia-bundle/lib/" + kEntries[k];
    size_t lstats = 0;
    for (size_t i = 0; i < regions[0].first; ++i) {
      const Call& call = run.trace[i];
      lstats += call.name == "newfstatat" && call.flags == AT_SYMLINK_NOFOLLOW && call.path == path;
    }
    EXPECT_EQ(lstats, 1u) << "lstat of " << path << " before the first bind";
  }
  for (size_t k = 0; k < regions.size(); ++k) {
    SCOPED_TRACE(kBinds[k].dst);
    std::vector<std::string> order;
    for (size_t i = regions[k].first; i <= regions[k].second && i < run.trace.size(); ++i) {
      const std::string& n = run.trace[i].name;
      if (n == "open_tree" || n == "mount_setattr" || n == "unshare" || n == "setns" ||
          n == "move_mount") {
        order.push_back(n);
      } else if ((n == "mkdirat" || n == "openat2") &&
                 (order.empty() || order.back() != "confined")) {
        order.push_back("confined");
      }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"open_tree", "mount_setattr", "unshare", "setns",
                                               "confined", "move_mount", "setns"}));
  }
  for (const Call& call : run.trace) {
    if (call.name == "openat" || call.name == "openat2") {
      EXPECT_NE(call.flags & O_CLOEXEC, 0u) << describe(call);
    }
    if (call.name == "open_tree") {
      EXPECT_NE(call.flags & OPEN_TREE_CLOEXEC, 0u) << describe(call);
    }
  }
  // The log: one socket, one send to /dev/log on it, neither ever waiting.
  std::vector<std::string> logCalls;
  for (const Call& call : run.trace) {
    if (call.name == "socket" || call.name == "sendto") {
      char flags[32];
      std::snprintf(flags, sizeof flags, "%#llx", call.flags);
      logCalls.push_back(call.name + " " + call.path + " " + flags);
    }
  }
  char type[32], flags[32];
  std::snprintf(type, sizeof type, "%#x", SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK);
  std::snprintf(flags, sizeof flags, "%#x", MSG_DONTWAIT | MSG_NOSIGNAL);
  EXPECT_EQ(logCalls, (std::vector<std::string>{"socket  " + std::string(type),
                                                "sendto /dev/log " + std::string(flags)}));
}

}  // namespace
}  // namespace mervane
