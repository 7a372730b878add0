// The hook's confinement (confine/confine.h) against what a subverted parser
// would try next, and the confinement as the running hook shows it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/bpf.h>
#include <linux/keyctl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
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
