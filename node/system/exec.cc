/*
 * Starts a host program, collects its two output streams and waits for its end, all under one
 * deadline. runProgram finds the file and builds the environment, spawns the child with one pipe
 * per stream, reads both pipes until each reaches end of file, and only then asks for the exit
 * status. The search path and the passed-on variables are one process-wide setting without a lock,
 * so setProgramEnvironment must not run while another thread looks up or starts a program.
 */
#include "node/system/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>

#include "base/fd.h"

extern char** environ;

namespace mervane::node {

namespace {

// The read end comes first, the write end second. Close-on-exec keeps these descriptors out of the
// child; only the copies made by dup2 stay open there.
Result<std::pair<Fd, Fd>> pipePair() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::sys(errno);
  return std::pair{Fd(fds[0]), Fd(fds[1])};
}

ProgramEnvironment& environment() {
  static ProgramEnvironment e;
  return e;
}

// The program's file in the program PATH, or "" when it is not there.
std::string findProgram(const std::string& name) {
  // A name with a slash skips the search and is not tested here; if it cannot be run, the spawn
  // reports it.
  if (name.find('/') != std::string::npos) return name;
  const std::string& dirs = environment().path;
  size_t start = 0;
  // The <= lets an empty last entry count: "/bin:" has size 5, so the second pass starts at 5,
  // finds nothing and tries ".".
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    // Built by appending: g++ 12 warns falsely (-Wrestrict) about a + chain here.
    std::string candidate = end > start ? dirs.substr(start, end - start) : std::string(".");
    candidate.append("/").append(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// PATH, LC_ALL=C, and the variables passed on.
std::vector<std::string> programEnv() {
  std::vector<std::string> env = {"PATH=" + environment().path, "LC_ALL=C"};
  for (char** e = environ; *e; ++e) {
    std::string_view var = *e;
    // Both are already in env with the values wanted here. Skipping them keeps out a duplicate
    // even when a prefix would match.
    if (var.starts_with("PATH=") || var.starts_with("LC_ALL=")) continue;
    for (const auto& prefix : environment().passPrefixes) {
      if (var.starts_with(prefix)) {
        env.emplace_back(var);
        // Without the break, a variable that matches two prefixes would be added twice.
        break;
      }
    }
  }
  return env;
}

}  // namespace

void setProgramEnvironment(ProgramEnvironment e) { environment() = std::move(e); }

bool haveProgram(const std::string& name) { return !findProgram(name).empty(); }

Result<Output> runProgram(const std::vector<std::string>& argv, int timeoutSeconds) {
  // argv needs at least the program's name: at(0) throws on an empty vector.
  auto fail = [&](int e) { return Error::wrap("run " + argv.at(0), Error::sys(e)); };
  auto out = pipePair();
  if (!out) return fail(out.error().errnum());
  auto err = pipePair();
  if (!err) return fail(err.error().errnum());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out->second.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err->second.get(), STDERR_FILENO);
  // The daemons run from / under systemd, and containerd finds a relative
  // import pattern from its working directory: its reader here does the same.
  posix_spawn_file_actions_addchdir_np(&actions, "/");
  // These arrays hold pointers into argv and envText, which must stay unchanged until the spawn
  // returns. Each array ends with a null pointer, as exec requires.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::string file = findProgram(argv.at(0));
  std::vector<std::string> envText = programEnv();
  std::vector<char*> env;
  for (auto& e : envText) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid;
  // posix_spawn returns its error number instead of setting errno, so a program that was not found
  // can share the same path with ENOENT.
  int rc = file.empty()
               ? ENOENT
               : posix_spawn(&pid, file.c_str(), &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(rc);
  // The parent must give up its write ends: while one is open, the pipe never reaches end of file
  // and the loop below would run into the deadline.
  out->second.reset();
  err->second.reset();

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  // Whatever ends the reading, the child is waited for; one that is still
  // running then is killed first. A killed child is reaped at once; the
  // wait for one that closed its output is bounded by the deadline too.
  auto reap = [&](bool kill) {
    int status = 0;
    if (!kill) {
      // waitpid takes no timeout, so the bounded wait is a series of non-blocking tries 5 ms
      // apart.
      for (;;) {
        pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid || (got < 0 && errno != EINTR)) return std::optional<int>(status);
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // An empty result tells runProgram that the deadline passed in this last wait.
    return kill ? std::optional<int>(status) : std::nullopt;
  };
  Output result;
  pollfd fds[2] = {{out->first.get(), POLLIN, 0}, {err->first.get(), POLLIN, 0}};
  std::string* into[2] = {&result.out, &result.err};
  int open = 2;
  char buf[65536];
  auto timedOut = [&] {
    return Error(argv.at(0) + " did not finish within " + std::to_string(timeoutSeconds) +
                 " s, and was killed");
  };
  // Both pipes are read in one loop because a child blocks once a pipe is full; reading one to its
  // end first could stall both sides.
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      (void)reap(true);
      return timedOut();
    }
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      (void)reap(true);
      return fail(e);
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, also a bare hang-up, which then reads 0 bytes. poll ignores a
      // negative descriptor, so a finished stream is switched off by setting it to -1.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        into[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0) {
        fds[i].fd = -1;
        --open;
      } else if (errno != EINTR && errno != EAGAIN) {
        int e = errno;
        (void)reap(true);
        return fail(e);
      }
    }
  }
  auto ended = reap(false);
  if (!ended) return timedOut();
  int status = *ended;
  // An exit with 3 gives 3; an end by SIGKILL (9) gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// Empty lines are dropped before counting: "a\n\nb\nc\nd\n" with n = 3 gives "b; c; d".
std::string lastLines(const std::string& text, int n) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::string out;
  for (size_t i = lines.size() > static_cast<size_t>(n) ? lines.size() - static_cast<size_t>(n) : 0;
       i < lines.size(); ++i) {
    if (!out.empty()) out += "; ";
    out += lines[i];
  }
  return out;
}

}  // namespace mervane::node
