// mervane put onto a node from inside a pod, and taken off again:
// `mervane-node install` and `uninstall` (node/cli/command.cc reads their
// arguments and runs them), and the node's ready label, which is true or
// absent: only install puts it, after a check that finds the node ready, and
// every other outcome takes it off.
//
// The installer image holds mervane under a prefix of its own
// (/opt/mervane); the pod has the node's root mounted at a path of its
// choice. install reads the image's files first, then enters the node's
// root (chroot), so that everything after it, the node's own containerd,
// ctr and systemctl included, is the node's.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "node/cli/check.h"
#include "node/cli/command.h"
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

// The installer's own record, <state>/installed.json (0600): the files
// install put on the node and the directories it made, so that uninstall
// removes those and nothing else.
struct InstallRecord {
  std::vector<std::string> files;
  std::vector<std::string> dirs;  // parents before their children
};
std::string installRecordPath(const NodePaths& node);
// nullopt when there is none. Errors: "<path>: ...".
Result<std::optional<InstallRecord>> readInstallRecord(const std::string& path);
Result<void> writeInstallRecord(Transaction& tx, const std::string& path,
                                const InstallRecord& record);

// The directories install made, noted apart from the run's transaction in
// <state>/install-dirs (0600, one path a line, parents first): each is
// noted, durably, before it is made. A run that fails or is killed after
// making one puts its files back, the record with them, and removes the
// directories it made where they are empty again (Transaction::makeDir);
// one that stays (another program's file is in it) is the note's, so
// that the next run does not take it for the node's own, which uninstall
// would then leave behind. uninstall removes the note last.
std::string madeDirsPath(const NodePaths& node);
Result<std::vector<std::string>> readMadeDirs(const NodePaths& node);
// mkdir -p of dir (each new directory 0755) through tx, each directory noted
// before it is made; made gets the new ones. Errors: "mkdir <dir>: ...",
// those of the note's write and of tx.
Result<void> makeNotedDirs(const NodePaths& node, Transaction& tx, const std::string& dir,
                           std::vector<std::string>* made);

// Why the verbs of another installation (the package's mervane-node, whose
// hook is not the one install put there) leave the containerd handler of a
// node that install set up alone; nullopt when the node has no installer
// record or paths are the installer's.
std::optional<std::string> setUpByInstaller(const NodePaths& paths);

// Writes each file whose bytes differ from the node's, within tx (so a
// failed or killed run puts the old one back), making its directories
// first, within tx too; made, when given, gets the files and the
// directories made. One
// line a file: "installed <path>" or "<path>: unchanged".
Result<std::vector<std::string>> placeInstallFiles(const std::vector<InstallFile>& files,
                                                   Transaction& tx, InstallRecord* made = nullptr);

// Removes what install put on the node, as its record shows: its files, and
// the directories it made where they are now empty (deepest first), and the
// record itself. Without a record (an install before records), the files
// at install's places that are install's (a CDI file only when it runs
// node.hook), and the empty directories under node.nodePrefix. One line a
// file or directory removed, or kept.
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

// The label taken off for an outcome other than ready, as the words that
// end its message: " (the ready label is taken off)" when there was one,
// "" when there was none, or why it could not be removed.
std::string takeLabelOff(const NodePaths& node);

// What the check says of the label (for cli/check.cc): a line, and a
// problem when the file is there on a node that notReady() finds not ready
// (pods of the RuntimeClass are sent there and fail); its fix takes the
// label off.
void checkReadyLabel(const NodePaths& node, Report& report);

// The label made to follow the node: put when report finds it ready, taken
// off when not. The line says what changed ("" when nothing did).
struct Followed {
  bool ready = false;
  std::string line;
};
Result<Followed> followReadiness(const NodePaths& node, const Report& report);

// The node's check as install and uninstall run it: checkNode, or a test's.
using CheckFn = std::function<Report(const NodePaths&)>;

// How often a waiting installer looks at the node again, by default.
inline constexpr int kRecheckSeconds = 30;

struct InstallOptions {
  bool wait = false;                     // --wait: then wait until stopped
  int recheckSeconds = kRecheckSeconds;  // while waiting; 0: never
  CheckFn check = checkNode;
};

// The whole install, under one lock from the first file to the label:
// refusal, the files, the route, the restart, the check, and the label
// only when the check finds the node ready. Every other outcome takes the
// label off before it returns. With wait, then looks at the node every
// recheckSeconds and makes the label follow it, until SIGTERM or SIGINT.
// Returns the exit status (0 ready, 1 not), its lines written to io.
int installOnNode(Io& io, const std::vector<InstallFile>& files, const NodePaths& node,
                  const InstallOptions& options);

// A container of the node's containerd that runs the hook install put
// there: running, in the k8s.io namespace, its spec naming node.hook.
struct HandlerUser {
  std::string id;
  std::string pod;  // "<namespace>/<name>", or "" when not a pod's
  std::string container;
};
// Those containers, through the node's own containerd (ctr at the address
// the running containerd was started with, else its default). Errors:
// "list the handler's containers: ...".
Result<std::vector<HandlerUser>> handlerUsers(const NodePaths& node);
// The same through the ctr command ctr ({"ctr", "--address", A}), for hook.
Result<std::vector<HandlerUser>> handlerUsersThrough(const std::vector<std::string>& ctr,
                                                     const std::string& hook);

struct UninstallOptions {
  int labelGrace = 0;                 // seconds between the label's removal and the take-down
  int drainSeconds = 0;               // how long to wait for the handler's containers to end
  bool failWhenDrainTimesOut = true;  // else the take-down goes on
  int drainPollSeconds = 2;
  bool wait = false;  // --wait: then wait until stopped
  std::function<Result<std::vector<HandlerUser>>(const NodePaths&)> users = handlerUsers;
};

// The take-down in the order that keeps pods from a node half set up: the
// label off first (and time for it to go), the handler's containers waited
// for, the configuration next, the restart, and the files and directories
// install made last. The lock is held for each change, never across the
// waits. Returns the exit status, its lines written to io.
int uninstallFromNode(Io& io, const NodePaths& node, const UninstallOptions& options);

// Blocks until SIGTERM or SIGINT, and returns its name: what stopping the
// pod sends its process. With seconds > 0, returns nullopt after that long
// without one. Either signal that comes at another time (while the caller
// looks at the node) is kept for the next call: catchStop() is called first.
void catchStop();
std::optional<std::string> waitForStop(int seconds = 0);

}  // namespace mervane::node
