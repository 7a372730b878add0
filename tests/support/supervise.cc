#include "tests/support/supervise.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/close_range.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>

namespace mervane::testing {
namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + strerror(errno));
}

struct Watched {
  const char* name;
  int nr;
  int pathArg;  // index of the path argument, -1 when none
  int fdArg;    // index of a descriptor argument to name by its /proc link, -1 when none
};

// exit_group is watched only to look at the process before it is gone; it
// is never failed.
const Watched kWatched[] = {
    {"newfstatat", SYS_newfstatat, 1, -1},
    {"openat", SYS_openat, 1, -1},
    {"openat2", SYS_openat2, 1, -1},
    {"open_tree", SYS_open_tree, 1, -1},
    {"mount_setattr", SYS_mount_setattr, -1, -1},
    {"unshare", SYS_unshare, -1, -1},
    {"setns", SYS_setns, -1, 0},
    {"mkdirat", SYS_mkdirat, 1, -1},
    {"move_mount", SYS_move_mount, -1, 2},
    {"close", SYS_close, -1, 0},
    {"getdents64", SYS_getdents64, -1, 0},
    {"readlinkat", SYS_readlinkat, 1, -1},
    {"socket", SYS_socket, -1, -1},
    {"sendto", SYS_sendto, -1, 0},
    {"exit_group", SYS_exit_group, -1, -1},
};

const Watched* byNr(int nr) {
  for (const Watched& w : kWatched) {
    if (w.nr == nr) return &w;
  }
  return nullptr;
}

// Reads a NUL-terminated string from the supervised process, page by page so
// that a string ending just before an unmapped page still reads.
std::string readString(pid_t pid, unsigned long long addr) {
  std::string out;
  const unsigned long page = static_cast<unsigned long>(sysconf(_SC_PAGESIZE));
  while (out.size() < 8192) {
    char buf[4096];
    size_t len = std::min<size_t>(sizeof buf, page - (addr % page));
    struct iovec local = {buf, len};
    struct iovec remote = {reinterpret_cast<void*>(addr), len};
    ssize_t n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
    if (n <= 0) return out + "<unreadable>";
    const char* end = static_cast<const char*>(memchr(buf, '\0', static_cast<size_t>(n)));
    if (end != nullptr) return out.append(buf, static_cast<size_t>(end - buf));
    out.append(buf, static_cast<size_t>(n));
    addr += static_cast<unsigned long long>(n);
  }
  return out;
}

std::string linkOf(const std::string& path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? "<gone>" : std::string(buf, static_cast<size_t>(n));
}

std::vector<std::string> openFdsOf(pid_t pid) {
  std::vector<std::pair<int, std::string>> fds;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    fds.emplace_back(std::stoi(e.path().filename().string()), linkOf(e.path().string()));
  }
  std::sort(fds.begin(), fds.end());
  std::vector<std::string> out;
  for (auto& [fd, link] : fds) out.push_back(std::to_string(fd) + " -> " + link);
  return out;
}

ino_t inodeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// In the child, after the descriptors are in place: installs the filter and
// hands its listener to the supervisor. Returns false when it could not.
bool installFilter(int sock) {
  std::vector<struct sock_filter> prog = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
  };
  for (const Watched& w : kWatched) {
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(w.nr), 0, 1));
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
  }
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  struct sock_fprog fprog = {static_cast<unsigned short>(prog.size()), prog.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  // The listener carries close-on-exec, so the hook does not inherit it.
  int listener = static_cast<int>(
      syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &fprog));
  if (listener < 0) return false;
  // From here on, no watched call may be made before execve: the supervisor
  // answers only once it holds the listener. sendmsg is not watched.
  char byte = 'L';
  struct iovec iov = {&byte, 1};
  union {
    char buf[CMSG_SPACE(sizeof(int))];
    struct cmsghdr align;
  } ctl = {};
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = ctl.buf;
  msg.msg_controllen = sizeof ctl.buf;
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
  union {
    char buf[CMSG_SPACE(sizeof(int))];
    struct cmsghdr align;
  } ctl = {};
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = ctl.buf;
  msg.msg_controllen = sizeof ctl.buf;
  ssize_t n;
  do {
    n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n != 1) return -1;
  struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
  if (c == nullptr || c->cmsg_type != SCM_RIGHTS) return -1;
  int fd;
  memcpy(&fd, CMSG_DATA(c), sizeof fd);
  return fd;
}

}  // namespace

std::string describe(const Call& call) {
  char flags[32];
  std::snprintf(flags, sizeof flags, "%#llx", call.flags);
  std::string out = call.name + " #" + std::to_string(call.occurrence);
  if (!call.path.empty() || call.dirfd != 0) {
    out += " " + std::string(call.dirfd == AT_FDCWD ? "" : "@" + std::to_string(call.dirfd) + ":") +
           "\"" + call.path + "\"";
  }
  if (call.fd >= 0) out += " fd " + std::to_string(call.fd) + " (" + call.link + ")";
  if (call.flags != 0) out += std::string(" flags=") + flags;
  return out;
}

const std::vector<std::string>& watchedSyscalls() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const Watched& w : kWatched) {
      if (std::string(w.name) != "exit_group") v.push_back(w.name);
    }
    return v;
  }();
  return names;
}

SupervisedRun runSupervised(const std::string& hook, const std::string& input, const Fault& fault,
                            std::chrono::seconds timeout) {
  int in[2], out[2], err[2], sock[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    fail("pipe2");
  }
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sock) != 0) fail("socketpair");

  pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    char* argv[] = {const_cast<char*>(hook.c_str()), nullptr};
    char* envp[] = {nullptr};
    // The hook starts with stdin, stdout and stderr alone, whatever this
    // test process holds open, so that what is open at its exit is its own.
    if (syscall(SYS_close_range, 3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) _exit(125);
    if (!installFilter(sock[1])) _exit(126);
    execve(hook.c_str(), argv, envp);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  close(sock[1]);
  const int listener = receiveListener(sock[0]);
  close(sock[0]);

  SupervisedRun run;
  signal(SIGPIPE, SIG_IGN);
  int inFd = in[1];
  fcntl(inFd, F_SETFL, O_NONBLOCK);
  size_t off = 0;
  if (input.empty()) {
    close(inFd);
    inFd = -1;
  }
  int outFd = out[0], errFd = err[0], notFd = listener;
  std::map<std::string, int> counts;
  auto deadline = std::chrono::steady_clock::now() + timeout;

  struct seccomp_notif_sizes sizes = {};
  if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) fail("seccomp sizes");
  std::vector<char> reqBuf(std::max<size_t>(sizes.seccomp_notif, sizeof(struct seccomp_notif)));
  std::vector<char> respBuf(
      std::max<size_t>(sizes.seccomp_notif_resp, sizeof(struct seccomp_notif_resp)));

  while (outFd >= 0 || errFd >= 0 || notFd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.process.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    struct pollfd fds[4] = {{outFd, POLLIN, 0},
                            {errFd, POLLIN, 0},
                            {notFd, POLLIN, 0},
                            {off < input.size() ? inFd : -1, POLLOUT, 0}};
    int n = poll(fds, 4, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("poll");
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t k = read(fds[i].fd, buf, sizeof buf);
      if (k > 0) {
        (i == 0 ? run.process.out : run.process.err).append(buf, static_cast<size_t>(k));
      } else {
        close(fds[i].fd);
        (i == 0 ? outFd : errFd) = -1;
      }
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      if ((fds[2].revents & POLLIN) == 0) {  // the hook has gone
        close(notFd);
        notFd = -1;
      } else {
        auto* req = reinterpret_cast<struct seccomp_notif*>(reqBuf.data());
        std::fill(reqBuf.begin(), reqBuf.end(), 0);
        if (ioctl(notFd, SECCOMP_IOCTL_NOTIF_RECV, req) != 0) {
          if (errno == EINTR || errno == ENOENT) continue;  // the call was interrupted
          close(notFd);
          notFd = -1;
          continue;
        }
        const Watched* w = byNr(req->data.nr);
        Call call;
        call.name = w ? w->name : "?";
        const pid_t who = static_cast<pid_t>(req->pid);
        const auto& a = req->data.args;
        if (w != nullptr && w->pathArg >= 0) {
          call.path = readString(who, a[w->pathArg]);
          call.dirfd = static_cast<int>(a[0]);
        }
        if (w != nullptr && w->fdArg >= 0) {
          call.fd = static_cast<int>(a[w->fdArg]);
          call.link = linkOf("/proc/" + std::to_string(who) + "/fd/" + std::to_string(call.fd));
        }
        if (call.name == "openat" || call.name == "open_tree") call.flags = a[2];
        if (call.name == "newfstatat") call.flags = a[3];
        if (call.name == "unshare") call.flags = a[0];
        if (call.name == "socket") call.flags = a[1];
        if (call.name == "sendto") {
          // The path is that of the destination address, a sockaddr_un.
          struct sockaddr_un addr = {};
          struct iovec local = {&addr, sizeof addr};
          struct iovec remote = {reinterpret_cast<void*>(a[4]),
                                 std::min<size_t>(a[5], sizeof addr)};
          if (a[4] != 0 && process_vm_readv(who, &local, 1, &remote, 1, 0) > 0) {
            call.path = std::string(addr.sun_path, strnlen(addr.sun_path, sizeof addr.sun_path));
            call.dirfd = AT_FDCWD;
          }
          call.flags = a[3];
        }
        if (call.name == "openat2") {
          struct open_how how = {};
          struct iovec local = {&how, sizeof how};
          struct iovec remote = {reinterpret_cast<void*>(a[2]), sizeof how};
          if (process_vm_readv(who, &local, 1, &remote, 1, 0) == sizeof how) call.flags = how.flags;
        }
        if (call.name == "exit_group") {
          run.sawExit = true;
          run.fdsAtExit = openFdsOf(who);
          run.mountNsAtExit = inodeOf("/proc/" + std::to_string(who) + "/ns/mnt");
        }
        call.occurrence = ++counts[call.name];
        auto* resp = reinterpret_cast<struct seccomp_notif_resp*>(respBuf.data());
        std::fill(respBuf.begin(), respBuf.end(), 0);
        resp->id = req->id;
        if (call.name == fault.syscall && call.occurrence == fault.nth) {
          resp->error = -fault.err;
          call.faulted = true;
          ++run.injected;
        } else {
          resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        }
        // ENOENT: the call went away meanwhile (the hook was killed).
        if (ioctl(notFd, SECCOMP_IOCTL_NOTIF_SEND, resp) != 0 && errno != ENOENT) {
          fail("seccomp notify send");
        }
        run.trace.push_back(std::move(call));
      }
    }
    if (fds[3].fd >= 0 && fds[3].revents != 0) {
      ssize_t k = write(inFd, input.data() + off, input.size() - off);
      if (k > 0) off += static_cast<size_t>(k);
      if (k < 0 && errno != EAGAIN) off = input.size();
      if (off == input.size()) {
        close(inFd);
        inFd = -1;
      }
    }
  }
  if (inFd >= 0) close(inFd);
  if (outFd >= 0) close(outFd);
  if (errFd >= 0) close(errFd);
  if (notFd >= 0) close(notFd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    run.process.exited = true;
    run.process.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    run.process.signaled = true;
    run.process.signal = WTERMSIG(status);
  }
  if (listener < 0) throw std::runtime_error("the hook's seccomp listener never arrived");
  return run;
}

}  // namespace mervane::testing
