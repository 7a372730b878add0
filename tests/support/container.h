// The stand-in container every test that injects uses, and the driver bundle
// the built hook reads.
//
// A Container is a target process in a mount namespace of its own (every
// mount private, so nothing propagates either way) that waits until it is
// stopped or destroyed; its namespace starts as a copy of the test process's,
// so the test's temporary directories are the same files there. Given a
// directory, it also has an OCI bundle there whose config.json names the
// container's root filesystem. The driver bundle lives at /run/nvidia-bundle
// in the test's own private tmpfs over /run (tests/support/privileged.h),
// which the hook inherits with the test's mount namespace.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/mountinfo.h"
#include "tests/support/tree.h"

namespace mervane::testsupport {

inline constexpr const char* kDriverBundle = "/run/nvidia-bundle";

class Container {
 public:
  // The target process alone: no bundle, and rootfs() is "". Throws
  // std::runtime_error when the process can't be set up.
  Container();
  // Makes <dir>/bundle/config.json naming <dir>/rootfs, builds rootfsTree
  // beneath the rootfs, then starts the target process (so it sees both).
  explicit Container(const std::string& dir, const std::vector<Entry>& rootfsTree = {});
  ~Container();
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& bundle() const { return bundle_; }
  const std::string& rootfs() const { return rootfs_; }
  // The state a runtime would write to the hook's stdin.
  std::string state(const std::string& id) const;
  // path inside the container (e.g. "/usr/lib/a.so") as the host reaches it
  // through the target process's root: /proc/<pid>/root<rootfs><path>. With
  // no root filesystem, path as the container's mount namespace sees it.
  std::string view(const std::string& path) const;
  // The mounts of the container's namespace, in mountinfo order.
  std::vector<MountEntry> mounts() const { return mountsOf(pid_); }
  std::vector<std::string> mountPoints() const;
  // The mount points now in the container's namespace that before (an
  // earlier mountPoints()) does not hold, sorted; a point mounted over once
  // more counts once more.
  std::vector<std::string> addedMounts(const std::vector<std::string>& before) const;

 private:
  void start();
  void stop();

  std::string bundle_;
  std::string rootfs_;
  pid_t pid_ = -1;
  int hold_ = -1;  // write end of the pipe the process waits on
};

// The container state JSON a runtime writes to a hook's stdin.
std::string stateJson(const std::string& id, pid_t pid, const std::string& bundle);

// Replaces the driver bundle at /run/nvidia-bundle with the given entries.
// Throws std::runtime_error unless /run is a tmpfs (the test's own, never the
// host's /run).
void makeDriverBundle(const std::vector<Entry>& entries);

}  // namespace mervane::testsupport
