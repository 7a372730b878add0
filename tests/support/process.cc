/*
 * Runs programs and C++ functions in child processes and brings back their output and how they
 * ended. runProcess builds pipes and argument vectors, forks, lets execChild turn into the
 * program, then pumps all streams in exchange and reaps the child in waitForExit. Each side has to
 * drop the pipe ends it does not use, since a reader sees the end only when the last write end is
 * closed. inChild follows the same pattern with one pipe that carries a string. The remaining
 * helpers inspect descriptors, namespaces and pids.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "tests/support/emulation.h"

namespace mervane::testsupport {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + strerror(errno));
}

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + strerror(errno));
}

// The program's argument and environment vectors, made before the fork so
// that the child allocates nothing. Under an emulator, the build's own
// programs start through it (emulation.h).
struct ExecArgs {
  std::vector<std::string> argvStore, envStore;
  std::vector<char*> argv, envp;
  ExecArgs(const std::string& path, const ProcessOptions& opts)
      : argvStore(commandFor(path)), envStore(opts.env) {
    argvStore.insert(argvStore.end(), opts.args.begin(), opts.args.end());
    // Pointers are taken only once argvStore has its final size; growing it later could move the
    // strings and leave argv dangling.
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
};

// In the forked child: its standard streams and signal state as opts asks,
// then the program. Never returns.
[[noreturn]] void execChild(ExecArgs& args, const ProcessOptions& opts, int in[2], int out[2],
                            int err[2]) {
  if (opts.stdinClosed) {
    close(0);
  } else if (opts.stdinIsNull) {
    int fd = open("/dev/null", O_RDONLY);
    dup2(fd, 0);
  } else {
    dup2(in[0], 0);
  }
  // The copies dup2 makes lose the close-on-exec flag, so they survive execve while the original
  // pipe ends do not.
  dup2(out[1], 1);
  dup2(err[1], 2);
  // The parent closes its read end as well; with no reader left, the program's writes to stderr
  // raise SIGPIPE or fail with EPIPE.
  if (opts.stderrReaderGone) close(err[0]);
  if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(127);
  // An ignored signal and the signal mask both survive execve, so both are set explicitly.
  // Otherwise the program would inherit the SIG_IGN that exchange leaves in the test process after
  // the first run.
  signal(SIGPIPE, opts.ignoreSigpipe ? SIG_IGN : SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  if (opts.blockSigpipe) sigaddset(&set, SIGPIPE);
  sigprocmask(SIG_SETMASK, &set, nullptr);
  execve(args.argv[0], args.argv.data(), args.envp.data());
  // Reached only when execve fails; a failed chdir ends with the same status 127.
  _exit(127);
}

// This side's ends of the child's standard streams (-1 once closed).
struct Streams {
  int in = -1, out = -1, err = -1;
};

// Feeds input to the child and collects its output until both output pipes
// end, or kills it at the deadline. Feeding never blocks: the child may stop
// reading early.
void exchange(Streams& s, const std::string& input, const ProcessOptions& opts, ProcessResult& r) {
  // Makes a write to a child that stopped reading fail with EPIPE instead of killing the test
  // process.
  signal(SIGPIPE, SIG_IGN);
  size_t off = 0;
  fcntl(s.in, F_SETFL, O_NONBLOCK);
  // Empty input never enters the write branch below, so its end of file has to be sent here.
  if (input.empty() && opts.closeStdin) closeIfOpen(s.in);
  const auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  while (s.out >= 0 || s.err >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timedOut = true;
      // Only kills; the caller's waitForExit still reaps the child and records the signal.
      kill(r.pid, SIGKILL);
      return;
    }
    // poll skips entries whose descriptor is -1, so an ended stream or fully sent input drops out
    // of the wait.
    struct pollfd fds[3] = {
        {s.out, POLLIN, 0}, {s.err, POLLIN, 0}, {off < input.size() ? s.in : -1, POLLOUT, 0}};
    int n = poll(fds, 3, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    check(n >= 0, "poll");
    // Tests for any event, not just POLLIN: a hangup without data must also lead to a read, which
    // then returns 0 and closes the stream.
    if (fds[0].revents != 0) readSome(s.out, r.out);
    if (fds[1].revents != 0) readSome(s.err, r.err);
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      ssize_t k = write(s.in, input.data() + off, input.size() - off);
      // May take only part: if 65536 of 100000 bytes fit, off becomes 65536 and the rest waits for
      // the next POLLOUT.
      if (k > 0) off += static_cast<size_t>(k);
      if (k < 0 && errno != EAGAIN) off = input.size();  // reader gone: stop feeding
      if (off == input.size() && opts.closeStdin) closeIfOpen(s.in);
    }
  }
}

}  // namespace

// Resetting the caller's variable to -1 makes a second call harmless and is what ends the loop in
// exchange.
void closeIfOpen(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Does a single read, which can block, so call it only after poll reports the descriptor. End of
// file and a read error both close it.
void readSome(int& fd, std::string& to) {
  char buf[65536];
  ssize_t k = read(fd, buf, sizeof buf);
  if (k > 0) {
    to.append(buf, static_cast<size_t>(k));
  } else {
    closeIfOpen(fd);
  }
}

void waitForExit(pid_t pid, ProcessResult& result) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signaled = true;
    result.signal = WTERMSIG(status);
  }
}

ProcessResult runProcess(const std::string& path, const std::string& input,
                         const ProcessOptions& opts) {
  int in[2], out[2], err[2];
  check(pipe2(in, O_CLOEXEC) == 0 && pipe2(out, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0,
        "pipe2");
  ExecArgs args(path, opts);
  ProcessResult r;
  r.pid = fork();
  check(r.pid >= 0, "fork");
  if (r.pid == 0) execChild(args, opts, in, out, err);
  // The parent's copies must go before exchange: holding out[1] or err[1] would keep the output
  // from ever ending, and holding in[0] would hide that the child stopped reading.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (opts.stderrReaderGone) close(err[0]);
  Streams s{in[1], out[0], opts.stderrReaderGone ? -1 : err[0]};
  exchange(s, input, opts, r);
  // stdin stays open until the child is gone unless closeStdin closed it.
  waitForExit(r.pid, r);
  closeIfOpen(s.in);
  closeIfOpen(s.out);
  closeIfOpen(s.err);
  return r;
}

// Runs fn in a forked child, so whatever it does to its own process state stays there and only the
// returned string comes back. An exception becomes an answer starting "exception: ". If fn returns
// "", the child sends "=" and the caller gets ""; if it dies before writing, nothing arrives and
// the caller gets "child died".
std::string inChild(const std::function<std::string()>& fn, std::chrono::seconds timeout) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) fail("pipe2");
  pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    close(p[0]);
    std::string answer;
    try {
      answer = fn();
    } catch (const std::exception& e) {
      answer = std::string("exception: ") + e.what();
    }
    answer.insert(0, "=");  // marks a complete answer, even an empty one
    for (size_t off = 0; off < answer.size();) {
      ssize_t n = write(p[1], answer.data() + off, answer.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    _exit(0);
  }
  // Without this the loop below would not see the end of the pipe when the child exits.
  close(p[1]);
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timedOut = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    struct pollfd pfd = {p[0], POLLIN, 0};
    int r = poll(&pfd, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      timedOut = true;
      break;
    }
    char buf[4096];
    ssize_t n = read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(p[0]);
  // Has to come before waitpid, which would otherwise wait for as long as fn keeps running.
  if (timedOut) kill(pid, SIGKILL);
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) return "timed out";
  if (got.empty() || got[0] != '=') return "child died";
  return got.substr(1);
}

std::set<int> openFds() {
  std::set<int> fds;
  // Asks about each number instead of listing /proc/self/fd, which would open a descriptor itself.
  // Numbers from 4096 up are not seen.
  for (int fd = 0; fd < 4096; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) fds.insert(fd);
  }
  return fds;
}

std::string leakedFds(const std::set<int>& before, const std::set<int>& now) {
  std::string out;
  for (int fd : now) {
    // Compares numbers only: before {0,1,2} and now {0,1,2,5} reports 5 with its target, while a
    // number closed and opened again counts as unchanged.
    if (before.count(fd) != 0) continue;
    char link[256] = {};
    std::string proc = "/proc/self/fd/" + std::to_string(fd);
    (void)!readlink(proc.c_str(), link, sizeof link - 1);
    out += (out.empty() ? "" : ", ") + std::to_string(fd) + " -> " + link;
  }
  return out;
}

// Gives 0 when stat fails, so rule out 0 before taking two equal results for the same namespace.
ino_t nsInode(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

unsigned noSuchPid() {
  std::ifstream in("/proc/sys/kernel/pid_max");
  unsigned max = 0;
  in >> max;
  // max is still 0 if the file could not be opened or parsed.
  if (max == 0) throw std::runtime_error("cannot read /proc/sys/kernel/pid_max");
  return max;  // PIDs run from 1 to pid_max - 1
}

}  // namespace mervane::testsupport
