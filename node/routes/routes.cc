/*
 * Dispatches enabling and disabling through one constant table and keeps the record in step with
 * what the routes did. Each call reads the record through the transaction, runs the row's function
 * and writes the record back only on success. Routes are found by enum value in the table but by
 * name in the record.
 */
#include "node/routes/routes.h"

#include "node/routes/route_parts.h"
#include "node/system/record.h"

namespace mervane::node {

namespace {

// One row per route, in the order of Route; a new route is a row here and
// its functions beside its daemon's other routes.
constexpr RouteRow kRouteTable[] = {
    {Route::ContainerdHandler, "containerd-handler", "containerd", enableContainerdHandler,
     disableContainerdHandler, checkContainerdHandler},
    {Route::ContainerdCdi, "containerd-cdi", "containerd", enableContainerdCdi,
     disableContainerdCdi, checkContainerdCdi},
    {Route::DockerCdi, "docker-cdi", "docker", enableDockerCdi, disableDockerCdi, checkDockerCdi},
    {Route::DockerRuntime, "docker-runtime", "docker", enableDockerRuntime, disableDockerRuntime,
     checkDockerRuntime},
};

constexpr bool inRouteOrder() {
  for (size_t i = 0; i < std::size(kRouteTable); ++i) {
    if (static_cast<size_t>(kRouteTable[i].route) != i) return false;
  }
  return true;
}
// routeRow indexes the table by the enum's value, so a row out of place would run another route's
// functions; this stops the build instead.
static_assert(inRouteOrder(), "kRouteTable has the routes in the order of Route");

// Each daemon that a route names, in the order the check reports them.
constexpr DaemonRow kDaemonTable[] = {
    {"containerd", checkContainerd},
    {"docker", checkDocker},
};

}  // namespace

std::span<const RouteRow> routeTable() { return kRouteTable; }
std::span<const DaemonRow> daemonTable() { return kDaemonTable; }
const RouteRow& routeRow(Route route) { return kRouteTable[static_cast<size_t>(route)]; }

std::string_view routeName(Route route) { return routeRow(route).name; }

std::optional<Route> routeByName(std::string_view name) {
  for (const RouteRow& row : kRouteTable) {
    if (row.name == name) return row.route;
  }
  return std::nullopt;
}

std::string_view routeDaemon(Route route) { return routeRow(route).daemon; }

Result<Outcome> enableRoute(Route route, const NodePaths& paths, Transaction& tx) {
  auto record = readRecord(tx, paths.record);
  if (!record) return record.error();
  // The row's function fills in the record in memory. If it fails, that copy is dropped unwritten,
  // and undoing the files already changed is left to the transaction's rollback.
  auto outcome = routeRow(route).enable(paths, *record, tx);
  if (!outcome) return outcome;
  if (auto w = writeRecord(tx, paths.record, *record); !w) return w.error();
  return outcome;
}

Result<Outcome> disableRoute(Route route, const NodePaths& paths, Transaction& tx) {
  auto record = readRecord(tx, paths.record);
  if (!record) return record.error();
  // The record is keyed by route name, so renaming a row would make routes enabled under the old
  // name look not enabled.
  auto it = record->routes.find(std::string(routeName(route)));
  if (it == record->routes.end()) {
    // Disabling twice is a success with a line to say so, and restart stays empty, so no daemon is
    // restarted for it.
    Outcome outcome;
    outcome.lines.push_back(std::string(routeName(route)) +
                            ": not enabled by mervane-node, nothing to undo");
    return outcome;
  }
  auto outcome = routeRow(route).disable(paths, it->second, tx);
  if (!outcome) return outcome;
  // The entry goes only after disable succeeded, which still reads it through the reference; after
  // a failure the route stays recorded and can be disabled again.
  record->routes.erase(it);
  if (auto w = writeRecord(tx, paths.record, *record); !w) return w.error();
  if (outcome->lines.empty())
    outcome->lines.push_back(std::string(routeName(route)) + ": nothing left to undo");
  return outcome;
}

Result<std::vector<Route>> enabledRoutes(const NodePaths& paths, Transaction& tx) {
  auto record = readRecord(tx, paths.record);
  if (!record) return record.error();
  std::vector<Route> routes;
  // The table's reverse: Docker's first, then containerd's CDI before its
  // handler.
  for (auto row = std::rbegin(kRouteTable); row != std::rend(kRouteTable); ++row) {
    // Walking the table, not the record, fixes the order: with containerd-handler and docker-cdi
    // recorded, docker-cdi comes first. A recorded name without a row is passed over.
    if (record->routes.contains(std::string(row->name))) routes.push_back(row->route);
  }
  return routes;
}

}  // namespace mervane::node
