/*
 * Lets tests act on a second mount namespace and compare state before and after. Forked children
 * talk to the parent over pipes: ContainerProcess's child reports one errno, then blocks on a
 * second pipe until its owner closes the other end, while inChild's child sends back one string.
 * The remaining helpers mostly turn descriptors, namespaces and directory trees into plain values
 * that can be compared.
 */
#include "mountns/test_container.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "tests/support/mountinfo.h"
#include "tests/support/tree.h"

namespace mervane::testing {
namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + strerror(errno));
}

}  // namespace

ContainerProcess::ContainerProcess() {
  int ready[2], hold[2];
  if (pipe2(ready, O_CLOEXEC) != 0) fail("pipe2");
  if (pipe2(hold, O_CLOEXEC) != 0) fail("pipe2");
  pid_ = fork();
  if (pid_ < 0) fail("fork");
  if (pid_ == 0) {
    // Keep only stdio and this child's own pipe ends: a hold end inherited
    // from an older container would keep that one alive after its owner
    // lets go (close-on-exec does not help, the child never execs).
    const int lo = std::min(ready[1], hold[0]);
    const int hi = std::max(ready[1], hold[0]);
    // With ready = {3, 4} and hold = {5, 6}, lo is 4 and hi is 5: 3 is closed, nothing lies
    // between, and 6 upwards goes. That includes this child's own copy of the hold write end,
    // which would keep the read below from ever seeing end of file.
    if (lo > 3) close_range(3, lo - 1, 0);
    if (hi > lo + 1) close_range(lo + 1, hi - 1, 0);
    close_range(hi + 1, ~0U, 0);
    int err = 0;
    // A new namespace keeps the propagation type of the mounts it copies, so without the recursive
    // MS_PRIVATE a shared mount would go on exchanging events with the original.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      err = errno;
    }
    (void)!write(ready[1], &err, sizeof err);
    close(ready[1]);
    char c;
    while (read(hold[0], &c, 1) > 0 || errno == EINTR) {
    }
    _exit(0);
  }
  // Dropped before the read, so that a child that dies early yields end of file here instead of
  // leaving the parent blocked on its own write end.
  close(ready[1]);
  close(hold[0]);
  hold_ = hold[1];
  int err = -1;
  ssize_t n = read(ready[0], &err, sizeof err);
  close(ready[0]);
  if (n != sizeof err || err != 0) {
    // A full int is the child's errno; anything shorter means no report arrived, which becomes
    // EIO.
    errno = n == sizeof err ? err : EIO;
    fail("container process: private mount namespace");
  }
}

ContainerProcess::~ContainerProcess() {
  // Closing comes before waiting: the child leaves its read only at end of file, so the reverse
  // order would deadlock.
  if (hold_ >= 0) close(hold_);
  if (pid_ > 0) {
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

std::string ContainerProcess::view(const std::string& path) const {
  return "/proc/" + std::to_string(pid_) + "/root" + path;
}

std::vector<std::string> ContainerProcess::mountPoints() const {
  std::vector<std::string> out;
  for (auto& m : mountsOf(pid_)) out.push_back(std::move(m.point));
  return out;
}

std::string inChild(const std::function<std::string()>& fn, std::chrono::seconds timeout) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) fail("pipe2");
  pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    close(p[0]);
    std::string answer;
    // A std::exception becomes the answer, since it would otherwise unwind into the child's copy
    // of the caller.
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
  close(p[1]);
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timedOut = false;
  for (;;) {
    // The time left is computed anew on each pass, so signals and answers arriving in pieces do
    // not extend the limit.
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
  if (timedOut) kill(pid, SIGKILL);
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) return "timed out";
  // An empty answer travels as "=" and comes back as "", while a child that crashed inside fn has
  // sent nothing.
  if (got.empty() || got[0] != '=') return "child died";
  return got.substr(1);
}

std::set<int> openFds() {
  std::set<int> fds;
  for (int fd = 0; fd < 4096; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) fds.insert(fd);
  }
  return fds;
}

std::string leakedFds(const std::set<int>& before, const std::set<int>& now) {
  std::string out;
  for (int fd : now) {
    // Only numbers are compared: a descriptor closed and replaced by another under the same number
    // is not listed.
    if (before.count(fd) != 0) continue;
    // readlink adds no terminator; the zeroed buffer and the byte held back supply it, and a
    // failed call leaves the text empty.
    char link[256] = {};
    std::string proc = "/proc/self/fd/" + std::to_string(fd);
    (void)!readlink(proc.c_str(), link, sizeof link - 1);
    out += (out.empty() ? "" : ", ") + std::to_string(fd) + " -> " + link;
  }
  return out;
}

ino_t nsInode(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

unsigned noSuchPid() {
  std::ifstream in("/proc/sys/kernel/pid_max");
  unsigned max = 0;
  in >> max;
  if (max == 0) throw std::runtime_error("cannot read /proc/sys/kernel/pid_max");
  return max;  // PIDs run from 1 to pid_max - 1
}

std::vector<std::string> listTree(const std::string& dir, const std::string& skip) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  // By default the iterator does not descend into linked directories, so a link to "/" stays one
  // line.
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    // Lexically: fs::relative would resolve a link in the last element.
    std::string rel = it->path().lexically_relative(dir).string();
    if (!skip.empty() && rel == skip) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st;
    if (lstat(it->path().c_str(), &st) != 0) {
      out.push_back("? " + rel);
      continue;
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
    std::string line;
    switch (st.st_mode & S_IFMT) {
      case S_IFDIR:
        line = std::string("d ") + mode + " " + rel;
        break;
      case S_IFREG:
        // Contents are read for regular files only; opening a FIFO here could block.
        line = std::string("f ") + mode + " " + rel + " \"" + readFile(it->path()) + "\"";
        break;
      case S_IFLNK:
        line = "l " + rel + " -> " + fs::read_symlink(it->path()).string();
        break;
      case S_IFIFO:
        line = std::string("p ") + mode + " " + rel;
        break;
      case S_IFSOCK:
        line = std::string("s ") + mode + " " + rel;
        break;
      case S_IFCHR:
        line = std::string("c ") + mode + " " + rel;
        break;
      default:
        line = "? " + rel;
        break;
    }
    out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

Entry dir(std::string path) { return {std::move(path), Kind::Dir, "", 0}; }

Entry file(std::string path, std::string data, mode_t mode) {
  return {std::move(path), Kind::File, std::move(data), mode};
}

Entry link(std::string path, std::string target) {
  return {std::move(path), Kind::Link, std::move(target), 0};
}

Entry special(std::string path, Kind kind) {
  return {std::move(path), kind, kind == Kind::CharDev ? "1:3" : "", 0};
}

std::string replaceAll(std::string s, const std::string& key, const std::string& value) {
  // Stepping past the inserted value keeps it from being searched: "aXb" with X replaced by "XX"
  // ends as "aXXb" instead of growing forever. key must not be empty, as find would then match at
  // every position.
  for (size_t at = 0; (at = s.find(key, at)) != std::string::npos; at += value.size()) {
    s.replace(at, key.size(), value);
  }
  return s;
}

std::string sortedLines(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace mervane::testing
