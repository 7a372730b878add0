#include "tests/support/privileged.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace mervane::testing {
namespace {

std::string& reasonStorage() {
  static std::string reason = "test main did not set up a private mount namespace";
  return reason;
}

// Moves this (still single-threaded) process into a private mount namespace
// with its own tmpfs over /run. Returns the reason it could not, or "".
std::string enterPrivateNamespace() {
  if (geteuid() != 0) return "not running as root";
  if (unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("make / private: ") + strerror(errno);
  }
  if (mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    return std::string("tmpfs over /run: ") + strerror(errno);
  }
  struct stat self, init;
  if (stat("/proc/self/ns/mnt", &self) != 0 || stat("/proc/1/ns/mnt", &init) != 0) {
    return "cannot compare mount namespaces";
  }
  if (self.st_ino == init.st_ino && self.st_dev == init.st_dev) return "still in PID 1's mount namespace";
  return "";
}

}  // namespace

void setUpPrivilegedProcess() { reasonStorage() = enterPrivateNamespace(); }

const std::string& privilegedSkipReason() { return reasonStorage(); }

bool privilegedRequired() {
  const char* v = std::getenv("MERVANE_REQUIRE_PRIVILEGED");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

}  // namespace mervane::testing

