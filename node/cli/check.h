// `mervane-node check`: what a node will do with containers that ask for the
// driver bundle, read-only. It looks at the hook, the kernel's calls, the
// bundle (planned by the hook's own code), and each runtime's route to the
// hook, and names every state that will break containers: what the runtime
// will show, and the fix.
#pragma once

#include <boost/json/object.hpp>
#include <string>
#include <vector>

#include "node/routes/routes.h"

namespace mervane::node {

struct Problem {
  std::string where;    // "hook", "kernel", "bundle", "containerd", "docker", "podman", "cdi"
  std::string problem;  // what is wrong
  std::string shows;    // what the runtime or the container shows for it
  std::string fix;      // what to do
};

struct Report {
  boost::json::object doc;         // the --json document
  std::vector<std::string> lines;  // the same for people, problems last
  std::vector<Problem> problems;
};

Report checkNode(const NodePaths& paths);

}  // namespace mervane::node
