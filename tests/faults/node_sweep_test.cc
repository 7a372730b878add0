// Kills and faults at every mutating system call of mervane-node's enable,
// disable, install and uninstall, on a temporary node with the machine's own
// containerd (its config dump and the daemon's trial, which must agree: a
// stand-in's dump beside the real daemon's trial differs by the release's
// defaults) and the stand-in ctr and systemctl (node/cli/testdata/standin).
//
// Each run is a fork of this process that installs a seccomp filter handing
// the calls that change files (write, rename, unlink, fsync, mkdir, chmod,
// link, an open that creates...) to this process (SECCOMP_RET_USER_NOTIF),
// then runs the command in-process. The Nth such call on the node's files
// is either answered with an errno (ENOSPC, EIO, EROFS, EACCES) without
// being made, or the run is killed (SIGKILL) before it is made. The calls of
// the programs the command runs are let through, uncounted.
//
// After each run, and after the next run of the same verb, which must
// succeed as a clean run does:
//  - every file of the node is as before the run or as after a clean run
//    (no half file);
//  - after the next run the whole node is as after a clean run (the record
//    included, byte for byte), with no staging file anywhere and as many
//    backups as a clean run leaves.
// A sample of the points runs by default: every 8th call and the last, the
// faults in turn. MERVANE_SWEEP=full runs every point with every fault, and
// prints the counts; MERVANE_SWEEP=N samples every Nth call instead (the
// sanitizer build's tier takes a sparser sample: there the sweep is for the
// memory errors of the failure paths, whose outcomes the main build's
// sample has judged).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>

#include "node/cli/command.h"
#include "node/system/exec.h"
#include "node/system/files.h"
#include "node/system/record.h"
#include "tests/support/emulation.h"
#include "tests/support/tree.h"

namespace mervane::node {
namespace {

namespace fs = std::filesystem;
using testsupport::put;
using testsupport::slurp;
using testsupport::TempDir;

// The architecture whose system call numbers the filter compares.
#if defined(__x86_64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#else
#error "the sweep's filter knows x86-64 and arm64"
#endif

// The calls that change a file or a directory, and where their path (or
// descriptor) is: path argument index, dirfd index (-1: none), descriptor
// index (-1: none), flags index of an open (-1: none).
struct Mutating {
  const char* name;
  int nr;
  int pathArg, dirArg, fdArg, flagsArg;
};
const Mutating kMutating[] = {
    {"write", SYS_write, -1, -1, 0, -1},
    {"pwrite64", SYS_pwrite64, -1, -1, 0, -1},
    {"writev", SYS_writev, -1, -1, 0, -1},
    {"openat", SYS_openat, 1, 0, -1, 2},
    {"renameat2", SYS_renameat2, 1, 0, -1, -1},
    {"unlinkat", SYS_unlinkat, 1, 0, -1, -1},
    {"mkdirat", SYS_mkdirat, 1, 0, -1, -1},
    {"fsync", SYS_fsync, -1, -1, 0, -1},
    {"fdatasync", SYS_fdatasync, -1, -1, 0, -1},
    {"fchmod", SYS_fchmod, -1, -1, 0, -1},
    {"fchmodat", SYS_fchmodat, 1, 0, -1, -1},
    {"fchown", SYS_fchown, -1, -1, 0, -1},
    {"fchownat", SYS_fchownat, 1, 0, -1, -1},
    {"ftruncate", SYS_ftruncate, -1, -1, 0, -1},
    {"linkat", SYS_linkat, 3, 2, -1, -1},
    {"symlinkat", SYS_symlinkat, 2, 1, -1, -1},
// The calls of the older path forms, where the architecture has them
// (x86-64 does; arm64 has only the *at forms).
#ifdef SYS_open
    {"open", SYS_open, 0, -1, -1, 1},
#endif
#ifdef SYS_rename
    {"rename", SYS_rename, 0, -1, -1, -1},
#endif
#ifdef SYS_renameat
    {"renameat", SYS_renameat, 1, 0, -1, -1},
#endif
#ifdef SYS_unlink
    {"unlink", SYS_unlink, 0, -1, -1, -1},
#endif
#ifdef SYS_rmdir
    {"rmdir", SYS_rmdir, 0, -1, -1, -1},
#endif
#ifdef SYS_mkdir
    {"mkdir", SYS_mkdir, 0, -1, -1, -1},
#endif
#ifdef SYS_symlink
    {"symlink", SYS_symlink, 1, -1, -1, -1},
#endif
};

std::string readString(pid_t pid, unsigned long long addr) {
  std::string out;
  char buf[256];
  while (out.size() < 4096) {
    struct iovec local = {buf, sizeof buf};
    struct iovec remote = {reinterpret_cast<void*>(addr), sizeof buf};
    ssize_t n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
    if (n <= 0) {
      // The last page may end within the buffer: a byte at a time then.
      char c;
      struct iovec l1 = {&c, 1}, r1 = {reinterpret_cast<void*>(addr), 1};
      if (process_vm_readv(pid, &l1, 1, &r1, 1, 0) != 1 || c == '\0') return out;
      out.push_back(c);
      ++addr;
      continue;
    }
    const char* end = static_cast<const char*>(memchr(buf, '\0', static_cast<size_t>(n)));
    if (end) return out.append(buf, static_cast<size_t>(end - buf));
    out.append(buf, static_cast<size_t>(n));
    addr += static_cast<unsigned long long>(n);
  }
  return out;
}

std::string linkOf(pid_t pid, long long fd) {
  char buf[4096];
  std::string p = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

// The file a call changes, or "" for a call that changes nothing (an open
// without O_CREAT, O_TRUNC or O_TMPFILE).
std::string targetOf(const Mutating& m, pid_t pid, const unsigned long long* a) {
  if (m.flagsArg >= 0 && (a[m.flagsArg] & (O_CREAT | O_TRUNC)) == 0 &&
      (a[m.flagsArg] & __O_TMPFILE) != __O_TMPFILE)
    return "";
  if (m.fdArg >= 0) return linkOf(pid, static_cast<int>(a[m.fdArg]));
  std::string path = readString(pid, a[m.pathArg]);
  if (!path.empty() && path[0] != '/' && m.dirArg >= 0 && static_cast<int>(a[m.dirArg]) != AT_FDCWD)
    path = linkOf(pid, static_cast<int>(a[m.dirArg])) + "/" + path;
  return path;
}

// How a run ends at its Nth counted call (0: a clean run).
struct Point {
  int nth = 0;
  int err = 0;  // the errno given; 0: killed there
};

struct RunResult {
  int status = -1;        // the exit status; -1 when killed
  int calls = 0;          // the counted calls it made (of a clean run: all of them)
  std::string out, what;  // the command's output; the call the point hit
};

// In the child: the filter, its listener handed to the parent.
bool installFilter(int sock) {
  std::vector<struct sock_filter> prog = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
  };
  for (const Mutating& m : kMutating) {
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(m.nr), 0, 1));
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
  }
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  struct sock_fprog fprog = {static_cast<unsigned short>(prog.size()), prog.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  int listener = static_cast<int>(
      syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &fprog));
  if (listener < 0) return false;
  // sendmsg is not watched: the parent holds the listener before any
  // watched call waits for it.
  char byte = 'L';
  struct iovec iov = {&byte, 1};
  alignas(struct cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = ctl;
  msg.msg_controllen = sizeof ctl;
  struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(c), &listener, sizeof(int));
  return sendmsg(sock, &msg, 0) == 1;
}

int receiveListener(int sock) {
  char byte;
  struct iovec iov = {&byte, 1};
  alignas(struct cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = ctl;
  msg.msg_controllen = sizeof ctl;
  ssize_t n;
  do {
    n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
  if (n != 1 || c == nullptr || c->cmsg_type != SCM_RIGHTS) return -1;
  int fd;
  memcpy(&fd, CMSG_DATA(c), sizeof fd);
  return fd;
}

// Runs the command in a fork under the supervisor, counting the calls on
// files under root by the command's own process.
RunResult supervised(const std::vector<std::string>& args, const NodePaths& paths,
                     const std::string& root, const Point& point) {
  int sock[2], out[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sock) != 0 || pipe2(out, O_CLOEXEC) != 0)
    throw std::runtime_error("socketpair/pipe");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::close(sock[0]);
    ::close(out[0]);
    if (!installFilter(sock[1])) _exit(126);
    std::ostringstream o, e;
    Io io{o, e};
    int status = runCommand(args, paths, io);
    // The output through a pipe: its write is counted only for files
    // under root, which a pipe is not.
    std::string text = o.str() + e.str();
    for (size_t done = 0; done < text.size();) {
      ssize_t n = ::write(out[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    _exit(status);
  }
  ::close(sock[1]);
  ::close(out[1]);
  int listener = receiveListener(sock[0]);
  ::close(sock[0]);
  RunResult result;
  struct seccomp_notif_sizes sizes = {};
  syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes);
  std::vector<char> reqBuf(std::max<size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
  std::vector<char> respBuf(std::max<size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
  bool killed = false;
  int outFd = out[0];
  // Until the command's process is gone, which closes its end of the
  // output pipe (the programs it ran do not hold it: close-on-exec). The
  // filter's listener is no sign: a daemon the command started keeps it.
  while (outFd >= 0) {
    struct pollfd fds[2] = {{listener, POLLIN, 0}, {outFd, POLLIN, 0}};
    int n = poll(fds, 2, 60000);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (fds[1].revents) {
      char buf[4096];
      ssize_t got = ::read(outFd, buf, sizeof buf);
      if (got > 0) {
        result.out.append(buf, static_cast<size_t>(got));
      } else {
        ::close(outFd);
        outFd = -1;
      }
    }
    if (fds[0].revents & POLLIN) {
      auto* req = reinterpret_cast<seccomp_notif*>(reqBuf.data());
      std::fill(reqBuf.begin(), reqBuf.end(), 0);
      if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, req) != 0) continue;
      const Mutating* m = nullptr;
      for (const auto& w : kMutating) {
        if (w.nr == req->data.nr) m = &w;
      }
      bool counted = false;
      std::string what;
      if (m && static_cast<pid_t>(req->pid) == pid) {
        std::string target = targetOf(*m, pid, req->data.args);
        counted = target.starts_with(root + "/");
        what = std::string(m->name) + " " + target.substr(std::min(target.size(), root.size()));
      }
      if (counted) ++result.calls;
      bool hit = counted && point.nth != 0 && result.calls == point.nth;
      if (hit) result.what = what;
      if (hit && point.err == 0) {
        ::kill(pid, SIGKILL);  // before the call is made: it never is
        killed = true;
        ::close(listener);
        listener = -1;
        continue;
      }
      auto* resp = reinterpret_cast<seccomp_notif_resp*>(respBuf.data());
      std::fill(respBuf.begin(), respBuf.end(), 0);
      resp->id = req->id;
      if (hit) {
        resp->error = -point.err;
      } else {
        resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      }
      (void)ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, resp);
    } else if (fds[0].revents) {
      ::close(listener);
      listener = -1;
    }
  }
  if (listener >= 0) ::close(listener);
  if (outFd >= 0) ::close(outFd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = killed ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

constexpr const char* kConfig = R"(# The operator's.
version = 2

[plugins]
  [plugins."io.containerd.grpc.v1.cri"]
    sandbox_image = "registry.example/pause:3.9"
    [plugins."io.containerd.grpc.v1.cri".cni]
      bin_dir = "/usr/lib/cni"
)";

// A node under a temporary directory, set up for the installer as the
// command tests do, with an operator's config.toml (0600: it may hold
// credentials).
class Node {
 public:
  // At dir, emptied first: every run on the same path, so that the paths
  // the files name (and the digests of their texts) are the same.
  explicit Node(const std::string& dir) : dir_(dir) {
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
    p_.containerdConfig = root("/etc/containerd/config.toml");
    p_.baseSpec = root("/etc/containerd/mervane-base-spec.json");
    p_.dockerConfig = root("/etc/docker/daemon.json");
    p_.record = root("/var/lib/mervane/node.json");
    p_.cdiDirs = {root("/etc/cdi"), root("/var/run/cdi")};
    p_.hooksDirs = {root("/usr/share/containers/oci/hooks.d")};
    p_.bundle = root("/run/nvidia-bundle");
    p_.prefix = root("/image/opt/mervane");
    p_.hook = p_.prefix + "/libexec/oci/hooks.d/mervane";
    p_.runcWrapper = p_.prefix + "/libexec/mervane/mervane-runc";
    p_.nodePrefix = root("/opt/mervane");
    p_.systemd = root("/run/systemd/system");
    p_.readyFile = root("/etc/kubernetes/node-feature-discovery/features.d/mervane");
    put(p_.prefix + "/sbin/mervane-node", "node v2\n");
    fs::create_directories(fs::path(p_.hook).parent_path());
    fs::copy_file(MERVANE_HOOK_PATH, p_.hook);  // the real hook: install's check runs it
    put(p_.runcWrapper, "#!/bin/sh\n");
    put(p_.prefix + "/share/cdi/mervane.json",
        R"({"cdiVersion": "0.5.0", "kind": "mervane.dev/bundle", "devices": [{"name": "all",
        "containerEdits": {}}], "containerEdits": {"hooks": [{"hookName": "createRuntime",
        "path": ")" +
            root("/opt/mervane") + R"(/libexec/oci/hooks.d/mervane"}]}})");
    for (const auto& exe : {p_.hook, p_.runcWrapper}) ::chmod(exe.c_str(), 0755);
    fs::create_directories(p_.systemd);
    put(p_.bundle + "/lib/libdrv.so.1", "lib\n");
    put(p_.bundle + "/nvidia-smi", "tool\n");
    put(p_.containerdConfig, kConfig);
    ::chmod(p_.containerdConfig.c_str(), 0600);
  }
  std::string root(const std::string& path = "") const { return dir_ + path; }
  const NodePaths& paths() const { return p_; }

  // Every file and link of the node but the image's, the lock (it says
  // who held it) and the backups (their names carry the time): path ->
  // content.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root());
         it != fs::recursive_directory_iterator(); ++it) {
      std::string p = it->path().string().substr(root().size());
      if (p == "/image" || p == "/var/lib/mervane/backups") {
        it.disable_recursion_pending();
        continue;
      }
      if (p == "/var/lib/mervane/node.lock" || p == "/restarts") continue;
      if (it->is_symlink()) {
        out[p] = "-> " + fs::read_symlink(it->path()).string();
      } else if (it->is_regular_file()) {
        out[p] = slurp(it->path());
      }
    }
    return out;
  }
  // The staging files anywhere on the node, and the backups.
  std::vector<std::string> staging() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root())) {
      if (isStagingName(e.path().filename())) out.push_back(e.path().string());
    }
    return out;
  }
  // The backups, each the file's path below the backups' directory (the
  // time left out).
  std::multiset<std::string> backups() const {
    std::multiset<std::string> out;
    std::string dir = root("/var/lib/mervane/backups");
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      std::string p = it->path().string().substr(dir.size());
      out.insert(p.substr(0, p.rfind(".2")));
    }
    return out;
  }

 private:
  std::string dir_;
  NodePaths p_;
};

// The paths whose content differs between two snapshots.
std::string differing(const std::map<std::string, std::string>& a,
                      const std::map<std::string, std::string>& b) {
  std::string out;
  std::set<std::string> names;
  for (const auto* m : {&a, &b}) {
    for (const auto& [p, t] : *m) names.insert(p);
  }
  for (const auto& p : names) {
    auto x = a.find(p), y = b.find(p);
    if ((x == a.end()) != (y == b.end()) || (x != a.end() && x->second != y->second))
      out += " " + p;
  }
  return out;
}

struct Verb {
  const char* name;
  std::vector<std::string> setUp;  // run first, cleanly (empty: none)
  std::vector<std::string> args;
};

const Verb kVerbs[] = {
    {"enable", {}, {"enable", "containerd-handler"}},
    {"disable", {"enable", "containerd-handler"}, {"disable", "containerd-handler"}},
    {"install", {}, {"install", "--host-root", "/"}},
    {"uninstall",
     {"install", "--host-root", "/"},
     {"uninstall", "--host-root", "/", "--label-grace", "0"}},
};

void PrintTo(const Verb& verb, std::ostream* os) { *os << verb.name; }

std::string faultName(int err) { return err == 0 ? "kill" : strerrorname_np(err); }

// The node's containerd as install's check looks for it: a process named
// containerd, started anew by each systemctl restart (a wrapper around the
// stand-in systemctl), so that its start comes after the change it is to
// read. Stopped by its pid when the test ends.
class Daemon {
 public:
  Daemon() {
    fs::create_directories(dir_ / "bin");
    fs::copy_file("/bin/sleep", dir_ / "containerd");
    std::ofstream(dir_ / "bin/systemctl") << R"sh(#!/bin/sh
if [ "$1" = restart ] && [ "$2" = containerd.service ]; then
  [ ! -f "$STANDIN_DAEMON_PID" ] || kill "$(cat "$STANDIN_DAEMON_PID")" 2>/dev/null
  # Its start in a clock tick after the change's (check rounds a start down).
  sleep 0.05
  "$STANDIN_DAEMON" 3600 </dev/null >/dev/null 2>&1 &
  echo $! >"$STANDIN_DAEMON_PID"
fi
exec "$STANDIN_SYSTEMCTL" "$@"
)sh";
    ::chmod((dir_ / "bin/systemctl").c_str(), 0755);
    fs::create_symlink(MERVANE_NODE_STANDINS "/ctr", dir_ / "bin/ctr");
    ::setenv("STANDIN_DAEMON", (dir_ / "containerd").c_str(), 1);
    ::setenv("STANDIN_DAEMON_PID", pidFile().c_str(), 1);
    ::setenv("STANDIN_SYSTEMCTL", MERVANE_NODE_STANDINS "/systemctl", 1);
    setProgramEnvironment({dir_ / "bin" + ":" + kHostPath, {"STANDIN_"}});
  }
  ~Daemon() {
    setProgramEnvironment({});
    // Each one this test started, by its pid: a restart cut short by a
    // kill may have started one the pid file no longer names.
    std::string exe = dir_ / "containerd";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code gone;
      if (fs::read_symlink(e.path() / "exe", gone).string() == exe)
        ::kill(static_cast<pid_t>(std::stol(name)), SIGKILL);
    }
    for (const char* v : {"STANDIN_DAEMON", "STANDIN_DAEMON_PID", "STANDIN_SYSTEMCTL"})
      ::unsetenv(v);
  }

 private:
  std::string pidFile() const { return dir_ / "daemon.pid"; }
  TempDir dir_;
};

class Sweep : public ::testing::TestWithParam<Verb> {};

TEST_P(Sweep, NoHalfFileNoLitterNoWedge) {
  const Verb& verb = GetParam();
  MERVANE_REQUIRE_SECCOMP_FILTER();
  if (!haveProgram("containerd")) GTEST_SKIP() << "containerd is not installed: the sweep runs it";
  const std::string sweep = std::getenv("MERVANE_SWEEP") ? std::getenv("MERVANE_SWEEP") : "";
  const bool full = sweep == "full";
  int every = 8;
  if (!full && !sweep.empty()) {
    every = std::atoi(sweep.c_str());
    ASSERT_GT(every, 0) << "MERVANE_SWEEP is neither full nor a number of calls: " << sweep;
  }
  Daemon daemon;
  // A fresh node per run, made ready for the verb.
  auto prepared = [&](Node& node) {
    if (!verb.setUp.empty()) {
      auto r = supervised(verb.setUp, node.paths(), node.root(), {});
      ASSERT_EQ(r.status == 0 || verb.setUp[0] == "install", true) << r.out;
    }
  };
  // A clean run: the outcome every faulted run is held to.
  TempDir base;
  Node clean(base.path());
  prepared(clean);
  auto before = clean.files();
  auto cleanRun = supervised(verb.args, clean.paths(), clean.root(), {});
  auto after = clean.files();
  auto cleanBackups = clean.backups();
  ASSERT_GT(cleanRun.calls, 0) << cleanRun.out;
  ASSERT_NE(before, after) << "the verb changes nothing: " << cleanRun.out;
  EXPECT_TRUE(clean.staging().empty());
  // The next run after a clean one, as the recovery below is held to it.
  auto again = supervised(verb.args, clean.paths(), clean.root(), {});
  auto afterAgain = clean.files();

  std::vector<Point> points;
  const int kFaults[] = {0, ENOSPC, EIO, EROFS, EACCES};  // 0: killed
  for (int n = 1, sampled = 0; n <= cleanRun.calls; ++n) {
    if (full) {
      for (int e : kFaults) points.push_back({n, e});
    } else if (n % every == 1 % every || n == cleanRun.calls) {
      // The sample: every 8th call (or MERVANE_SWEEP's) and the last, the
      // faults in turn.
      points.push_back({n, kFaults[sampled++ % 5]});
    }
  }
  std::map<std::string, int> counts;
  int runs = 0, refused = 0;
  for (const Point& point : points) {
    Node node(base.path());
    prepared(node);
    auto ready = node.files();
    ASSERT_TRUE(ready == before) << "the set-up differs from the clean run's in "
                                 << differing(ready, before);
    auto run = supervised(verb.args, node.paths(), node.root(), point);
    std::string where = std::string(verb.name) + " " + faultName(point.err) + " at call " +
                        std::to_string(point.nth) + " (" + run.what + ")";
    ++runs;
    ++counts[faultName(point.err)];
    if (run.status != cleanRun.status) ++refused;
    // Each file as before or as after.
    auto now = node.files();
    std::set<std::string> names;
    for (const auto* m : {&before, &after, &now}) {
      for (const auto& [p, t] : *m) names.insert(p);
    }
    for (const auto& p : names) {
      // The journal, and a staging file a kill left: the next run's; the
      // note of the directories install made grows a line before each
      // mkdir, and is judged after the next run.
      if (p == "/var/lib/mervane/node.journal" || p == "/var/lib/mervane/install-dirs" ||
          isStagingName(fs::path(p).filename()))
        continue;
      auto in = [&](const std::map<std::string, std::string>& m) {
        auto it = m.find(p);
        return it == m.end() ? std::optional<std::string>() : std::optional(it->second);
      };
      auto n = in(now);
      EXPECT_TRUE(n == in(before) || n == in(after))
          << where << ": " << p << " is neither as before nor as after:\n"
          << n.value_or("(none)").substr(0, 300) << "\n"
          << run.out;
    }
    // The record reads back, its copies there; a configuration that names
    // the base spec has it.
    auto kept = readRecord(node.paths().record);
    EXPECT_TRUE(kept) << where << ": " << (kept ? "" : kept.error().message());
    auto config = now.find("/etc/containerd/config.toml");
    if (config != now.end() && config->second.find(node.paths().baseSpec) != std::string::npos) {
      EXPECT_TRUE(now.contains("/etc/containerd/mervane-base-spec.json"))
          << where << ": config.toml names a base spec that is not there";
    }
    if (point.err != 0) {
      // None, but the one whose own removal the fault failed (the next
      // run removes it).
      for (const auto& f : node.staging()) {
        EXPECT_EQ(run.what, "unlink " + f.substr(node.root().size())) << where << ": " << f;
      }
    }
    // The next run finishes or undoes, and the node is as after a clean
    // run: record, files and backups.
    auto next = supervised(verb.args, node.paths(), node.root(), {});
    EXPECT_TRUE(next.status == cleanRun.status || next.status == again.status)
        << where << ": the next run\n"
        << run.out << "\n--\n"
        << next.out;
    auto settled = node.files();
    EXPECT_TRUE(settled == after || settled == afterAgain)
        << where << ": the node after the next run is not as after a clean run, in"
        << differing(settled, after) << "\n"
        << next.out;
    EXPECT_TRUE(node.staging().empty()) << where << ": " << node.staging().front();
    EXPECT_EQ(node.backups(), cleanBackups) << where << "\n" << run.out << "\n--\n" << next.out;
    auto record = readRecord(node.paths().record);
    EXPECT_TRUE(record) << where << ": " << (record ? "" : record.error().message());
  }
  std::string last = cleanRun.out;
  while (!last.empty() && last.back() == '\n') last.pop_back();
  last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
  std::cout << "sweep " << verb.name << " (a clean run: exit " << cleanRun.status << ", \"" << last
            << "\"): " << cleanRun.calls << " mutating calls, " << runs << " runs (";
  for (const auto& [k, v] : counts) std::cout << k << " " << v << " ";
  std::cout << "), " << refused << " ended otherwise than the clean run (failed or killed)\n";
}

INSTANTIATE_TEST_SUITE_P(Verbs, Sweep, ::testing::ValuesIn(kVerbs),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mervane::node
