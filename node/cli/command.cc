#include "node/cli/command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <charconv>
#include <optional>
#include <set>

#include "node/cli/check.h"
#include "node/cli/install.h"
#include "node/system/exec.h"
#include "node/system/files.h"
#include "node/system/transaction.h"

namespace mervane::node {

namespace {

constexpr const char* kUsage =
    "usage: mervane-node [--host-root DIR] check [--json]\n"
    "       mervane-node [--host-root DIR] enable ROUTE [--restart]\n"
    "       mervane-node [--host-root DIR] disable ROUTE|--all [--restart]\n"
    "       mervane-node --host-root DIR install [--wait]\n"
    "       mervane-node --host-root DIR uninstall [--label-grace SECONDS] [--wait]\n"
    "routes: containerd-handler, containerd-cdi, docker-cdi, docker-runtime\n"
    "--host-root: the node's root as a pod mounts it (/ on the node itself)\n"
    "--lock-timeout SECONDS: how long to wait for another run to end (default 60)\n";

// systemctl restart waits for the daemon to be up; a daemon that takes
// longer is reported, not waited for.
constexpr int kRestartSeconds = 120;

int usage(Io& io, const std::string& why) {
  io.err << "mervane-node: " << why << "\n" << kUsage;
  return 2;
}

int fail(Io& io, const std::string& message) {
  io.err << "mervane-node: " << message << "\n";
  return 1;
}

// The restart that makes the daemons read their new configuration: done
// through systemd with --restart, each daemon in turn whatever became of the
// one before, else printed for the operator. 1 when any restart failed.
int restart(Io& io, const std::set<std::string>& daemons, bool doIt) {
  int status = 0;
  for (const auto& daemon : daemons) {
    if (!doIt) {
      io.out << "restart " << daemon << " to apply: systemctl restart " << daemon
             << " (without systemd: stop " << daemon << " and start it again)\n";
      continue;
    }
    auto out = runProgram({"systemctl", "restart", daemon + ".service"}, kRestartSeconds);
    if (!out) {
      status = fail(io, "restart " + daemon + ": " + out.error().message());
    } else if (out->status != 0) {
      status = fail(io, "systemctl restart " + daemon + ": " + lastLines(out->err, 2) +
                            " (the configuration is changed: restart " + daemon + " yourself)");
    } else {
      io.out << "restarted " << daemon << "\n";
    }
  }
  return status;
}

// How a run takes the lock: a wait said once on stderr, at most the
// timeout; the staging files a killed run left looked for where it writes.
BeginOptions runOptions(Io& io, const NodePaths& paths, const std::string& verb) {
  return {verb, paths.lockTimeoutSeconds,
          [&io](const std::string& line) {
            io.err << "mervane-node: " << line << "\n" << std::flush;
          },
          stagingPlaces(paths)};
}

// A commit that failed: after the journal went the change took, and is
// not undone; before, every file goes back.
int failedCommit(Io& io, const std::string& verb, Transaction& tx, const Error& e) {
  if (tx.committed()) return fail(io, verb + ": the change took: " + e.message());
  std::vector<std::string> back;
  auto r = tx.rollback(&back);
  return fail(io, verb + ": " + e.message() +
                      (r ? "; the change did not take: every file is as it was before this run"
                         : "; and putting the files back failed: " + r.error().message()));
}

int check(Io& io, const std::vector<std::string>& args, const NodePaths& paths) {
  bool json = false;
  for (const auto& a : args) {
    if (a == "--json") {
      json = true;
    } else {
      return usage(io, "check: unknown argument " + a);
    }
  }
  Report report = checkNode(paths);
  if (json) {
    io.out << boost::json::serialize(report.doc) << "\n";
  } else {
    for (const auto& line : report.lines) io.out << line << "\n";
  }
  return report.problems.empty() ? 0 : 1;
}

int change(Io& io, bool enable, const std::vector<std::string>& args, const NodePaths& paths) {
  const char* verb = enable ? "enable" : "disable";
  bool doRestart = false, all = false;
  std::vector<Route> routes;
  for (const auto& a : args) {
    if (a == "--restart") {
      doRestart = true;
    } else if (a == "--all" && !enable) {
      all = true;
    } else if (auto r = routeByName(a); r && routes.empty()) {
      routes.push_back(*r);
    } else if (a.starts_with("-") || !routes.empty()) {
      return usage(io, std::string(verb) + ": unknown argument " + a);
    } else {
      return usage(io, std::string(verb) + ": unknown route " + a);
    }
  }
  if (all == !routes.empty())
    return usage(io, std::string(verb) + ": name one route" + (enable ? "" : ", or --all"));
  // Before anything changes: a change that cannot be applied as asked is
  // better not made.
  struct stat st;
  if (doRestart && ::stat(paths.systemd.c_str(), &st) != 0) {
    return fail(
        io,
        "--restart: systemd does not run here: run without --restart, then restart the daemon "
        "yourself");
  }
  // One run at a time, and what a killed run left put back first.
  std::vector<std::string> notes;
  auto tx = Transaction::begin(dirName(paths.record), &notes, runOptions(io, paths, verb));
  for (const auto& n : notes) io.out << n << "\n";
  if (!tx) return fail(io, tx.error().message());
  if (all) {
    auto enabled = enabledRoutes(paths, *tx);
    if (!enabled) return fail(io, enabled.error().message());
    routes = *enabled;
    if (routes.empty()) io.out << "no route is enabled by mervane-node\n";
  }
  std::set<std::string> daemons;
  std::vector<std::string> lines;
  for (Route route : routes) {
    auto outcome = enable ? enableRoute(route, paths, *tx) : disableRoute(route, paths, *tx);
    if (!outcome) {
      // Whole or nothing: what the routes before this one changed goes back.
      std::vector<std::string> back;
      auto r = tx->rollback(&back);
      std::string what = std::string(verb) + " " + std::string(routeName(route)) + ": " +
                         outcome.error().message();
      if (!r) {
        return fail(io, what + "; and putting the files back failed: " + r.error().message() +
                            " (the next run of mervane-node tries again)");
      }
      return fail(io, what + (back.empty() ? "" : "; every file is as it was before this run"));
    }
    lines.insert(lines.end(), outcome->lines.begin(), outcome->lines.end());
    daemons.insert(outcome->restart.begin(), outcome->restart.end());
  }
  if (auto c = tx->commit(&lines); !c) return failedCommit(io, verb, *tx, c.error());
  for (const auto& line : lines) io.out << line << "\n";
  return restart(io, daemons, doRestart);
}

// --label-grace's seconds, or nothing for a text that is not 0 to 3600.
std::optional<int> seconds(const std::string& text) {
  int n = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), n);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || n < 0 || n > 3600)
    return std::nullopt;
  return n;
}

// Whether the check finds a change that the running containerd has not
// read (restart pending), or no containerd running.
bool restartPending(const Report& report) {
  auto c = report.doc.if_contains("containerd");
  auto pending = c && c->is_object() ? c->as_object().if_contains("restart_pending") : nullptr;
  return !pending || !pending->is_bool() || pending->as_bool();
}
// Whether containerd must restart for its configuration: a change of this
// run, or one a run before it made and was stopped before it restarted.
bool needsRestart(const Outcome& outcome, const NodePaths& node) {
  return !outcome.restart.empty() || restartPending(checkNode(node));
}

// The lock, and what a killed run left put back first (a line each).
Result<Transaction> beginRun(Io& io, const NodePaths& node, const std::string& verb) {
  std::vector<std::string> notes;
  auto tx = Transaction::begin(dirName(node.record), &notes, runOptions(io, node, verb));
  for (const auto& n : notes) io.out << n << "\n";
  return tx;
}

// Ends a run's changes: committed when outcome holds, else every file put
// back. 0, or 1 after the failure's line.
int settle(Io& io, const std::string& verb, Transaction& tx, Result<Outcome>& outcome) {
  if (outcome) {
    if (auto c = tx.commit(&outcome->lines); !c) return failedCommit(io, verb, tx, c.error());
    return 0;
  }
  std::vector<std::string> back;
  auto r = tx.rollback(&back);
  return fail(io, verb + ": " + outcome.error().message() +
                      (r ? "; every file is as it was before this run"
                         : "; and putting the files back failed: " + r.error().message() +
                               " (the next run of mervane-node tries again)"));
}

// The whole install, under one lock from the first file to the label: a
// second installer (a rollout's overlap) waits, then finds it all done.
int installOnNode(Io& io, const std::vector<InstallFile>& files, const NodePaths& node) {
  auto tx = beginRun(io, node, "install");
  if (!tx) return fail(io, tx.error().message());
  if (auto why = installRefusal(node, files)) return fail(io, "install: " + *why);
  auto placed = placeInstallFiles(files, *tx);
  auto outcome =
      placed ? enableRoute(Route::ContainerdHandler, node, *tx) : Result<Outcome>(placed.error());
  if (int status = settle(io, "install", *tx, outcome); status != 0) return status;
  for (const auto& line : *placed) io.out << line << "\n";
  for (const auto& line : outcome->lines) io.out << line << "\n";
  // The label only once the running containerd has the handler: a pod the
  // RuntimeClass schedules here must find it. A node that is not ready
  // loses the label an earlier run gave it.
  auto notReadyNow = [&](const std::string& why) {
    auto off = removeReadyFile(node.readyFile);
    return fail(io, "install: the node is not ready: " + why +
                        (off && *off ? " (the ready label is taken off)" : " (no ready label)"));
  };
  // A node with nothing to change is checked once: that check is also
  // the one that says whether the restart is still to come.
  bool changed = !outcome->restart.empty();
  Report report = changed ? Report{} : checkNode(node);
  if (changed || restartPending(report)) {
    if (restart(io, {"containerd"}, true) != 0) return notReadyNow("containerd did not restart");
    report = checkNode(node);
  }
  if (auto why = notReady(report)) {
    for (const auto& line : report.lines) io.out << line << "\n";
    return notReadyNow(*why);
  }
  if (auto w = writeReadyFile(node.readyFile); !w) {
    return fail(io, "install: the ready label: " + w.error().message());
  }
  io.out << "node ready: " << node.readyFile << " says " << kReadyLabel << "=true\n";
  return 0;
}

// The take-down in the order that keeps pods from a node half set up: the
// label off first (and time for it to go), the configuration next, the
// restart, and the files it named last.
int uninstallFromNode(Io& io, const NodePaths& node, int labelGrace) {
  struct stat st;
  if (::stat(node.systemd.c_str(), &st) != 0) {
    return fail(io, "uninstall: the node does not run systemd (no " + node.systemd +
                        "): use mervane-node disable containerd-handler, and restart containerd "
                        "yourself");
  }
  auto tx = beginRun(io, node, "uninstall");
  if (!tx) return fail(io, tx.error().message());
  auto label = removeReadyFile(node.readyFile);
  if (!label) return fail(io, "uninstall: the ready label: " + label.error().message());
  io.out << (*label ? "label off: removed " + node.readyFile : "no ready label") << "\n";
  if (*label && labelGrace > 0) {
    io.out << "waiting " << labelGrace << " s for the label to go from the node\n" << std::flush;
    ::sleep(static_cast<unsigned>(labelGrace));
  }
  auto outcome = disableRoute(Route::ContainerdHandler, node, *tx);
  if (int status = settle(io, "uninstall", *tx, outcome); status != 0) return status;
  for (const auto& line : outcome->lines) io.out << line << "\n";
  if (needsRestart(*outcome, node) && restart(io, {"containerd"}, true) != 0) {
    return fail(io, "uninstall: containerd did not restart: the hook stays until it does");
  }
  auto removed = removeInstallFiles(node);
  if (!removed) return fail(io, "uninstall: " + removed.error().message());
  for (const auto& line : *removed) io.out << line << "\n";
  io.out << "taken down: the handler, its files and the ready label are gone from the node\n";
  return 0;
}

int afterwards(Io& io, int status, bool wait) {
  if (status != 0 || !wait) return status;
  io.out << "waiting until stopped (stopping this process takes nothing down)\n" << std::flush;
  std::string sig = waitForStop();
  io.out << "stopped by " << sig << "\n";
  return 0;
}

int install(Io& io, const std::vector<std::string>& args, const NodePaths& paths,
            const std::optional<std::string>& hostRoot) {
  bool wait = false;
  for (const auto& a : args) {
    if (a != "--wait") return usage(io, "install: unknown argument " + a);
    wait = true;
  }
  if (!hostRoot) return usage(io, "install: --host-root DIR is needed");
  // The image's files first: the node's root hides them.
  auto files = readInstallFiles(paths);
  if (!files) return fail(io, files.error().message());
  if (auto r = enterHostRoot(*hostRoot); !r) return fail(io, r.error().message());
  return afterwards(io, installOnNode(io, *files, nodePathsFor(paths)), wait);
}

int uninstall(Io& io, const std::vector<std::string>& args, const NodePaths& paths,
              const std::optional<std::string>& hostRoot) {
  bool wait = false;
  int grace = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--wait") {
      wait = true;
    } else if (args[i] == "--label-grace" && i + 1 < args.size()) {
      auto n = seconds(args[++i]);
      if (!n) return usage(io, "uninstall: --label-grace takes 0 to 3600 seconds");
      grace = *n;
    } else {
      return usage(io, "uninstall: unknown argument " + args[i]);
    }
  }
  if (!hostRoot) return usage(io, "uninstall: --host-root DIR is needed");
  if (auto r = enterHostRoot(*hostRoot); !r) return fail(io, r.error().message());
  return afterwards(io, uninstallFromNode(io, nodePathsFor(paths), grace), wait);
}

}  // namespace

int runCommand(const std::vector<std::string>& argsIn, const NodePaths& pathsGiven, Io& io) {
  std::vector<std::string> args;
  std::optional<std::string> hostRoot;
  std::optional<int> lockTimeout;
  for (size_t i = 0; i < argsIn.size(); ++i) {
    if (argsIn[i] == "--lock-timeout") {
      auto n = i + 1 < argsIn.size() ? seconds(argsIn[i + 1]) : std::nullopt;
      if (!n) return usage(io, "--lock-timeout takes 0 to 3600 seconds");
      lockTimeout = *n;
      ++i;
    } else if (argsIn[i] != "--host-root") {
      args.push_back(argsIn[i]);
    } else if (i + 1 < argsIn.size() && !hostRoot && !argsIn[i + 1].empty()) {
      hostRoot = argsIn[++i];
    } else {
      return usage(io, "--host-root needs a directory, once");
    }
  }
  if (args.empty()) return usage(io, "no command");
  NodePaths pathsIn = pathsGiven;
  if (lockTimeout) pathsIn.lockTimeoutSeconds = *lockTimeout;
  std::string command = args.front();
  args.erase(args.begin());
  if (command == "--help" || command == "help") {
    io.out << kUsage;
    return 0;
  }
  if (command == "install") return install(io, args, pathsIn, hostRoot);
  if (command == "uninstall") return uninstall(io, args, pathsIn, hostRoot);
  // The other commands on a node's root see mervane where install put it.
  NodePaths paths = pathsIn;
  if (hostRoot) {
    if (command != "check" && command != "enable" && command != "disable")
      return usage(io, "unknown command " + command);
    if (auto r = enterHostRoot(*hostRoot); !r) return fail(io, r.error().message());
    paths = nodePathsFor(pathsIn);
  }
  if (command == "check") return check(io, args, paths);
  if (command == "enable") return change(io, true, args, paths);
  if (command == "disable") return change(io, false, args, paths);
  return usage(io, "unknown command " + command);
}

}  // namespace mervane::node
