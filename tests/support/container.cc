/*
 * Forks a child that moves into a private mount namespace and then blocks on a pipe, so tests have
 * a live pid to mount into. Two pipes order this: over ready the child sends an errno once its
 * namespace is set up, and start() returns only after reading a 0. The write end of hold, kept in
 * hold_, decides how long the child lives. State JSON, paths and mount lists all derive from pid_,
 * so they mean something only between start() and stop().
 */
#include "tests/support/container.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <stdexcept>

#include "tests/support/text.h"

namespace mervane::testsupport {
namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + strerror(errno));
}

}  // namespace

void Container::start() {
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
    // With ready[1] = 4 and hold[0] = 5 this closes 3, then nothing between, then 6 and up. That
    // last range includes the child's own copy of hold[1], without which its read below would
    // never see the end of the pipe.
    if (lo > 3) close_range(3, lo - 1, 0);
    if (hi > lo + 1) close_range(lo + 1, hi - 1, 0);
    close_range(hi + 1, ~0U, 0);
    int err = 0;
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      err = errno;
    }
    (void)!write(ready[1], &err, sizeof err);
    close(ready[1]);
    char c;
    while (read(hold[0], &c, 1) > 0 || errno == EINTR) {
    }
    // Skips the exit handlers and stdio buffers copied from the test process.
    _exit(0);
  }
  // With this copy gone, a child that dies before reporting ends the pipe: read gives 0 and the
  // error becomes EIO.
  close(ready[1]);
  close(hold[0]);
  hold_ = hold[1];
  int err = -1;
  ssize_t n = read(ready[0], &err, sizeof err);
  close(ready[0]);
  if (n != sizeof err || err != 0) {
    errno = n == sizeof err ? err : EIO;
    fail("container process: private mount namespace");
  }
}

Container::Container() { start(); }

Container::Container(const std::string& dir, const std::vector<Entry>& rootfsTree)
    : bundle_(dir + "/bundle"), rootfs_(dir + "/rootfs") {
  buildTree(bundle_, {{"config.json", Kind::File,
                       R"({"ociVersion":"1.3.0","root":{"path":)" + jsonString(rootfs_) + "}}"}});
  buildTree(rootfs_, rootfsTree);
  start();
}

Container::~Container() { stop(); }

void Container::stop() {
  // Must precede waitpid: the child exits only when its read sees the pipe end.
  if (hold_ >= 0) close(hold_);
  hold_ = -1;
  if (pid_ > 0) {
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
}

std::string Container::state(const std::string& id) const { return stateJson(id, pid_, bundle_); }

std::string Container::view(const std::string& path) const {
  return "/proc/" + std::to_string(pid_) + "/root" + rootfs_ + path;
}

std::vector<std::string> Container::mountPoints() const {
  std::vector<std::string> out;
  for (auto& m : mountsOf(pid_)) out.push_back(std::move(m.point));
  return out;
}

std::vector<std::string> Container::addedMounts(const std::vector<std::string>& before) const {
  std::vector<std::string> now = mountPoints(), was = before, out;
  std::sort(now.begin(), now.end());
  std::sort(was.begin(), was.end());
  // Needs both lists sorted and counts duplicates: /a, /a now against /a before gives one /a.
  std::set_difference(now.begin(), now.end(), was.begin(), was.end(), std::back_inserter(out));
  return out;
}

std::string stateJson(const std::string& id, pid_t pid, const std::string& bundle) {
  return R"({"ociVersion":"1.3.0","id":)" + jsonString(id) + R"(,"status":"creating","pid":)" +
         std::to_string(pid) + R"(,"bundle":)" + jsonString(bundle) + "}";
}

void makeDriverBundle(const std::vector<Entry>& entries) {
  struct statfs fs;
  if (statfs("/run", &fs) != 0) fail("statfs /run");
  if (fs.f_type != 0x01021994) {  // TMPFS_MAGIC
    throw std::runtime_error("/run is not this test's own tmpfs");
  }
  // Comes after the file system check, so a refusal deletes nothing.
  std::filesystem::remove_all(kDriverBundle);
  buildTree(kDriverBundle, entries);
}

}  // namespace mervane::testsupport
