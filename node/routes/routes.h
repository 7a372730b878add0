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
// by parsing, node/documents/textedit.h), tried with the daemon's own reader
// (containerd config dump; dockerd --validate from Docker 23), then replaced
// atomically within the run's transaction (node/system/transaction.h). What it
// changed is recorded key by key (node/system/record.h); disabling takes out those
// keys that still hold the values it set, in an order that never leaves a
// daemon unable to start: the configuration first, the files it names after.
// Both are idempotent. Neither restarts anything: the caller does, from
// Outcome::restart.
//
// Each route is a row of the route table (node/routes/route_parts.h): its name, its
// daemon, and its enable, disable and check, beside its daemon's other
// routes (node/routes/containerd_routes.cc, node/routes/docker_routes.cc).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "node/system/paths.h"

namespace mervane::node {

enum class Route { ContainerdHandler, ContainerdCdi, DockerCdi, DockerRuntime };

std::string_view routeName(Route route);
std::optional<Route> routeByName(std::string_view name);
// The daemon that reads the route's configuration: "containerd" or "docker".
std::string_view routeDaemon(Route route);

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

}  // namespace mervane::node
