#include "node/routes/routes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node/routes/route_parts.h"

namespace mervane::node {
namespace {

// Each row of the table is its route's: the names and daemons the command
// line and the check use, in the order of Route, and each name finds its
// route again.
TEST(RouteTable, NamesDaemonsAndOrder) {
  const std::vector<std::pair<std::string, std::string>> want = {
      {"containerd-handler", "containerd"},
      {"containerd-cdi", "containerd"},
      {"docker-cdi", "docker"},
      {"docker-runtime", "docker"},
  };
  ASSERT_EQ(routeTable().size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const RouteRow& row = routeTable()[i];
    EXPECT_EQ(static_cast<size_t>(row.route), i);
    EXPECT_EQ(routeName(row.route), want[i].first);
    EXPECT_EQ(routeDaemon(row.route), want[i].second);
    EXPECT_EQ(routeByName(want[i].first), row.route);
    EXPECT_TRUE(row.enable && row.disable && row.check) << want[i].first;
  }
  EXPECT_EQ(routeByName("containerd"), std::nullopt);
  EXPECT_EQ(routeByName(""), std::nullopt);
  // Every daemon a route names has its part of the check, once.
  for (const RouteRow& row : routeTable()) {
    int found = 0;
    for (const DaemonRow& d : daemonTable()) found += d.name == row.daemon && d.check;
    EXPECT_EQ(found, 1) << row.name;
  }
}

}  // namespace
}  // namespace mervane::node
