// mervane-node: sets up, checks and takes down the routes by which a node's
// container runtimes give containers the mervane hook.
//
//   mervane-node check [--json]
//   mervane-node enable ROUTE [--restart]
//   mervane-node disable ROUTE|--all [--restart]
//
// Data on stdout, diagnostics ("mervane-node: <error>") on stderr. Exit
// status: 0 done (check: nothing will break), 1 failed (check: something will
// break), 2 a usage error.
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <cstdio>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "node/check.h"
#include "node/exec.h"
#include "node/routes.h"

namespace {

using namespace mervane::node;

constexpr const char* kUsage =
    "usage: mervane-node check [--json]\n"
    "       mervane-node enable ROUTE [--restart]\n"
    "       mervane-node disable ROUTE|--all [--restart]\n"
    "routes: containerd-handler, containerd-cdi, docker-cdi, docker-runtime\n";

int usage(const std::string& why) {
  std::cerr << "mervane-node: " << why << "\n" << kUsage;
  return 2;
}

int fail(const std::string& message) {
  std::cerr << "mervane-node: " << message << "\n";
  return 1;
}

// The restart that makes the daemons read their new configuration: done
// through systemd with --restart, else printed for the operator.
int restart(const std::set<std::string>& daemons, bool doIt) {
  for (const auto& daemon : daemons) {
    if (!doIt) {
      std::cout << "restart " << daemon << " to apply: systemctl restart " << daemon << "\n";
      continue;
    }
    auto out = runProgram({"systemctl", "restart", daemon + ".service"});
    if (!out) return fail(out.error().message());
    if (out->status != 0)
      return fail("systemctl restart " + daemon + ": " + lastLines(out->err, 2));
    std::cout << "restarted " << daemon << "\n";
  }
  return 0;
}

int check(const std::vector<std::string>& args, const NodePaths& paths) {
  bool json = false;
  for (const auto& a : args) {
    if (a == "--json") {
      json = true;
    } else {
      return usage("check: unknown argument " + a);
    }
  }
  Report report = checkNode(paths);
  if (json) {
    std::cout << boost::json::serialize(report.doc) << "\n";
  } else {
    for (const auto& line : report.lines) std::cout << line << "\n";
  }
  return report.problems.empty() ? 0 : 1;
}

int change(bool enable, const std::vector<std::string>& args, const NodePaths& paths) {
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
      return usage(std::string(verb) + ": unknown argument " + a);
    } else {
      return usage(std::string(verb) + ": unknown route " + a);
    }
  }
  if (all == !routes.empty())
    return usage(std::string(verb) + ": name one route" + (enable ? "" : ", or --all"));
  // Before anything changes: a change that cannot be applied as asked is
  // better not made.
  struct stat st;
  if (doRestart && ::stat("/run/systemd/system", &st) != 0) {
    return fail(
        "--restart: systemd does not run here: run without --restart, then restart the daemon "
        "yourself");
  }
  if (all) {
    auto enabled = enabledRoutes(paths);
    if (!enabled) return fail(enabled.error().message());
    routes = *enabled;
    if (routes.empty()) std::cout << "no route is enabled by mervane-node\n";
  }
  std::set<std::string> daemons;
  for (Route route : routes) {
    auto outcome = enable ? enableRoute(route, paths) : disableRoute(route, paths);
    if (!outcome) {
      // What was done before the failure still wants its restart.
      if (!daemons.empty()) (void)restart(daemons, false);
      return fail(std::string(verb) + " " + std::string(routeName(route)) + ": " +
                  outcome.error().message());
    }
    for (const auto& line : outcome->lines) std::cout << line << "\n";
    daemons.insert(outcome->restart.begin(), outcome->restart.end());
  }
  return restart(daemons, doRestart);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage("no command");
  std::string command = args.front();
  args.erase(args.begin());
  if (command == "--help" || command == "help") {
    std::cout << kUsage;
    return 0;
  }
  NodePaths paths = NodePaths::forPrefix(installPrefix());
  if (command == "check") return check(args, paths);
  if (command == "enable") return change(true, args, paths);
  if (command == "disable") return change(false, args, paths);
  return usage("unknown command " + command);
}
