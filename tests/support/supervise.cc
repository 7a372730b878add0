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

namespace mervane::testsupport {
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

// A one-byte message with room for one descriptor, which passes the
// listener from the child to the supervisor.
struct FdMessage {
  char byte = 'L';
  struct iovec iov = {&byte, 1};
  alignas(struct cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
  struct msghdr msg = {};

  FdMessage() {
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctl;
    msg.msg_controllen = sizeof ctl;
  }
  FdMessage(const FdMessage&) = delete;
  FdMessage& operator=(const FdMessage&) = delete;
};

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
  FdMessage m;
  struct cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(c), &listener, sizeof(int));
  return sendmsg(sock, &m.msg, 0) == 1;
}

int receiveListener(int sock) {
  FdMessage m;
  ssize_t n;
  do {
    n = recvmsg(sock, &m.msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n != 1) return -1;
  struct cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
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

namespace {

// The hook's end of the run: its process, and this side's ends of its
// standard streams and of the seccomp listener (-1 once closed).
struct Child {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1, listener = -1;
};

// Forks the hook with fresh pipes as its standard streams and the filter
// installed right before execve; receives the filter's listener.
Child startChild(const std::string& hook) {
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
  Child child{pid, in[1], out[0], err[0], receiveListener(sock[0])};
  close(sock[0]);
  return child;
}

// The open flags of a descriptor of process who, from its fdinfo.
unsigned long long fdFlagsOf(pid_t who, int fd) {
  std::FILE* f =
      std::fopen(("/proc/" + std::to_string(who) + "/fdinfo/" + std::to_string(fd)).c_str(), "re");
  if (f == nullptr) return 0;
  unsigned long long flags = 0;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "flags: %llo", &flags) == 1) break;
  }
  std::fclose(f);
  return flags;
}

// The call a notification stands for, with its arguments read from the
// hook's memory and descriptors (occurrence and faulted are the caller's).
Call describeRequest(const struct seccomp_notif& req) {
  const Watched* w = byNr(req.data.nr);
  Call call;
  call.name = w ? w->name : "?";
  const pid_t who = static_cast<pid_t>(req.pid);
  const auto& a = req.data.args;
  if (w != nullptr && w->pathArg >= 0) {
    call.path = readString(who, a[w->pathArg]);
    call.dirfd = static_cast<int>(a[0]);
  }
  if (w != nullptr && w->fdArg >= 0) {
    call.fd = static_cast<int>(a[w->fdArg]);
    call.link = linkOf("/proc/" + std::to_string(who) + "/fd/" + std::to_string(call.fd));
    call.fdFlags = fdFlagsOf(who, call.fd);
  }
  if (call.name == "openat" || call.name == "open_tree") call.flags = a[2];
  if (call.name == "newfstatat") call.flags = a[3];
  if (call.name == "unshare") call.flags = a[0];
  if (call.name == "socket") call.flags = a[1];
  if (call.name == "sendto") {
    // The path is that of the destination address, a sockaddr_un.
    struct sockaddr_un addr = {};
    struct iovec local = {&addr, sizeof addr};
    struct iovec remote = {reinterpret_cast<void*>(a[4]), std::min<size_t>(a[5], sizeof addr)};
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
  return call;
}

// The loop that serves one supervised run: the hook's output, its input and
// the notifications of its watched calls, until all three are done.
class Supervisor {
 public:
  Supervisor(Child& child, const std::string& input, const Fault& fault, SupervisedRun& run)
      : child_(child), input_(input), fault_(fault), run_(run) {
    struct seccomp_notif_sizes sizes = {};
    if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) fail("seccomp sizes");
    req_.resize(std::max<size_t>(sizes.seccomp_notif, sizeof(struct seccomp_notif)));
    resp_.resize(std::max<size_t>(sizes.seccomp_notif_resp, sizeof(struct seccomp_notif_resp)));
    fcntl(child_.in, F_SETFL, O_NONBLOCK);
    if (input_.empty()) closeIfOpen(child_.in);
  }

  void serve(std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (child_.out >= 0 || child_.err >= 0 || child_.listener >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        run_.process.timedOut = true;
        kill(child_.pid, SIGKILL);
        return;
      }
      struct pollfd fds[4] = {{child_.out, POLLIN, 0},
                              {child_.err, POLLIN, 0},
                              {child_.listener, POLLIN, 0},
                              {off_ < input_.size() ? child_.in : -1, POLLOUT, 0}};
      int n = poll(fds, 4, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("poll");
      if (fds[0].revents != 0) readSome(child_.out, run_.process.out);
      if (fds[1].revents != 0) readSome(child_.err, run_.process.err);
      if (fds[2].revents != 0) handleNotification(fds[2].revents);
      if (fds[3].revents != 0) writeInput();
    }
  }

 private:
  void writeInput() {
    ssize_t k = write(child_.in, input_.data() + off_, input_.size() - off_);
    if (k > 0) off_ += static_cast<size_t>(k);
    if (k < 0 && errno != EAGAIN) off_ = input_.size();
    if (off_ == input_.size()) closeIfOpen(child_.in);
  }

  void handleNotification(short revents) {
    if ((revents & POLLIN) == 0) {  // the hook has gone
      closeIfOpen(child_.listener);
      return;
    }
    auto* req = reinterpret_cast<struct seccomp_notif*>(req_.data());
    std::fill(req_.begin(), req_.end(), 0);
    if (ioctl(child_.listener, SECCOMP_IOCTL_NOTIF_RECV, req) != 0) {
      if (errno != EINTR && errno != ENOENT) closeIfOpen(child_.listener);  // else interrupted
      return;
    }
    Call call = describeRequest(*req);
    if (call.name == "exit_group") lookAtExit(static_cast<pid_t>(req->pid));
    call.occurrence = ++counts_[call.name];
    call.faulted = call.name == fault_.syscall && call.occurrence == fault_.nth;
    if (fault_.before) fault_.before(call);
    answer(req->id, call.faulted);
    run_.injected += call.faulted;
    run_.trace.push_back(std::move(call));
  }

  // The hook's last state before it is gone.
  void lookAtExit(pid_t who) {
    run_.sawExit = true;
    run_.fdsAtExit = openFdsOf(who);
    run_.mountNsAtExit = inodeOf("/proc/" + std::to_string(who) + "/ns/mnt");
  }

  // Lets the call run, or fails it with the fault's errno.
  void answer(unsigned long long id, bool faulted) {
    auto* resp = reinterpret_cast<struct seccomp_notif_resp*>(resp_.data());
    std::fill(resp_.begin(), resp_.end(), 0);
    resp->id = id;
    if (faulted) {
      resp->error = -fault_.err;
    } else {
      resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    }
    // ENOENT: the call went away meanwhile (the hook was killed).
    if (ioctl(child_.listener, SECCOMP_IOCTL_NOTIF_SEND, resp) != 0 && errno != ENOENT) {
      fail("seccomp notify send");
    }
  }

  Child& child_;
  const std::string& input_;
  const Fault& fault_;
  SupervisedRun& run_;
  size_t off_ = 0;  // how much of the input is written
  std::map<std::string, int> counts_;
  std::vector<char> req_, resp_;
};

}  // namespace

SupervisedRun runSupervised(const std::string& hook, const std::string& input, const Fault& fault,
                            std::chrono::seconds timeout) {
  Child child = startChild(hook);
  const bool listening = child.listener >= 0;
  SupervisedRun run;
  signal(SIGPIPE, SIG_IGN);
  Supervisor(child, input, fault, run).serve(timeout);
  for (int* fd : {&child.in, &child.out, &child.err, &child.listener}) closeIfOpen(*fd);
  waitForExit(child.pid, run.process);
  if (!listening) throw std::runtime_error("the hook's seccomp listener never arrived");
  return run;
}

}  // namespace mervane::testsupport
