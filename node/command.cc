/*
 * Turns the words of a command line into a report on the node or a change to its routes, and the
 * result into an exit status. runCommand picks the branch from the first word, and the others go
 * to check or change. A change reads all its arguments before it opens a transaction, works on its
 * routes inside that transaction and commits once. Result lines and daemon names are collected on
 * the way and used only after the commit, so a run that is rolled back announces no change and
 * restarts nothing.
 */
#include "node/command.h"

#include <sys/stat.h>

#include <boost/json/serialize.hpp>
#include <set>

#include "node/check.h"
#include "node/exec.h"
#include "node/files.h"
#include "node/transaction.h"

namespace mervane::node {

namespace {

// The route names are written out by hand here, while routeByName decides what is accepted, so a
// new route needs adding in both places.
constexpr const char* kUsage =
    "usage: mervane-node check [--json]\n"
    "       mervane-node enable ROUTE [--restart]\n"
    "       mervane-node disable ROUTE|--all [--restart]\n"
    "routes: containerd-handler, containerd-cdi, docker-cdi, docker-runtime\n";

// systemctl restart waits for the daemon to be up; a daemon that takes
// longer is reported, not waited for.
constexpr int kRestartSeconds = 120;

// Each call comes before a transaction is opened, so status 2 means this run changed no file.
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
  // Once set to 1 this stays 1: if the first of two daemons fails and the second restarts, the
  // result is still 1.
  int status = 0;
  for (const auto& daemon : daemons) {
    if (!doIt) {
      io.out << "restart " << daemon << " to apply: systemctl restart " << daemon
             << " (without systemd: stop " << daemon << " and start it again)\n";
      continue;
    }
    auto out = runProgram({"systemctl", "restart", daemon + ".service"}, kRestartSeconds);
    // No result at all means there is no exit status to read, so this test must come before
    // out->status is used.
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
  // The status rests on the problems alone, so it is the same with and without --json.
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
      // A route name is taken only while the list is empty. In "enable docker-cdi containerd-cdi"
      // the second name, though valid, falls through and is refused as an unknown argument.
      routes.push_back(*r);
    } else if (a.starts_with("-") || !routes.empty()) {
      return usage(io, std::string(verb) + ": unknown argument " + a);
    } else {
      return usage(io, std::string(verb) + ": unknown route " + a);
    }
  }
  // True when both or neither were given: "disable" alone compares false with false, "disable
  // --all docker-cdi" true with true. For enable, all stays false, so this only asks for a route.
  if (all == !routes.empty())
    return usage(io, std::string(verb) + ": name one route" + (enable ? "" : ", or --all"));
  // Before anything changes: a change that cannot be applied as asked is
  // better not made.
  struct stat st;
  if (doRestart && ::stat("/run/systemd/system", &st) != 0) {
    return fail(
        io,
        "--restart: systemd does not run here: run without --restart, then restart the daemon "
        "yourself");
  }
  // One run at a time, and what a killed run left put back first.
  std::vector<std::string> notes;
  auto tx = Transaction::begin(dirName(paths.record), &notes);
  // Printed before tx is tested, so the notes are shown even when begin fails.
  for (const auto& n : notes) io.out << n << "\n";
  if (!tx) return fail(io, tx.error().message());
  if (all) {
    // Read after begin, so the list reflects the files as the recovery left them. An empty list is
    // no error: the loop is skipped and the run ends with 0.
    auto enabled = enabledRoutes(paths, *tx);
    if (!enabled) return fail(io, enabled.error().message());
    routes = *enabled;
    if (routes.empty()) io.out << "no route is enabled by mervane-node\n";
  }
  // As a set, it names a daemon once even when several routes ask for its restart.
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
  if (auto c = tx->commit(); !c) {
    std::vector<std::string> back;
    (void)tx->rollback(&back);
    return fail(io, std::string(verb) + ": " + c.error().message());
  }
  for (const auto& line : lines) io.out << line << "\n";
  // The commit is already done here, so a failed restart gives status 1 with the new configuration
  // still in place.
  return restart(io, daemons, doRestart);
}

}  // namespace

int runCommand(const std::vector<std::string>& argsIn, const NodePaths& paths, Io& io) {
  std::vector<std::string> args = argsIn;
  // Must come first, since front() on an empty vector is undefined.
  if (args.empty()) return usage(io, "no command");
  std::string command = args.front();
  args.erase(args.begin());
  if (command == "--help" || command == "help") {
    io.out << kUsage;
    return 0;
  }
  if (command == "check") return check(io, args, paths);
  if (command == "enable") return change(io, true, args, paths);
  if (command == "disable") return change(io, false, args, paths);
  return usage(io, "unknown command " + command);
}

}  // namespace mervane::node
