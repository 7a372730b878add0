// The routes by which a node's daemons give containers the hook, and their
// set-up and take-down: `mervane-node enable ROUTE` and `disable ROUTE`.
//
//   containerd-handler  the CRI runtime handler "mervane" (for a
//                       RuntimeClass): its base runtime spec, containerd's
//                       default spec plus the hook, and its runtime table;
//   containerd-cdi      CDI in containerd's CRI plugin (containerd 1.7+);
//   docker-cdi          Docker's cdi feature (Docker 25+);
//   docker-runtime      the runc wrapper as Docker's runtime "mervane"
//                       (Docker 20.10, which has no CDI).
//
// Enabling edits the node's own file: only the lines the route needs (proven
// by parsing, node/textedit.h), tried with the daemon's own reader
// (containerd config dump; dockerd --validate from Docker 23), then replaced
// atomically within the run's transaction (node/transaction.h). What it
// changed is recorded key by key (node/record.h); disabling takes out those
// keys that still hold the values it set, in an order that never leaves a
// daemon unable to start: the configuration first, the files it names after.
// Both are idempotent. Neither restarts anything: the caller does, from
// Outcome::restart.
#pragma once

#include <boost/json/object.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace mervane::node {

enum class Route { ContainerdHandler, ContainerdCdi, DockerCdi, DockerRuntime };

inline constexpr Route kRoutes[] = {Route::ContainerdHandler, Route::ContainerdCdi,
                                    Route::DockerCdi, Route::DockerRuntime};

std::string_view routeName(Route route);
std::optional<Route> routeByName(std::string_view name);
// The daemon that reads the route's configuration: "containerd" or "docker".
std::string_view routeDaemon(Route route);

// Where things are on the node. The defaults are where Debian's packages put
// them, the installed files of mervane under prefix.
struct NodePaths {
  std::string containerdConfig = "/etc/containerd/config.toml";
  std::string baseSpec = "/etc/containerd/mervane-base-spec.json";
  std::string dockerConfig = "/etc/docker/daemon.json";
  std::string record = "/var/lib/mervane/node.json";
  std::vector<std::string> cdiDirs = {"/etc/cdi", "/var/run/cdi"};
  std::vector<std::string> hooksDirs = {"/usr/share/containers/oci/hooks.d",
                                        "/etc/containers/oci/hooks.d"};
  std::string bundle = "/run/nvidia-bundle";
  std::string hook;         // <prefix>/libexec/oci/hooks.d/mervane
  std::string runcWrapper;  // <prefix>/libexec/mervane/mervane-runc

  static NodePaths forPrefix(const std::string& prefix);
};

// The installation prefix of the running mervane-node: the directory above
// the sbin/ it runs from, else the prefix it was built for.
std::string installPrefix();

struct Outcome {
  std::vector<std::string> lines;  // what was done or found, one line each
  std::set<std::string> restart;   // daemons to restart for it to apply
};

class Transaction;

// Errors name the file and what is wrong with it: a configuration that
// cannot be read, one the daemon's reader refuses with the change, a daemon
// version without the route, a missing hook or CDI file, a handler or
// runtime "mervane" that is not mervane-node's. Every change goes through
// tx, whose rollback puts the files back after an error.
Result<Outcome> enableRoute(Route route, const NodePaths& paths, Transaction& tx);
Result<Outcome> disableRoute(Route route, const NodePaths& paths, Transaction& tx);

// The routes the record holds, in the order disable --all takes them down.
Result<std::vector<Route>> enabledRoutes(const NodePaths& paths, Transaction& tx);

// The files named *.json in dir that hold a JSON object, read, with their
// paths; the messages of those that cannot be read or parsed. A missing
// directory has none; one that cannot be read is an error.
struct JsonFiles {
  std::vector<std::pair<std::string, boost::json::object>> docs;
  std::vector<std::string> unreadable;
};
Result<JsonFiles> readJsonFilesIn(const std::string& dir);

// The CDI spec files in paths.cdiDirs that name the hook or mervane's device
// kind, read.
Result<std::vector<std::pair<std::string, boost::json::object>>> cdiFilesOfHook(
    const NodePaths& paths);
inline constexpr std::string_view kCdiKind = "mervane.dev/bundle";

}  // namespace mervane::node
