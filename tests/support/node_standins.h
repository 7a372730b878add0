// The stand-ins of mervane-node's command and installer tests: the stand-in
// containerd, ctr, dockerd and systemctl (node/cli/testdata/standin) first
// on PATH with their knobs set, and every daemon mervane-node would ask
// stood in too: containerd's trial by the stand-in containerd's answer
// (tests/support/containerd_trial.h), the running containerd's handlers and
// the running daemons' start by the knobs below. A node test thus never
// starts or asks a daemon of the machine it runs on, whose releases differ
// from one machine to the next.
//
// Knobs, from the environment:
//   STANDIN_RUNNING_HANDLERS  the handlers the running containerd's CRI
//                             service reports (":" between them); unset:
//                             no containerd runs
//   STANDIN_DAEMON_STARTED    set: the running daemons started after every
//                             file (a day from now); unset: none runs
//
// Header-only: it is built into the node tests alone, which link
// mervane-node's library.
#pragma once

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "node/routes/engine.h"
#include "node/routes/route_parts.h"
#include "node/system/exec.h"
#include "tests/support/containerd_trial.h"

namespace mervane::testsupport {

inline std::optional<std::vector<std::string>> standInRunning(const std::string&) {
  const char* names = std::getenv("STANDIN_RUNNING_HANDLERS");
  if (!names) return std::nullopt;
  std::vector<std::string> out;
  std::stringstream in(names);
  for (std::string n; std::getline(in, n, ':');) out.push_back(n);
  return out;
}

inline std::optional<long long> standInStart(const std::string&) {
  if (!std::getenv("STANDIN_DAEMON_STARTED")) return std::nullopt;
  return (std::chrono::system_clock::now() + std::chrono::hours(24)).time_since_epoch() /
         std::chrono::nanoseconds(1);
}

// For one test: the stand-ins in place, env's knobs set; all put back when
// it goes. standinDir: the stand-in programs' directory.
class NodeStandIns {
 public:
  NodeStandIns(const std::string& standinDir, const std::map<std::string, std::string>& env) {
    oldRunner_ = node::setContainerdTrialRunner(standInContainerdTrial);
    oldRunning_ = node::setRunningHandlersRunner(standInRunning);
    oldStart_ = node::setDaemonStartRunner(standInStart);
    old_ = std::getenv("PATH");
    ::setenv("PATH", (standinDir + ":" + old_).c_str(), 1);
    // The host programs' own PATH, the stand-ins first, and their knobs.
    node::setProgramEnvironment({standinDir + ":" + node::kHostPath, {"STANDIN_"}});
    for (const auto& [k, v] : env) {
      ::setenv(k.c_str(), v.c_str(), 1);
      set_.push_back(k);
    }
  }
  ~NodeStandIns() {
    node::setContainerdTrialRunner(oldRunner_);
    node::setRunningHandlersRunner(oldRunning_);
    node::setDaemonStartRunner(oldStart_);
    ::setenv("PATH", old_.c_str(), 1);
    node::setProgramEnvironment({});
    for (const auto& k : set_) ::unsetenv(k.c_str());
  }
  NodeStandIns(const NodeStandIns&) = delete;
  NodeStandIns& operator=(const NodeStandIns&) = delete;

 private:
  std::string old_;
  std::vector<std::string> set_;
  node::ContainerdTrialRunner oldRunner_ = nullptr;
  node::RunningHandlersRunner oldRunning_ = nullptr;
  node::DaemonStartRunner oldStart_ = nullptr;
};

// A CDI file of the kind mervane-node installs, its hook under prefix (the
// image's /opt/mervane, a package's /usr).
inline std::string cdiText(const std::string& prefix) {
  return R"({"cdiVersion": "0.5.0", "kind": "mervane.dev/bundle", "devices": [{"name": "all",
        "containerEdits": {}}], "containerEdits": {"hooks": [{"hookName": "createRuntime",
        "path": ")" +
         prefix + R"(/libexec/oci/hooks.d/mervane"}]}})";
}

}  // namespace mervane::testsupport
