// mervane put onto a node from inside a pod, and taken off again: the parts
// of `mervane-node install` and `uninstall` (node/cli/command.cc runs them in
// order, under one transaction's lock).
//
// The installer image holds mervane under a prefix of its own
// (/opt/mervane); the pod has the node's root mounted at a path of its
// choice. install reads the image's files first, then enters the node's
// root (chroot), so that everything after it, the node's own containerd,
// ctr and systemctl included, is the node's.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "node/cli/check.h"
#include "node/system/paths.h"

namespace mervane::node {

class Transaction;

// The node's paths once mervane is installed there: the hook and the runc
// wrapper under paths.nodePrefix, everything else as in paths.
NodePaths nodePathsFor(const NodePaths& paths);

// A file install puts on the node: its content, read from the running
// mervane-node's prefix before the node's root is entered.
struct InstallFile {
  std::string to;  // its path on the node
  std::string content;
  mode_t mode;
};

// mervane-node, the hook and the CDI file from paths' prefix, for the places
// of nodePathsFor(paths). Errors: "install: <file>: ..." for a file that
// cannot be read (the CDI file is there in the installer image only).
Result<std::vector<InstallFile>> readInstallFiles(const NodePaths& paths);

// Makes dir the root of this process (chroot, then chdir to it), and gives
// it a PATH where it has none, for the node's programs. "/" changes nothing.
// Errors: "--host-root <dir>: ...".
Result<void> enterHostRoot(const std::string& dir);

// What stops install before it changes anything: no systemd to restart
// containerd through, no containerd, no driver bundle, a CDI file of
// another installation of mervane where install puts its own. nullopt when
// nothing does.
std::optional<std::string> installRefusal(const NodePaths& node,
                                          const std::vector<InstallFile>& files);

// Writes each file whose bytes differ from the node's, within tx (so a
// failed or killed run puts the old one back), making its directories
// first. One line a file: "installed <path>" or "<path>: unchanged".
Result<std::vector<std::string>> placeInstallFiles(const std::vector<InstallFile>& files,
                                                   Transaction& tx);

// Removes the files install puts on the node, and the directories under
// paths.nodePrefix it leaves empty. One line a file removed.
Result<std::vector<std::string>> removeInstallFiles(const NodePaths& node);

// Why the check says the node cannot take pods of the RuntimeClass yet, or
// nullopt when it can: the handler is in effect in the running containerd
// (none of its files changed after containerd started), and nothing the
// handler's pods need (the hook, the kernel, the bundle, containerd, an
// earlier run) has a problem.
std::optional<std::string> notReady(const Report& report);

// The ready label's file, for node-feature-discovery's local source: one
// line "<kReadyLabel>=true", written atomically. remove: true when there
// was one.
inline constexpr const char* kReadyLabel = "feature.node.kubernetes.io/mervane-ready";
Result<void> writeReadyFile(const std::string& path);
Result<bool> removeReadyFile(const std::string& path);

// Blocks until SIGTERM or SIGINT, and returns its name: what stopping the
// pod sends its process (which, as the first process of a container with a
// PID namespace of its own, would not be ended by either).
std::string waitForStop();

}  // namespace mervane::node
