// The daemon's trial: the node's own containerd, started for a moment on a
// set of candidate files, so that a change is proven by the program that will
// read it, not only by parsing. (containerd has no switch that checks a
// configuration, and `containerd config dump` merges the files without saying
// which keys a plugin drops, and reads on past an import the daemon refuses.)
//
// The trial runs the binary as a child in namespaces of its own: a private
// mount namespace in which each candidate file is bound over the path it will
// have (so config.toml, its imports and their glob patterns read exactly the
// files the daemon will read after the change), with a tmpfs of the trial's
// own under every directory the configuration names for the daemon's root,
// state and sockets (gRPC, ttrpc, debug, NRI), and a network namespace of its
// own (the metrics and streaming addresses); --root, --state and --address
// name the trial's own places too. Nothing of the node's is taken, and the
// trial cannot fail for lack of it. It is stopped by pid within its time
// limit; it leaves no process, mount, socket or directory.
//
// What the trial reports is read from the trial daemon itself: whether the
// CRI plugin loaded, the runtime handlers its CRI service reports (the CRI
// Status call, verbose, through the trial's own socket), the keys its log
// says it ignored, an import it could not open, and its effective
// configuration (`config dump` on the same files, in the same namespace).
#pragma once

#include <boost/json/object.hpp>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace mervane::node {

struct ContainerdTrialInput {
  std::string binary = "containerd";  // the node's containerd (PATH lookup when bare)
  std::string config;                 // the config.toml path the daemon is started with
  // The candidate files, by the path each will have: bound over that path for
  // the trial (a path that is not there yet is made in the trial's namespace
  // only). nullopt: the file is not there in the candidate (removed).
  std::map<std::string, std::optional<std::string>> files;
  int timeoutSeconds = 20;  // for the whole trial, start to stop
};

struct ContainerdTrial {
  bool ran = false;          // false: the trial could not run (see why); never a pass
  std::string why;           // why it could not run, or how the daemon failed to start
  bool started = false;      // the daemon came up and served its socket
  bool criLoaded = false;    // the CRI plugin loaded (its service answered Status)
  std::vector<std::string> handlers;       // the runtime handlers CRI reports, sorted
  boost::json::object criConfig;           // the CRI service's own configuration (verbose Status)
  std::vector<std::string> ignoredKeys;    // "<plugin> <key>" for each key the log says it ignored
  std::vector<std::string> missingImports; // imports that name no file (the daemon refused them)
  boost::json::object effective;           // `config dump` of the same files
  std::vector<std::string> daemonLines;    // the daemon's own warning and error lines, as logged
  double seconds = 0;                      // what the trial took
  bool passed() const { return ran && started && criLoaded && missingImports.empty(); }
};

// Runs one trial. Errors only for what the caller must hear of as an error
// of its own (a candidate that cannot be staged); a daemon that refuses the
// files is a result (started false, daemonLines saying why), and a trial that
// cannot run at all is one with ran false.
Result<ContainerdTrial> tryContainerdFiles(const ContainerdTrialInput& input);

struct DockerTrial {
  bool ran = false;
  std::string why;
  bool valid = false;
  std::vector<std::string> daemonLines;
};

// dockerd --validate --config-file <candidate> where the release has it
// (Docker 23 and later), else the strict reader of daemon.json (unknown keys,
// types) as Docker 20.10 reads it.
Result<DockerTrial> tryDockerConfig(const std::string& daemonJsonPath, const std::string& content,
                                    int timeoutSeconds = 20);

}  // namespace mervane::node
