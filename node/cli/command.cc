#include "node/cli/command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <charconv>
#include <optional>
#include <set>

#include "node/cli/check.h"
#include "node/cli/install.h"
#include "node/routes/layout.h"
#include "node/routes/route_parts.h"
#include "node/system/exec.h"
#include "node/system/files.h"
#include "node/system/transaction.h"

namespace mervane::node {

namespace {

constexpr const char* kUsage =
    "usage: mervane-node [--host-root DIR] check [--json]\n"
    "       mervane-node [--host-root DIR] enable ROUTE [--restart]\n"
    "       mervane-node [--host-root DIR] disable ROUTE|--all [--restart]\n"
    "       mervane-node --host-root DIR install [--wait] [--recheck-interval SECONDS]\n"
    "       mervane-node --host-root DIR uninstall [--label-grace SECONDS]\n"
    "              [--drain-timeout SECONDS] [--on-drain-timeout fail|continue] [--wait]\n"
    "       mervane-node --version | -h\n"
    "containerd options (before or after the command): --containerd-config FILE,\n"
    "       --containerd-socket SOCKET, --containerd-unit UNIT: the node's containerd, where\n"
    "       the one found is not the one that serves the kubelet\n";

// The usage, its routes those of the route table.
std::string usageText() {
  std::string routes;
  for (const RouteRow& row : routeTable())
    routes += (routes.empty() ? "" : ", ") + std::string(row.name);
  return std::string(kUsage) + "routes: " + routes +
         "\n--host-root: the node's root as a pod mounts it (/ on the node itself)\n"
         "--lock-timeout SECONDS: how long to wait for another run to end (default 60)\n";
}

// Where the Debian package puts mervane.
constexpr const char* kPackagePrefix = "/usr";

// systemctl restart waits for the daemon to be up; a daemon that takes
// longer is reported, not waited for.
constexpr int kRestartSeconds = 120;

int usage(Io& io, const std::string& why) {
  io.err << "mervane-node: " << why << "\n" << usageText();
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

// A commit that failed: after the journal went the change took, and is
// not undone; before, every file goes back.
int failedCommit(Io& io, const std::string& verb, Transaction& tx, const Error& e) {
  if (tx.committed()) return fail(io, verb + ": the change took: " + e.message());
  std::vector<std::string> back;
  auto r = tx.rollback(&back);
  return fail(io, verb + ": " + e.message() +
                      (r ? "; the change did not take: every file is as it was before this run" +
                               leftBehind(back)
                         : "; and putting the files back failed: " + r.error().message()));
}

// The layout in check's document: "layout", or "layout_error" where none
// was found.
boost::json::object layoutDoc(const Layout& l) {
  boost::json::object o;
  o["kind"] = kindName(l.kind);
  o["unit"] = l.unit;
  o["config"] = l.config;
  o["socket"] = l.socket;
  o["binary"] = l.binary;
  o["way_in"] = wayName(l.way);
  o["route_file"] = l.routeFile;
  if (l.version != 0) o["config_version"] = l.version;
  return o;
}

int check(Io& io, const std::vector<std::string>& args, const NodePaths& paths,
          const std::optional<std::string>& unfound) {
  bool json = false;
  for (const auto& a : args) {
    if (a == "--json") {
      json = true;
    } else {
      return usage(io, "check: unknown argument " + a);
    }
  }
  Report report = checkNode(paths);
  if (unfound) {
    report.doc["layout_error"] = *unfound;
  } else {
    report.doc["layout"] = layoutDoc(nodeLayout());
  }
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
  // The handler of a node the installer set up is the installer's.
  auto installers = setUpByInstaller(paths);
  if (!all && routes.front() == Route::ContainerdHandler && installers)
    return fail(io, std::string(verb) + " containerd-handler: " + *installers);
  // One run at a time, and what a killed run left put back first.
  std::vector<std::string> notes;
  auto tx = Transaction::begin(dirName(paths.record), &notes, runOptions(io, paths, verb));
  for (const auto& n : notes) io.out << n << "\n";
  if (!tx) return fail(io, tx.error().message());
  if (all) {
    auto enabled = enabledRoutes(paths, *tx);
    if (!enabled) return fail(io, enabled.error().message());
    routes = *enabled;
    if (installers && std::erase(routes, Route::ContainerdHandler) > 0)
      io.out << "containerd-handler: left as it is: " << *installers << "\n";
    if (routes.empty()) io.out << "no route is enabled by mervane-node\n";
  }
  // A node whose handler goes loses the ready label first.
  if (!enable &&
      std::find(routes.begin(), routes.end(), Route::ContainerdHandler) != routes.end()) {
    auto off = removeReadyFile(paths.readyFile);
    if (!off) return fail(io, std::string(verb) + ": the ready label: " + off.error().message());
    if (*off) io.out << "label off: removed " << paths.readyFile << "\n";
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
      return fail(io, what + (back.empty() ? "" : "; every file is as it was before this run") +
                          leftBehind(back));
    }
    lines.insert(lines.end(), outcome->lines.begin(), outcome->lines.end());
    daemons.insert(outcome->restart.begin(), outcome->restart.end());
  }
  if (auto c = tx->commit(&lines); !c) return failedCommit(io, verb, *tx, c.error());
  for (const auto& line : lines) io.out << line << "\n";
  return restart(io, daemons, doRestart);
}

// An option's seconds, or nothing for a text that is not 0 to max.
std::optional<int> seconds(const std::string& text, int max = 3600) {
  int n = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), n);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || n < 0 || n > max)
    return std::nullopt;
  return n;
}

Result<void> findNodeLayout(Io& io, NodePaths& paths, const LayoutOverrides& overrides,
                            bool say = true);

int install(Io& io, const std::vector<std::string>& args, const NodePaths& paths,
            const std::optional<std::string>& hostRoot, const LayoutOverrides& overrides) {
  InstallOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--wait") {
      options.wait = true;
    } else if (args[i] == "--recheck-interval" && i + 1 < args.size()) {
      auto n = seconds(args[++i]);
      if (!n) return usage(io, "install: --recheck-interval takes 0 to 3600 seconds");
      options.recheckSeconds = *n;
    } else {
      return usage(io, "install: unknown argument " + args[i]);
    }
  }
  if (!hostRoot) return usage(io, "install: --host-root DIR is needed");
  // The image's files first: the node's root hides them.
  auto files = readInstallFiles(paths);
  if (!files) return fail(io, files.error().message());
  if (auto r = enterHostRoot(*hostRoot); !r) return fail(io, r.error().message());
  NodePaths node = nodePathsFor(paths);
  if (auto l = findNodeLayout(io, node, overrides); !l)
    return fail(io, "install: " + l.error().message());
  return installOnNode(io, *files, node, options);
}

int uninstall(Io& io, const std::vector<std::string>& args, const NodePaths& paths,
              const std::optional<std::string>& hostRoot, const LayoutOverrides& overrides) {
  UninstallOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--wait") {
      options.wait = true;
    } else if (args[i] == "--label-grace" && i + 1 < args.size()) {
      auto n = seconds(args[++i]);
      if (!n) return usage(io, "uninstall: --label-grace takes 0 to 3600 seconds");
      options.labelGrace = *n;
    } else if (args[i] == "--drain-timeout" && i + 1 < args.size()) {
      auto n = seconds(args[++i], 86400);
      if (!n) return usage(io, "uninstall: --drain-timeout takes 0 to 86400 seconds");
      options.drainSeconds = *n;
    } else if (args[i] == "--on-drain-timeout" && i + 1 < args.size()) {
      std::string what = args[++i];
      if (what != "fail" && what != "continue")
        return usage(io, "uninstall: --on-drain-timeout takes fail or continue");
      options.failWhenDrainTimesOut = what == "fail";
    } else {
      return usage(io, "uninstall: unknown argument " + args[i]);
    }
  }
  if (!hostRoot) return usage(io, "uninstall: --host-root DIR is needed");
  if (auto r = enterHostRoot(*hostRoot); !r) return fail(io, r.error().message());
  NodePaths node = nodePathsFor(paths);
  if (auto l = findNodeLayout(io, node, overrides); !l)
    return fail(io, "uninstall: " + l.error().message());
  return uninstallFromNode(io, node, options);
}

// The node's containerd as node/routes/layout.h finds it (each override in
// place of what is found), made the run's, and said on the first line.
// paths' config.toml stands for Debian's where the run's paths put it
// elsewhere (a test's root). Errors: the finding's.
Result<void> findNodeLayout(Io& io, NodePaths& paths, const LayoutOverrides& overrides, bool say) {
  auto layout = findLayout(systemProbe(), overrides);
  if (!layout) return layout.error();
  if (layout->kind == LayoutKind::Debian && overrides.config.empty() &&
      paths.containerdConfig != NodePaths().containerdConfig) {
    layout->config = paths.containerdConfig;
    if (layout->way == WayIn::Main) layout->routeFile = layout->config;
    if (layout->way == WayIn::ConfD)
      layout->routeFile = dirName(layout->config) + "/conf.d/mervane.toml";
  }
  paths.containerdConfig = layout->config;
  useLayout(*layout);
  if (say) io.out << layout->describe() << "\n";
  return {};
}

// Whether any of the routes is containerd's: a node whose containerd
// cannot be found is refused only those.
bool containerdRoutes(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--all") return true;
    if (auto r = routeByName(a); r && routeDaemon(*r) == "containerd") return true;
  }
  return false;
}

// A node's mervane as check, enable and disable on its root find it: where
// install put it (the node's prefix), else the package's (/usr), whose hook
// is then the one every route runs.
NodePaths withPackageHook(NodePaths paths) {
  if (::access(paths.hook.c_str(), X_OK) == 0) return paths;
  NodePaths package = NodePaths::forPrefix(kPackagePrefix);
  if (::access(package.hook.c_str(), X_OK) != 0) return paths;
  paths.prefix = package.prefix;
  paths.hook = package.hook;
  paths.runcWrapper = package.runcWrapper;
  return paths;
}

}  // namespace

BeginOptions runOptions(Io& io, const NodePaths& paths, const std::string& verb) {
  return {verb, paths.lockTimeoutSeconds,
          [&io](const std::string& line) {
            io.err << "mervane-node: " << line << "\n" << std::flush;
          },
          stagingPlaces(paths)};
}

int runCommand(const std::vector<std::string>& argsIn, const NodePaths& pathsGiven, Io& io) {
  std::vector<std::string> args;
  std::optional<std::string> hostRoot;
  std::optional<int> lockTimeout;
  LayoutOverrides overrides;
  const std::pair<const char*, std::string*> layoutOptions[] = {
      {"--containerd-config", &overrides.config},
      {"--containerd-socket", &overrides.socket},
      {"--containerd-unit", &overrides.unit}};
  for (size_t i = 0; i < argsIn.size(); ++i) {
    auto option = std::find_if(std::begin(layoutOptions), std::end(layoutOptions),
                               [&](const auto& o) { return argsIn[i] == o.first; });
    if (argsIn[i] == "--lock-timeout") {
      auto n = i + 1 < argsIn.size() ? seconds(argsIn[i + 1]) : std::nullopt;
      if (!n) return usage(io, "--lock-timeout takes 0 to 3600 seconds");
      lockTimeout = *n;
      ++i;
    } else if (option != std::end(layoutOptions)) {
      if (i + 1 >= argsIn.size() || argsIn[i + 1].empty() || !option->second->empty())
        return usage(io, std::string(option->first) + " needs a value, once");
      *option->second = argsIn[++i];
    } else if (argsIn[i] != "--host-root") {
      args.push_back(argsIn[i]);
    } else if (i + 1 < argsIn.size() && !hostRoot && !argsIn[i + 1].empty()) {
      hostRoot = argsIn[++i];
    } else {
      return usage(io, "--host-root needs a directory, once");
    }
  }
  if (!overrides.unit.empty() && !overrides.unit.ends_with(".service"))
    overrides.unit += ".service";
  if (args.empty()) return usage(io, "no command");
  NodePaths pathsIn = pathsGiven;
  if (lockTimeout) pathsIn.lockTimeoutSeconds = *lockTimeout;
  std::string command = args.front();
  args.erase(args.begin());
  if (command == "--help" || command == "-h" || command == "help") {
    io.out << usageText();
    return 0;
  }
  if (command == "--version" || command == "version") {
    io.out << "mervane-node " << MERVANE_VERSION << "\n";
    return 0;
  }
  if (command == "install") return install(io, args, pathsIn, hostRoot, overrides);
  if (command == "uninstall") return uninstall(io, args, pathsIn, hostRoot, overrides);
  // The other commands on a node's root see mervane where install put it.
  NodePaths paths = pathsIn;
  if (hostRoot) {
    if (command != "check" && command != "enable" && command != "disable")
      return usage(io, "unknown command " + command);
    if (auto r = enterHostRoot(*hostRoot); !r) return fail(io, r.error().message());
    paths = nodePathsFor(pathsIn);
    paths = withPackageHook(paths);
  }
  if (command != "check" && command != "enable" && command != "disable")
    return usage(io, "unknown command " + command);
  // check --json says it in its document.
  bool json = command == "check" && std::find(args.begin(), args.end(), "--json") != args.end();
  std::optional<std::string> unfound;
  if (auto l = findNodeLayout(io, paths, overrides, !json); !l) {
    // Docker's routes and the rest of the check need no containerd.
    if (command != "check" && containerdRoutes(args))
      return fail(io, command + ": " + l.error().message());
    unfound = l.error().message();
    if (!json) io.out << "containerd: " << *unfound << "\n";
  }
  if (command == "check") return check(io, args, paths, unfound);
  if (command == "enable") return change(io, true, args, paths);
  if (command == "disable") return change(io, false, args, paths);
  return usage(io, "unknown command " + command);
}

}  // namespace mervane::node
