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
#include "tests/support/emulation.h"
#include "tests/support/privileged.h"
#include "tests/support/supervise.h"
#include "tests/support/systemlog.h"
#include "tests/support/text.h"

namespace mervane {
namespace {

using testsupport::Call;
using testsupport::Container;
using testsupport::Entry;
using testsupport::Kind;
using testsupport::MountEntry;
using testsupport::quoteBytes;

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

// The parts of a trace, each found by the one call that begins it, so that
// the order of the calls within a part is written down nowhere here (the
// clean run's shape is checked once, in CleanRunShape):
//  - the C library's start-up, before the hook's own first call, the open
//    of config.json (glibc 2.41's static start-up reads /proc/self/exe,
//    2.36's makes no watched call): never failed;
//  - the plan, up to the first bind;
//  - bind k, from the status of its source (newfstatat without flags) up to
//    the next bind, the last one up to the system log;
//  - the system log, from its socket to the socket's close; then the exit.
struct Parts {
  size_t own = 0;
  std::vector<size_t> binds;  // where each bind of kBinds begins
  size_t logFrom = 0, logTo = 0;

  size_t bindEnd(size_t k) const { return k + 1 < binds.size() ? binds[k + 1] : logFrom; }
};

Parts partsOf(const std::vector<Call>& trace, const std::string& config) {
  Parts p;
  auto find = [&](size_t from, auto&& is) {
    while (from < trace.size() && !is(trace[from])) ++from;
    return from;
  };
  p.own = find(0, [&](const Call& c) { return c.name == "openat" && c.path == config; });
  size_t at = p.own;
  for (const Bind& b : kBinds) {
    at = find(at, [&](const Call& c) {
      return c.name == "newfstatat" && c.path == b.src && c.flags == 0;
    });
    p.binds.push_back(at++);
  }
  p.logFrom = find(p.binds.back(), [](const Call& c) { return c.name == "socket"; });
  p.logTo = find(p.logFrom,
                 [](const Call& c) { return c.name == "close" && c.link.starts_with("socket:"); });
  return p;
}

// What the faults of one run are checked against.
struct Setting {
  const Container& c;
  ino_t ownNs;  // the hook's own mount namespace: the test's
};

Want success(const Setting& s) {
  return Want{true,
              "mervane: injected 4 files into container c1 (pid " + std::to_string(s.c.pid()) +
                  ", rootfs " + s.c.rootfs() + ")\n",
              0,
              kBinds.size(),
              false,
              -1,
              true};
}

Want failure(const std::string& msg, size_t attached) {
  return Want{true, "mervane: " + msg + "\n", 1, attached, false, -1, true};
}

// A failure the hook shrugs off: it succeeds, and a refused close leaves its
// descriptor open.
Want tolerated(const Call& call, const Setting& s) {
  Want w = success(s);
  if (call.name == "close") w.keptFd = call.fd;
  return w;
}

Want notInjected() {
  Want w;
  w.inject = false;
  return w;
}

// The plan: config.json, the listing, then the resolution of each entry in
// listing order and of the tool. A component is examined by lstat or by a
// readlink that doubles as one. An entry's resolution is known by the
// examination of its own listed path; what comes before the first (the
// library directory's own components) counts for the first entry, and the
// walk from "/run" after the last entry is the tool's.
Want inPlan(const std::vector<Call>& trace, size_t at, const Parts& parts, const Setting& s) {
  const Call& call = trace[at];
  const std::string e = errText(errnoFor(call.name));
  const std::string bundleLib = "/run/nvidia-bundle/lib";
  const std::string config = s.c.bundle() + "/config.json";
  auto examines = [](const Call& c) {
    return (c.name == "newfstatat" && c.flags == AT_SYMLINK_NOFOLLOW) || c.name == "readlinkat";
  };
  size_t entry = 0;
  bool started = false;
  for (size_t j = parts.own; j <= at; ++j) {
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
  const bool knownLink = call.name == "readlinkat" && at > parts.own &&
                         trace[at - 1].name == "newfstatat" && trace[at - 1].path == call.path;
  const std::string listing =
      "read bundle lib dir " + bundleLib + " (is the nvidia-bundle mounted?): ";
  if (call.name == "openat" && call.path == config) {
    return failure("read config.json: open " + config + ": " + e, 0);
  }
  if (call.name == "openat" && call.path == bundleLib) {
    return failure(listing + "open " + bundleLib + ": " + e, 0);
  }
  if (call.name == "getdents64") return failure(listing + "readdirent " + bundleLib + ": " + e, 0);
  if (call.name == "close" && (call.link == config || call.link == bundleLib)) {
    return tolerated(call, s);
  }
  if (call.name == "newfstatat" && call.flags == AT_SYMLINK_NOFOLLOW && started) {
    return failure(what + "lstat " + call.path + ": " + e, 0);
  }
  if (call.name == "readlinkat" && started) {
    return failure(what + (knownLink ? "readlink " : "lstat ") + call.path + ": " + e, 0);
  }
  return notInjected();
}

// One call of a bind's part, with what its failure messages are made of.
struct BindCall {
  const Call& call;
  const Bind& bind;
  const Setting& s;
  std::string e;       // the error text of the fault
  std::string target;  // the mount point on the host: rootfs and dst
  std::string q;       // target quoted
  std::string rel;     // dst beneath the root filesystem
  bool retried;        // an exclusive creation of the same name came earlier in the bind

  // The directory of the parent chain that an element name stands for.
  std::string chainDir(const std::string& elem) const {
    const size_t pos = rel.find(elem + "/");
    return s.c.rootfs() + "/" + rel.substr(0, pos + elem.size());
  }
  // Open flags without O_CLOEXEC.
  unsigned long long kind() const {
    return call.flags & ~static_cast<unsigned long long>(O_CLOEXEC);
  }
  bool is(const char* name) const { return call.name == name; }
  std::string pid() const { return std::to_string(s.c.pid()); }
};

// What a failed call of a bind leads to.
enum class Outcome {
  Fails,      // the hook fails with the message; the binds before this one stay attached
  Stranded,   // the same, with this bind attached too and the hook left in the container
  KeepsFd,    // the same, and the refused close leaves its descriptor open
  Tolerated,  // the hook goes on and succeeds
};

struct BindRule {
  bool (*matches)(const BindCall&);
  Outcome outcome;
  std::string (*message)(const BindCall&);  // after "inject <src> -> <dst>: "
};

// The calls of a bind's part, known by what they act on rather than by their
// place in it; the first rule that matches a call holds.
const BindRule kBindRules[] = {
    {[](const BindCall& b) { return b.is("newfstatat") && b.call.path == b.bind.src; },
     Outcome::Fails,
     [](const BindCall& b) { return "stat source " + quoteBytes(b.bind.src) + ": " + b.e; }},
    // The type of the copy, asked of its handle after open_tree: the only
    // status of a handle in these binds (their targets are all new).
    {[](const BindCall& b) {
       return b.is("newfstatat") && b.call.path.empty() && (b.call.flags & AT_EMPTY_PATH) != 0;
     },
     Outcome::Fails,
     [](const BindCall& b) { return "stat source " + quoteBytes(b.bind.src) + ": " + b.e; }},
    {[](const BindCall& b) { return b.is("openat") && b.call.path == "/proc/self/ns/mnt"; },
     Outcome::Fails,
     [](const BindCall& b) { return "open self mount ns: open /proc/self/ns/mnt: " + b.e; }},
    // The clean run's container had another pid.
    {[](const BindCall& b) {
       return b.is("openat") && b.call.path.starts_with("/proc/") &&
              b.call.path.ends_with("/ns/mnt");
     },
     Outcome::Fails,
     [](const BindCall& b) {
       return "open mount ns for pid " + b.pid() + ": open /proc/" + b.pid() + "/ns/mnt: " + b.e;
     }},
    {[](const BindCall& b) { return b.is("open_tree"); }, Outcome::Fails,
     [](const BindCall& b) { return "open_tree " + quoteBytes(b.bind.src) + ": " + b.e; }},
    {[](const BindCall& b) { return b.is("mount_setattr"); }, Outcome::Fails,
     [](const BindCall& b) { return "mount_setattr ro: " + b.e; }},
    {[](const BindCall& b) { return b.is("unshare"); }, Outcome::Fails,
     [](const BindCall& b) { return "unshare fs: " + b.e; }},
    // The way back, into the hook's own namespace, and the way in.
    {[](const BindCall& b) {
       return b.is("setns") && b.call.link == "mnt:[" + std::to_string(b.s.ownNs) + "]";
     },
     Outcome::Stranded, [](const BindCall& b) { return "restore mount ns: " + b.e; }},
    {[](const BindCall& b) { return b.is("setns"); }, Outcome::Fails,
     [](const BindCall& b) { return "setns into pid " + b.pid() + " mount ns: " + b.e; }},
    {[](const BindCall& b) { return b.is("move_mount"); }, Outcome::Fails,
     [](const BindCall& b) { return "move_mount to " + b.q + ": " + b.e; }},
    // The new, empty mount point file, opened for writing: its close is the
    // result. Every other close (handles, O_PATH lookups) is not.
    {[](const BindCall& b) {
       return b.is("close") && b.call.link == b.target && (b.call.fdFlags & O_PATH) == 0;
     },
     Outcome::KeepsFd, [](const BindCall& b) { return "close " + b.target + ": " + b.e; }},
    {[](const BindCall& b) { return b.is("close"); }, Outcome::Tolerated, nullptr},
    // The root filesystem is looked up by plain path: a failed lookup leads
    // to its creation, which finds it there.
    {[](const BindCall& b) { return b.is("openat") && b.call.path == b.s.c.rootfs(); },
     Outcome::Tolerated, nullptr},
    {[](const BindCall& b) {
       return b.is("mkdirat") && b.call.path == b.rel.substr(b.rel.rfind('/') + 1);
     },
     Outcome::Fails,
     [](const BindCall& b) {
       return "create target dir " + b.q + ": mkdir " + b.target + ": " + b.e;
     }},
    {[](const BindCall& b) { return b.is("mkdirat"); }, Outcome::Fails,
     [](const BindCall& b) {
       return "create parent of " + b.q + ": mkdir " + b.chainDir(b.call.path) + ": " + b.e;
     }},
    // A failed lookup in the parent chain is never reported by itself: it
    // leads to a creation, which finds the directory there. So does the
    // first attempt at a new file target (created exclusively); the one after
    // the parent step and the lookup is the creation itself (below).
    {[](const BindCall& b) {
       return b.is("openat2") &&
              (((b.kind() & O_EXCL) != 0 && !b.retried) || b.kind() == (O_PATH | O_DIRECTORY));
     },
     Outcome::Tolerated, nullptr},
    // The place to attach onto.
    {[](const BindCall& b) {
       return b.is("openat2") && b.call.path == b.rel && b.kind() == (O_PATH | O_NOFOLLOW);
     },
     Outcome::Fails, [](const BindCall& b) { return "move_mount to " + b.q + ": " + b.e; }},
    {[](const BindCall& b) { return b.is("openat2") && b.call.path == b.rel; }, Outcome::Fails,
     [](const BindCall& b) {
       return "create target file " + b.q + ": open " + b.target + ": " + b.e;
     }},
    // The directory just created, looked up to go on beneath it.
    {[](const BindCall& b) {
       return b.is("openat2") &&
              (b.kind() & ~static_cast<unsigned long long>(O_DIRECTORY)) == (O_PATH | O_NOFOLLOW);
     },
     Outcome::Fails,
     [](const BindCall& b) {
       return "create parent of " + b.q + ": mkdir " + b.chainDir(b.call.path) + ": " + b.e;
     }},
};

// Whether trace[at] is an exclusive openat2 creation that another of the
// same name, from first on, came before.
bool retriedCreation(const std::vector<Call>& trace, size_t first, size_t at) {
  auto exclusive = [&](const Call& c) {
    return c.name == "openat2" && (c.flags & O_EXCL) != 0 && c.path == trace[at].path;
  };
  if (!exclusive(trace[at])) return false;
  for (size_t i = first; i < at; ++i) {
    if (exclusive(trace[i])) return true;
  }
  return false;
}

Want inBind(const Call& call, size_t k, const Setting& s, bool retried) {
  const Bind& bind = kBinds[k];
  const std::string target = s.c.rootfs() + bind.dst;
  const BindCall b{
      call,   bind, s, errText(errnoFor(call.name)), target, quoteBytes(target), bind.dst.substr(1),
      retried};
  for (const BindRule& rule : kBindRules) {
    if (!rule.matches(b)) continue;
    if (rule.outcome == Outcome::Tolerated) return tolerated(call, s);
    const std::string msg = "inject " + bind.src + " -> " + bind.dst + ": " + rule.message(b);
    Want w = failure(msg, rule.outcome == Outcome::Stranded ? k + 1 : k);
    w.stranded = rule.outcome == Outcome::Stranded;
    if (rule.outcome == Outcome::KeepsFd) w.keptFd = call.fd;
    return w;
  }
  ADD_FAILURE() << "no expectation for " << describe(call) << " in the bind of " << bind.dst;
  return notInjected();
}

// After the last bind: the system log, from its socket to the close of the
// socket; then the runtime's exit. No fault there changes the line or the
// status; one in the log's socket or send keeps the line out of the log.
Want inLog(const Call& call, const Setting& s) {
  Want w = tolerated(call, s);
  w.logged = call.name != "socket" && call.name != "sendto";
  return w;
}

Want expectFor(const std::vector<Call>& trace, size_t at, const Setting& s) {
  const Parts parts = partsOf(trace, s.c.bundle() + "/config.json");
  if (at < parts.own) return notInjected();
  if (at < parts.binds[0]) return inPlan(trace, at, parts, s);
  for (size_t k = 0; k < parts.binds.size(); ++k) {
    if (at >= parts.binds[k] && at < parts.bindEnd(k)) {
      return inBind(trace[at], k, s, retriedCreation(trace, parts.binds[k], at));
    }
  }
  if (at >= parts.logFrom && at <= parts.logTo) return inLog(trace[at], s);
  return notInjected();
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
  MERVANE_REQUIRE_SECCOMP_FILTER();
  MERVANE_REQUIRE_MOUNT_API();
  testsupport::makeDriverBundle(kBundle);
  testsupport::PrivateDev dev;
  testsupport::LogReceiver log("/dev/log");
  const ino_t ownNs = testsupport::nsInode("/proc/self/ns/mnt");
  const auto ownMounts = mountPoints(testsupport::mountsOf(getpid()));

  // The clean run gives the calls to fail, in order.
  std::vector<Call> trace;
  {
    auto cp = freshContainer();
    const Container& c = *cp;
    auto run = testsupport::runSupervised(MERVANE_HOOK_PATH, c.state("c1"), {});
    ASSERT_EQ(run.process.err, "mervane: injected 4 files into container c1 (pid " +
                                   std::to_string(c.pid()) + ", rootfs " + c.rootfs() + ")\n");
    ASSERT_EQ(run.process.exitStatus, 0);
    ASSERT_EQ(log.take().size(), 1u);
    trace = run.trace;
    // Whatever comes before the hook's own first call touches neither the
    // bundle nor the container: only the C library's start-up is left out.
    const Parts parts = partsOf(trace, c.bundle() + "/config.json");
    ASSERT_LT(parts.own, trace.size()) << "config.json was never opened";
    ASSERT_LT(parts.logTo, trace.size()) << "a bind or the system log was not found";
    for (size_t i = 0; i < parts.own; ++i) {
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
    const Want want = expectFor(trace, at, Setting{c, ownNs});
    if (!want.inject) continue;
    const std::string row = describe(call);
    SCOPED_TRACE(row);
    const int err = errnoFor(call.name);
    auto run = testsupport::runSupervised(MERVANE_HOOK_PATH, c.state("c1"),
                                          {call.name, call.occurrence, err});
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

    const ino_t ctrNs = testsupport::nsInode("/proc/" + std::to_string(c.pid()) + "/ns/mnt");
    EXPECT_EQ(run.mountNsAtExit, want.stranded ? ctrNs : ownNs)
        << row
        << (want.stranded ? ": not left in the container's namespace"
                          : ": not back in its own namespace");

    // Exactly the binds before the failing one are attached, read-only.
    auto mounts = testsupport::mountsBeneath(c.pid(), c.rootfs());
    std::vector<std::string> wantPoints, gotPoints;
    for (size_t i = 0; i < want.attached; ++i) {
      wantPoints.push_back(c.rootfs() + kBinds[i].dst + " " + kBinds[i].mountRoot + " ro");
    }
    for (const auto& m : mounts)
      gotPoints.push_back(m.point + " " + m.root + (m.readOnly ? " ro" : " rw"));
    EXPECT_EQ(gotPoints, wantPoints) << row;
    // Nothing of it reached the test's own namespace.
    EXPECT_EQ(mountPoints(testsupport::mountsOf(getpid())), ownMounts) << row;
    EXPECT_EQ(testsupport::readFile(c.rootfs() + "/etc/canary"), "canary") << row;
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
  MERVANE_REQUIRE_SECCOMP_FILTER();
  MERVANE_REQUIRE_MOUNT_API();
  testsupport::makeDriverBundle(kBundle);
  testsupport::TempDir tmp;
  Container c(tmp.path());
  auto run = testsupport::runSupervised(MERVANE_HOOK_PATH, c.state("c1"), {});
  ASSERT_EQ(run.process.exitStatus, 0) << run.process.err;
  const Parts parts = partsOf(run.trace, c.bundle() + "/config.json");
  ASSERT_LT(parts.logTo, run.trace.size()) << "a bind or the system log was not found";
  // The plan examines every library entry by its own lstat before the first
  // bind, so a bundle that changed since its listing fails before anything
  // is mounted.
  for (size_t k = 0; k + 1 < kEntries.size(); ++k) {
    const std::string path = "/run/nvidia-bundle/lib/" + kEntries[k];
    size_t lstats = 0;
    for (size_t i = parts.own; i < parts.binds[0]; ++i) {
      const Call& call = run.trace[i];
      lstats += call.name == "newfstatat" && call.flags == AT_SYMLINK_NOFOLLOW && call.path == path;
    }
    EXPECT_EQ(lstats, 1u) << "lstat of " << path << " before the first bind";
  }
  for (size_t k = 0; k < kBinds.size(); ++k) {
    SCOPED_TRACE(kBinds[k].dst);
    std::vector<std::string> order;
    for (size_t i = parts.binds[k]; i < parts.bindEnd(k); ++i) {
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
  // Every descriptor is opened close-on-exec. A sanitized hook also runs the
  // sanitizers' own code, which opens files before main (/proc/self/maps)
  // and after the hook's last call (the leak check's /proc/<pid>/task): there
  // the hook's own part of the trace is checked, elsewhere the whole trace.
#ifdef MERVANE_SANITIZED
  const size_t checkFrom = parts.own, checkTo = parts.logTo + 1;
#else
  const size_t checkFrom = 0, checkTo = run.trace.size();
#endif
  for (size_t i = checkFrom; i < checkTo; ++i) {
    const Call& call = run.trace[i];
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
