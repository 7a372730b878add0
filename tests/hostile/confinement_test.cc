// The hook's confinement (confine/confine.h) against what a subverted parser
// would try next, and the confinement as the running hook shows it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/bpf.h>
#include <linux/keyctl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/errtext.h"
#include "confine/confine.h"
#include "tests/support/container.h"
#include "tests/support/emulation.h"
#include "tests/support/privileged.h"
#include "tests/support/process.h"
#include "tests/support/tree.h"

namespace mervane {
namespace {

// "ok", or the system error text of errno after a call that returned r < 0.
std::string outcome(long r) { return r >= 0 ? "ok" : errnoText(errno); }

struct Attempt {
  std::string name;
  std::function<std::string()> call;
  // What the same call gives without the confinement; "" where that depends
  // on the kernel (a module or BPF call refused for its own reasons).
  std::string unconfined;
};

// Handles taken before confining, as an attacker inside the hook would find
// them open: the hook's own namespaces.
struct Handles {
  int net = -1;
  int mnt = -1;
  pid_t parent = -1;
};

std::vector<Attempt> attempts(const Handles& h) {
  const std::string denied = "operation not permitted";
  const pid_t nobody = static_cast<pid_t>(testsupport::noSuchPid());
  return {
      // A program of the attacker's own (a missing one: the filter answers
      // before the path is looked up).
      {"execve",
       [] {
         char* argv[] = {nullptr};
         return outcome(::execve("/nonexistent-mervane", argv, argv));
       },
       "no such file or directory"},
      {"fork",
       [] {
         pid_t p = ::fork();
         if (p == 0) ::_exit(0);
         if (p > 0) ::waitpid(p, nullptr, 0);
         return outcome(p);
       },
       "ok"},
      {"ptrace attach", [nobody] { return outcome(::ptrace(PTRACE_ATTACH, nobody, 0, 0)); },
       "no such process"},
      {"kill another process", [h] { return outcome(::kill(h.parent, 0)); }, "ok"},
      {"socket AF_INET", [] { return outcome(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); },
       "ok"},
      {"socket AF_NETLINK",
       [] { return outcome(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, 0)); }, "ok"},
      {"finit_module", [] { return outcome(::syscall(SYS_finit_module, -1, "", 0)); }, ""},
      {"bpf prog load",
       [] {
         union bpf_attr attr;
         std::memset(&attr, 0, sizeof attr);
         return outcome(::syscall(SYS_bpf, BPF_PROG_LOAD, &attr, sizeof attr));
       },
       ""},
      {"keyctl",
       [] {
         return outcome(
             ::syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_PROCESS_KEYRING, 1, 0, 0));
       },
       "ok"},
      {"setns into a network namespace", [h] { return outcome(::setns(h.net, CLONE_NEWNET)); },
       "ok"},
      {"setns of any type", [h] { return outcome(::setns(h.net, 0)); }, "ok"},
      {"unshare a namespace", [] { return outcome(::unshare(CLONE_NEWUTS)); }, "ok"},
      {"mount(2)", [] { return outcome(::mount("none", "/", "mervane-no-such-fs", 0, nullptr)); },
       "no such device"},
      {"chroot", [] { return outcome(::chroot("/")); }, "ok"},
      {"executable memory",
       [] {
         void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         return outcome(p == MAP_FAILED ? -1 : 0);
       },
       "ok"},
      // A host file opened to change it: plain opens only read or look up.
      {"open for writing", [] { return outcome(::open("/dev/null", O_WRONLY | O_CLOEXEC)); }, "ok"},
      {"open to read and write", [] { return outcome(::open("/dev/null", O_RDWR | O_CLOEXEC)); },
       "ok"},
      {"open creating an unnamed file",
       [] { return outcome(::open("/dev/shm", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)); },
       // A file system without O_TMPFILE refuses it for its own reason.
       ""},
      {"raise a dropped capability",
       [] {
         __user_cap_header_struct hdr{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
         __user_cap_data_struct data[2] = {};
         data[0].effective = data[0].permitted = 1u << CAP_NET_ADMIN;
         return outcome(::syscall(SYS_capset, &hdr, data));
       },
       "ok"},
      {"raise an ambient capability",
       [] { return outcome(::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_ADMIN, 0, 0)); },
       // Not inheritable here, so refused even unconfined; confined, the
       // filter refuses the prctl itself.
       denied},
  };
}

// What the hook still does, still done under the confinement.
std::vector<Attempt> stillAllowed(const Handles& h) {
  return {
      {"open a file", [] { return outcome(::open("/proc/self/status", O_RDONLY | O_CLOEXEC)); },
       "ok"},
      {"open a directory",
       [] { return outcome(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }, "ok"},
      {"open a directory handle and ask whether its mount is read-only",
       [] {
         int fd = ::open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC);
         struct statfs fs;
         return outcome(fd < 0 ? -1 : ::fstatfs(fd, &fs));
       },
       "ok"},
      {"socket AF_UNIX",
       [] { return outcome(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)); },
       "ok"},
      {"unshare the file-system attributes", [] { return outcome(::unshare(CLONE_FS)); }, "ok"},
      {"setns into a mount namespace", [h] { return outcome(::setns(h.mnt, CLONE_NEWNS)); }, "ok"},
      {"memory",
       [] {
         return outcome(::mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == MAP_FAILED
                            ? -1
                            : 0);
       },
       "ok"},
  };
}

// Runs every attempt in a child of its own (confined first when asked) and
// returns "name: outcome" for each.
std::map<std::string, std::string> tryAll(bool confined) {
  std::map<std::string, std::string> got;
  Handles h;
  h.net = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  h.mnt = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
  h.parent = ::getpid();
  std::vector<Attempt> all = attempts(h);
  for (Attempt& a : stillAllowed(h)) all.push_back(std::move(a));
  for (const Attempt& a : all) {
    got[a.name] = testsupport::inChild([&] {
      if (confined) {
        if (auto r = confineSelf(SyscallFilter::Install); !r)
          return "confine: " + r.error().message();
      }
      return a.call();
    });
  }
  ::close(h.net);
  ::close(h.mnt);
  return got;
}

// Each attempt succeeds, or fails for its own reason, without the
// confinement; with it, the filter refuses every one with EPERM, while what
// the hook does still works.
TEST(Confinement, WhatASubvertedParserWouldTryFails) {
  MERVANE_REQUIRE_PRIVILEGED();
  MERVANE_REQUIRE_SECCOMP_FILTER();
  const auto before = tryAll(false);
  const auto after = tryAll(true);
  Handles none;
  for (const Attempt& a : attempts(none)) {
    if (a.unconfined.empty()) {
      EXPECT_NE(before.at(a.name), "child died") << a.name << ", unconfined";
    } else {
      EXPECT_EQ(before.at(a.name), a.unconfined) << a.name << ", unconfined";
    }
    EXPECT_EQ(after.at(a.name), "operation not permitted") << a.name << ", confined";
  }
  for (const Attempt& a : stillAllowed(none)) {
    EXPECT_EQ(before.at(a.name), "ok") << a.name << ", unconfined";
    EXPECT_EQ(after.at(a.name), "ok") << a.name << ", confined";
  }
}

// The fixture of the pinned calls, on the test's own tmpfs over /run: a host
// file, a read-only mount, a writable mount and a directory to move onto.
constexpr const char* kPins = "/run/mervane-pins";
const std::string kHostFile = std::string(kPins) + "/host-file";
const std::string kReadOnly = std::string(kPins) + "/ro";
const std::string kAttached = std::string(kPins) + "/attached";
const std::string kOnto = std::string(kPins) + "/onto";

void clearPins() {
  for (const std::string& m : {kOnto, kAttached, kReadOnly}) {
    while (::umount2(m.c_str(), MNT_DETACH) == 0) {
    }
  }
  std::filesystem::remove_all(kPins);
}

void freshPins() {
  clearPins();
  for (const std::string& d : {std::string(kPins), kReadOnly, kAttached, kOnto}) {
    std::filesystem::create_directories(d);
  }
  testsupport::writeFile(kHostFile, "host");
  // Read-only as a mount, its file system writable: clearing the mount's
  // flag makes it writable again.
  ASSERT_EQ(::mount(kReadOnly.c_str(), kReadOnly.c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(::mount(nullptr, kReadOnly.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr),
            0);
  ASSERT_EQ(::mount("tmpfs", kAttached.c_str(), "tmpfs", 0, "size=64k"), 0);
}

long openTree(int dirfd, const char* path, unsigned flags) {
  return ::syscall(SYS_open_tree, dirfd, path, flags);
}

long setAttr(int dirfd, const char* path, unsigned flags, std::uint64_t set, std::uint64_t clr) {
  mount_attr attr = {};
  attr.attr_set = set;
  attr.attr_clr = clr;
  return ::syscall(SYS_mount_setattr, dirfd, path, flags, &attr, sizeof attr);
}

long moveMount(int from, const char* fromPath, int to, const char* toPath, unsigned flags) {
  return ::syscall(SYS_move_mount, from, fromPath, to, toPath, flags);
}

long openHow(const std::string& path, std::uint64_t flags) {
  open_how how = {};
  how.flags = flags | O_CLOEXEC;
  how.mode = (flags & O_CREAT) != 0 ? 0644 : 0;
  return ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
}

int handle(const std::string& path) { return ::open(path.c_str(), O_PATH | O_CLOEXEC); }

constexpr unsigned kTreeClone = OPEN_TREE_CLONE | AT_RECURSIVE | OPEN_TREE_CLOEXEC;
constexpr unsigned kTreeAttr = AT_EMPTY_PATH | AT_RECURSIVE;
constexpr unsigned kByHandles = MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH;

// One call with its arguments, and its outcome without and with the filter.
struct Pin {
  std::string name;
  std::function<std::string()> call;
  std::string unconfined, confined;
};

// Each call of the mount API and of the file calls with an argument the
// filter holds, made with other arguments than the hook's: refused. The
// same calls with the hook's own arguments: allowed, including what the
// filter cannot tell from the hook's use (docs/security.md, "What a
// subverted hook can still do"), which these rows show too.
std::vector<Pin> pins() {
  const std::string ok = "ok", denied = "operation not permitted";
  return {
      // Held by their arguments.
      {"open_tree of an attached mount",
       [] { return outcome(openTree(AT_FDCWD, kAttached.c_str(), OPEN_TREE_CLOEXEC)); }, ok,
       denied},
      {"open_tree copy of one mount, not its tree",
       [] {
         return outcome(openTree(AT_FDCWD, kAttached.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC));
       },
       ok, denied},
      {"mount_setattr clearing read-only by path",
       [] { return outcome(setAttr(AT_FDCWD, kReadOnly.c_str(), 0, 0, MOUNT_ATTR_RDONLY)); }, ok,
       denied},
      {"mount_setattr clearing read-only on one mount by its handle",
       [] { return outcome(setAttr(handle(kReadOnly), "", AT_EMPTY_PATH, 0, MOUNT_ATTR_RDONLY)); },
       ok, denied},
      {"move_mount of an attached mount by paths",
       [] { return outcome(moveMount(AT_FDCWD, kAttached.c_str(), AT_FDCWD, kOnto.c_str(), 0)); },
       ok, denied},
      {"move_mount of an attached mount onto a handle",
       [] {
         return outcome(
             moveMount(AT_FDCWD, kAttached.c_str(), handle(kOnto), "", MOVE_MOUNT_T_EMPTY_PATH));
       },
       ok, denied},
      {"fchownat of a host file by path",
       [] { return outcome(::fchownat(AT_FDCWD, kHostFile.c_str(), 65534, 65534, 0)); }, ok,
       denied},
      {"fchownat of a host file by path, not following a link",
       [] {
         return outcome(::fchownat(AT_FDCWD, kHostFile.c_str(), 65534, 65534, AT_SYMLINK_NOFOLLOW));
       },
       ok, denied},
      {"mkdirat of a world-writable directory",
       [] { return outcome(::mkdirat(AT_FDCWD, (std::string(kPins) + "/d").c_str(), 0777)); }, ok,
       denied},
      // The hook's own forms.
      {"open_tree of a detached recursive copy",
       [] { return outcome(openTree(AT_FDCWD, kAttached.c_str(), kTreeClone)); }, ok, ok},
      {"the copy made read-only and moved onto a handle",
       [] {
         const long tree = openTree(AT_FDCWD, kAttached.c_str(), kTreeClone);
         if (tree < 0) return "open_tree: " + outcome(tree);
         const long ro = setAttr(static_cast<int>(tree), "", kTreeAttr, MOUNT_ATTR_RDONLY, 0);
         if (ro < 0) return "mount_setattr: " + outcome(ro);
         return outcome(moveMount(static_cast<int>(tree), "", handle(kOnto), "", kByHandles));
       },
       ok, ok},
      {"fchownat of a handle",
       [] { return outcome(::fchownat(handle(kOnto), "", 65534, 65534, AT_EMPTY_PATH)); }, ok, ok},
      {"openat2 lookup", [] { return outcome(openHow(kOnto, O_PATH)); }, ok, ok},
      {"socket and datagram of the system log",
       [] {
         const int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
         if (s < 0) return "socket: " + outcome(s);
         // No one listens at the name: the call is made, and the kernel
         // answers it.
         sockaddr_un addr{.sun_family = AF_UNIX, .sun_path = "/run/mervane-pins/no-log"};
         return outcome(::sendto(s, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&addr), sizeof addr));
       },
       "no such file or directory", "no such file or directory"},
      // What the filter cannot tell from the hook's use.
      {"openat2 creating a host file and writing to it",
       [] {
         const long fd = openHow(std::string(kPins) + "/written", O_WRONLY | O_CREAT | O_TRUNC);
         return outcome(fd < 0 ? fd : ::write(static_cast<int>(fd), "x", 1));
       },
       ok, ok},
      {"fchownat of a host file by path, with the empty-path flag",
       [] { return outcome(::fchownat(AT_FDCWD, kHostFile.c_str(), 65534, 65534, AT_EMPTY_PATH)); },
       ok, ok},
      {"mount_setattr clearing read-only on an attached mount tree by its handle",
       [] {
         const long r = setAttr(handle(kReadOnly), "", kTreeAttr, 0, MOUNT_ATTR_RDONLY);
         if (r < 0) return outcome(r);
         return outcome(openHow(kReadOnly + "/made", O_WRONLY | O_CREAT));
       },
       ok, ok},
      {"move_mount of an attached mount by its handle onto a handle",
       [] { return outcome(moveMount(handle(kAttached), "", handle(kOnto), "", kByHandles)); }, ok,
       ok},
  };
}

// The hook's own filter, as built: every call held by its arguments is
// refused with other arguments, and allowed with the hook's; the calls whose
// reach lies behind a pointer are allowed with every path. Without the
// filter, every row succeeds (or meets the kernel's own answer), so a
// refusal is the filter's. Should a pin be taken out of the filter, its row
// is allowed and this test fails.
TEST(Confinement, CallsHeldByTheirArguments) {
  MERVANE_REQUIRE_PRIVILEGED();
  MERVANE_REQUIRE_SECCOMP_FILTER();
  MERVANE_REQUIRE_MOUNT_API();
  for (const Pin& pin : pins()) {
    for (const bool confined : {false, true}) {
      freshPins();
      const std::string got = testsupport::inChild([&] {
        if (confined) {
          if (auto r = confineSelf(SyscallFilter::Install); !r) {
            return "confine: " + r.error().message();
          }
        }
        return pin.call();
      });
      EXPECT_EQ(got, confined ? pin.confined : pin.unconfined)
          << pin.name << (confined ? ", confined" : ", unconfined");
    }
  }
  clearPins();
}

// The fields of /proc/<pid>/status, by name.
std::map<std::string, std::string> statusOf(pid_t pid) {
  std::map<std::string, std::string> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto value = line.find_first_not_of(" \t", colon + 1);
    out[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
  }
  return out;
}

std::string hex16(std::uint64_t v) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// The built hook, started as root with every capability and left waiting on
// its standard input, is already confined: the kernel's own account of it.
// The sanitizers' build of the hook leaves the filter out (confine.h), and
// so does the one the tests run under an emulator, which refuses filters
// (confine_test checks the filter there).
TEST(Confinement, TheWaitingHookIsConfined) {
#if defined(MERVANE_SANITIZED) || defined(MERVANE_TEST_EMULATOR)
  const std::string wantSeccomp = "0";
#else
  const std::string wantSeccomp = "2";
#endif
  MERVANE_REQUIRE_PRIVILEGED();
  const std::vector<std::string> command = testsupport::commandFor(MERVANE_HOOK_PATH);
  std::vector<char*> argv;
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(in[0], 0);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    char* envp[] = {nullptr};
    ::execve(argv[0], argv.data(), envp);
    ::_exit(127);
  }
  ::close(in[0]);
  // Confinement comes before the first read: once the hook blocks in it, the
  // status is final.
  std::map<std::string, std::string> status;
  for (int i = 0; i < 500; ++i) {
    status = statusOf(pid);
    std::ifstream wchan("/proc/" + std::to_string(pid) + "/wchan");
    std::string w;
    wchan >> w;
    if (status["State"].starts_with("S") && w.ends_with("pipe_read")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::close(in[1]);  // an empty state: the hook ends with its failure line
  int ws = 0;
  ASSERT_EQ(::waitpid(pid, &ws, 0), pid);
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 1) << ws;

  const std::string kept = hex16(keptCapabilityMask());
  EXPECT_EQ(status["NoNewPrivs"], "1");
  EXPECT_EQ(status["Seccomp"], wantSeccomp);
  EXPECT_EQ(status["CapEff"], kept);
  EXPECT_EQ(status["CapPrm"], kept);
  EXPECT_EQ(status["CapInh"], hex16(0));
  EXPECT_EQ(status["CapAmb"], hex16(0));
  // The bounding set stays the one the hook was given (here this test's): it
  // counts only at execve, which the filter refuses (WhatASubvertedParser-
  // WouldTryFails) and no_new_privs caps.
  EXPECT_EQ(status["CapBnd"], statusOf(::getpid())["CapBnd"]);
}

// Under its filter the hook still reads a config.json of a few MiB (the
// C library maps large blocks instead of growing the heap) and injects.
TEST(Confinement, LargeConfigurationUnderTheFilter) {
  MERVANE_REQUIRE_PRIVILEGED();
  MERVANE_REQUIRE_MOUNT_API();
  testsupport::makeDriverBundle(
      {testsupport::file("lib/a.so", "a"), testsupport::file("nvidia-smi", "smi", 0755)});
  testsupport::TempDir t;
  testsupport::Container ctr(t.path());
  std::string config =
      R"({"ociVersion":"1.3.0","root":{"path":")" + ctr.rootfs() + R"("},"annotations":{)";
  for (int i = 0; i < 40000; ++i) {
    config += (i ? "," : "") + std::string("\"k") + std::to_string(i) + "\":\"" +
              std::string(80, 'v') + "\"";
  }
  config += "}}";
  testsupport::writeFile(ctr.bundle() + "/config.json", config);
  ASSERT_GT(config.size(), 3u << 20);

  auto res = testsupport::runHook(ctr.state("c1"));
  ASSERT_TRUE(res.exited) << res.err;
  EXPECT_EQ(res.err, "mervane: injected 2 files into container c1 (pid " +
                         std::to_string(ctr.pid()) + ", rootfs " + ctr.rootfs() + ")\n");
  EXPECT_EQ(res.exitStatus, 0);
}

// Under an emulator the tests run the hook without its filter (the emulator
// refuses filters): the emulator's own trace of the calls the hook makes
// (qemu-user's QEMU_STRACE, into QEMU_LOG_FILENAME) shows that every call of
// a whole injection and of a failure, once the hook has confined itself
// (its capset), is on the filter's allow-list, as the target's C library
// makes them. confine_test shows that the filter allows exactly these.
TEST(Confinement, EveryCallOfTheEmulatedHookIsOnTheAllowList) {
  if (*testsupport::emulator() == '\0') {
    GTEST_SKIP() << "natively the tests run the hook with its filter loaded: every run shows it";
  }
  MERVANE_REQUIRE_PRIVILEGED();
  MERVANE_REQUIRE_MOUNT_API();
  // The allow-list of confine/gen_syscall_filter.cc, by the target's numbers
  // (qemu-user names some calls, and numbers those it has no name for).
  const std::map<long, std::string> allowed = {
      {SYS_read, "read"},
      {SYS_write, "write"},
      {SYS_close, "close"},
      {SYS_openat, "openat"},
      {SYS_openat2, "openat2"},
      {SYS_newfstatat, "newfstatat"},
      {SYS_fstatfs, "fstatfs"},
      {SYS_fstat, "fstat"},
      {SYS_getdents64, "getdents64"},
      {SYS_readlinkat, "readlinkat"},
      {SYS_mkdirat, "mkdirat"},
      {SYS_fchownat, "fchownat"},
      {SYS_getcwd, "getcwd"},
      {SYS_open_tree, "open_tree"},
      {SYS_mount_setattr, "mount_setattr"},
      {SYS_move_mount, "move_mount"},
      {SYS_unshare, "unshare"},
      {SYS_setns, "setns"},
      {SYS_socket, "socket"},
      {SYS_sendto, "sendto"},
      {SYS_getpid, "getpid"},
      {SYS_clock_gettime, "clock_gettime"},
#ifdef SYS_time
      {SYS_time, "time"},
#endif
      {SYS_brk, "brk"},
      {SYS_mmap, "mmap"},
      {SYS_munmap, "munmap"},
      {SYS_rt_sigaction, "rt_sigaction"},
      {SYS_rt_sigprocmask, "rt_sigprocmask"},
      {SYS_exit_group, "exit_group"},
  };
  std::set<std::string> names;
  for (const auto& [nr, name] : allowed) names.insert(name);

  testsupport::makeDriverBundle({testsupport::file("lib/a.so", "a"),
                                 {"lib/liba.so", testsupport::Kind::Link, "a.so"},
                                 testsupport::file("lib/sub/x", "x"),
                                 testsupport::file("nvidia-smi", "smi", 0755)});
  testsupport::TempDir t;
  testsupport::Container ctr(t.path());
  const struct {
    std::string name, input;
    int wantStatus;
  } runs[] = {{"injection", ctr.state("c1"), 0}, {"failure", R"({"pid":1})", 1}};
  for (const auto& run : runs) {
    const std::string log = t.path() + "/strace-" + run.name;
    testsupport::ProcessOptions opts;
    opts.env = {"QEMU_STRACE=1", "QEMU_LOG_FILENAME=" + log};
    auto res = testsupport::runHook(run.input, opts);
    ASSERT_TRUE(res.exited) << run.name << ": " << res.err;
    EXPECT_EQ(res.exitStatus, run.wantStatus) << run.name << ": " << res.err;
    // "<pid> name(args) = result", or "<pid> Unknown syscall <nr>".
    const std::string trace = testsupport::readOrError(log);
    std::istringstream lines(trace);
    std::string line, outside;
    bool confined = false;
    int calls = 0;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string pid, word;
      if (!(words >> pid >> word) || pid.find_first_not_of("0123456789") != std::string::npos) {
        continue;
      }
      std::string name = word.substr(0, word.find('('));
      if (word == "Unknown") {
        long nr = -1;
        std::string syscallWord;
        words >> syscallWord >> nr;
        auto it = allowed.find(nr);
        name = it == allowed.end() ? "call " + std::to_string(nr) : it->second;
      }
      if (name == "capset") {
        confined = true;
        continue;
      }
      if (!confined) continue;
      ++calls;
      if (names.count(name) == 0) outside += (outside.empty() ? "" : ", ") + name;
    }
    EXPECT_TRUE(confined) << run.name << ": no capset in the emulator's trace:\n" << trace;
    EXPECT_GT(calls, 5) << run.name << ":\n" << trace;
    EXPECT_EQ(outside, "") << run.name << ": calls the filter would refuse:\n" << trace;
  }
}

}  // namespace
}  // namespace mervane
