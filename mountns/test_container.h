// Test support for the mount injection: a stand-in container process, forked
// children with a hang guard, and descriptor snapshots.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/tree.h"

namespace mervane::testing {

// A stand-in for a container's first process: a child in a mount namespace
// of its own (every mount private, so nothing propagates either way) that
// waits until the object is destroyed. Its namespace starts as a copy of the
// test process's, so the test's temp directories are the same files there.
class ContainerProcess {
 public:
  ContainerProcess();  // throws std::runtime_error when the child can't be set up
  ~ContainerProcess();
  ContainerProcess(const ContainerProcess&) = delete;
  ContainerProcess& operator=(const ContainerProcess&) = delete;

  pid_t pid() const { return pid_; }
  // path as the container's namespace sees it (through /proc/<pid>/root).
  std::string view(const std::string& path) const;
  // The mount points of the container's namespace, in mountinfo order.
  std::vector<std::string> mountPoints() const;

 private:
  pid_t pid_ = -1;
  int hold_ = -1;  // write end of the pipe the child waits on
};

// Runs fn in a forked child and returns what it returned. A child that has
// not finished after timeout is killed and "timed out" is returned; one that
// dies without answering gives "child died". Nothing the child does to its
// own process (namespaces, capabilities, umask) reaches the caller.
std::string inChild(const std::function<std::string()>& fn,
                    std::chrono::seconds timeout = std::chrono::seconds(20));

// The descriptors open in this process (probed with fcntl, so the probe opens
// none itself and needs no /proc).
std::set<int> openFds();

// The descriptors of `now` missing from `before`, as text ("" when none).
std::string leakedFds(const std::set<int>& before, const std::set<int>& now);

// The inode number of the mount namespace that path (e.g. /proc/self/ns/mnt)
// names, 0 when it can't be taken.
ino_t nsInode(const std::string& path);

// The largest PID the kernel hands out plus one: never a live process.
unsigned noSuchPid();

// Every path beneath dir, one line each, sorted: "d 0755 usr",
// "f 0644 usr/x \"content\"", "l usr/lib -> /usr/lib64", "p 0644 fifo" (s socket,
// c character device). The subtree at skip (relative to dir) is left out.
std::vector<std::string> listTree(const std::string& dir, const std::string& skip = "");

// Fixture entries (tests/support/tree.h) in short.
Entry dir(std::string path);
Entry file(std::string path, std::string data = "", mode_t mode = 0);
Entry link(std::string path, std::string target);
Entry special(std::string path, Kind kind);  // a character device is 1:3

// s with every key replaced by value (the replacements are not searched).
std::string replaceAll(std::string s, const std::string& key, const std::string& value);

// The lines sorted, each ended by a newline: a comparable, readable form.
std::string sortedLines(std::vector<std::string> lines);

}  // namespace mervane::testing
