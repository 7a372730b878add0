// The daemon's trial where this build has none (node/system/trial.cc not in
// the tree): every trial says that it could not run, which is never a pass,
// so that no change is made unproven.
#include "node/system/trial.h"

namespace mervane::node {

Result<ContainerdTrial> tryContainerdFiles(const ContainerdTrialInput&) {
  ContainerdTrial trial;
  trial.why = "this mervane-node is built without the daemon's trial";
  return trial;
}

Result<DockerTrial> tryDockerConfig(const std::string&, const std::string&, int) {
  DockerTrial trial;
  trial.why = "this mervane-node is built without the daemon's trial";
  return trial;
}

}  // namespace mervane::node
