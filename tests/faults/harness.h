// What the process-level reliability tests (faults, hostile inputs, load)
// need to run the whole built hook against a stand-in container.
//
// A Container is a target process in a mount namespace of its own (every
// mount private) together with an OCI bundle directory whose config.json
// names the container's root filesystem. The driver bundle lives at
// /run/nvidia-bundle in the test's own private tmpfs over /run, which the
// hook inherits with the test's mount namespace.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "mountns/test_container.h"
#include "tests/support/mountinfo.h"
#include "tests/support/tree.h"

namespace mervane::testing {

inline constexpr const char* kDriverBundle = "/run/nvidia-bundle";

class Container {
 public:
  // Makes <dir>/bundle/config.json naming <dir>/rootfs, builds rootfsTree
  // beneath the rootfs, then starts the target process (so it sees both).
  explicit Container(const std::string& dir, const std::vector<Entry>& rootfsTree = {});

  pid_t pid() const { return proc_->pid(); }
  const std::string& bundle() const { return bundle_; }
  const std::string& rootfs() const { return rootfs_; }
  // The state a runtime would write to the hook's stdin.
  std::string state(const std::string& id) const;
  // path inside the container (e.g. "/usr/lib/a.so") as the host reaches it
  // through the target process's root.
  std::string view(const std::string& path) const { return proc_->view(rootfs_ + path); }
  std::vector<MountEntry> mounts() const { return mountsOf(pid()); }
  // Ends the target process now (its namespace goes with it).
  void stop() { proc_.reset(); }

 private:
  std::string bundle_;
  std::string rootfs_;
  std::unique_ptr<ContainerProcess> proc_;
};

// Replaces the driver bundle at /run/nvidia-bundle with the given entries.
void makeDriverBundle(const std::vector<Entry>& entries);

// The hook's "%q" of a text that holds no valid multi-byte UTF-8 sequence,
// written apart from the hook's own quoting for the expectations of tests:
// printable ASCII stays, the usual escapes, every other byte as \xNN. Text
// with a valid multi-byte sequence is refused (std::invalid_argument).
std::string quoteBytes(const std::string& text);

}  // namespace mervane::testing
