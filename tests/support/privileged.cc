#include "tests/support/privileged.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace mervane::testsupport {
namespace {

std::string& reasonStorage() {
  static std::string reason = "test main did not set up a private mount namespace";
  return reason;
}

// Moves this (still single-threaded) process into a private mount namespace
// with its own tmpfs over /run. Returns the reason it could not, or "".
std::string enterPrivateNamespace() {
  if (geteuid() != 0) return "not running as root";
  struct stat before, after;
  if (stat("/proc/self/ns/mnt", &before) != 0)
    return std::string("stat /proc/self/ns/mnt: ") + strerror(errno);
  if (unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
  // Proof that this process left the namespace it started in, whatever that
  // one was: the namespace handle's inode changes.
  if (stat("/proc/self/ns/mnt", &after) != 0)
    return std::string("stat /proc/self/ns/mnt: ") + strerror(errno);
  if (before.st_ino == after.st_ino && before.st_dev == after.st_dev)
    return "mount namespace did not change";
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("make / private: ") + strerror(errno);
  }
  if (mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    return std::string("tmpfs over /run: ") + strerror(errno);
  }
  // Every hook a test runs sends its line to /dev/log: here it must lead
  // nowhere, so that no test line reaches the host's system log. A link into
  // /run dangles already; a socket gets /dev/null over it (refused at once).
  struct stat log;
  if (stat("/dev/log", &log) == 0 &&
      mount("/dev/null", "/dev/log", nullptr, MS_BIND, nullptr) != 0) {
    return std::string("hide /dev/log: ") + strerror(errno);
  }
  return "";
}

}  // namespace

void setUpPrivilegedProcess() { reasonStorage() = enterPrivateNamespace(); }

const std::string& privilegedSkipReason() { return reasonStorage(); }

bool privilegedRequired() {
  const char* v = std::getenv("MERVANE_REQUIRE_PRIVILEGED");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

}  // namespace mervane::testsupport
