/*
 * Runs another program to its end while capturing its two output streams, looks programs up in
 * PATH, and shortens captured text for messages. A run goes in a fixed order: two pipes, the
 * spawn, the closing of the parent's write ends, a poll loop that drains both pipes, then the wait
 * for the exit status. A failed spawn returns before there is a child to wait for.
 */
#include "node/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/fd.h"

extern char** environ;

namespace mervane::node {

namespace {

// The read end comes first, the write end second. O_CLOEXEC closes these descriptors at the
// child's exec, so there only the dup2 copies on stdout and stderr stay open.
Result<std::pair<Fd, Fd>> pipePair() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::sys(errno);
  return std::pair{Fd(fds[0]), Fd(fds[1])};
}

}  // namespace

bool haveProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  size_t start = 0;
  // The bound is inclusive so that an empty last entry is tried too: for "/bin:" the second pass
  // starts at 5, the size, and looks in ".".
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    // Built by appending: g++ 12 warns falsely (-Wrestrict) about a + chain here.
    std::string candidate = end > start ? dirs.substr(start, end - start) : std::string(".");
    candidate.append("/").append(name);
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

Result<Output> runProgram(const std::vector<std::string>& argv) {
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
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // The pointers borrow argv's strings, and exec needs the null at the end.
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself; errno is not used.
  if (rc != 0) return fail(rc);
  // With a write end still open here, read would never report end of file and the loop below would
  // not finish.
  out->second.reset();
  err->second.reset();

  Output result;
  pollfd fds[2] = {{out->first.get(), POLLIN, 0}, {err->first.get(), POLLIN, 0}};
  std::string* into[2] = {&result.out, &result.err};
  int open = 2;
  char buf[65536];
  // Both pipes are drained together: a child blocked on a full stderr pipe would never close
  // stdout.
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll skips a negative descriptor and sets its revents to 0, so a finished stream is not
        // read or counted again.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(errno);
  }
  // An exit with 3 gives 3; a death by SIGKILL (9) gives 137.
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
