// Reading a process's mount table (/proc/<pid>/mountinfo) in tests.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace mervane::testsupport {

// One mount as /proc/<pid>/mountinfo lists it.
struct MountEntry {
  std::string point;  // mount point, unescaped
  std::string root;   // root of the mount within its file system
  bool readOnly = false;
  std::string fsType;
  std::string line;  // the whole line, for failure messages
};

// Every mount of pid's mount namespace, in mountinfo order. Throws
// std::runtime_error when the table can't be read.
std::vector<MountEntry> mountsOf(pid_t pid);

// The mounts of pid whose mount point lies at or beneath dir.
std::vector<MountEntry> mountsBeneath(pid_t pid, const std::string& dir);

}  // namespace mervane::testsupport
