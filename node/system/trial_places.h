// The parts of the daemon's trial that need no namespace, and so are tested
// on their own: where a configuration (its `config dump`) puts what a daemon
// owns, which of those places the trial may not cover, and what the daemon's
// log says about the files.
#pragma once

#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <vector>

namespace mervane::node {

struct TrialPlaces {
  // Directories the trial covers with a tmpfs of its own (made in its
  // namespace only where they are missing): the daemon's root and state,
  // the directories of its gRPC, ttrpc and debug sockets, of the NRI socket,
  // the snapshotters' root paths, the opt plugin's directory.
  std::vector<std::string> own;
  // Directories the daemon makes when missing and only reads otherwise (the
  // CNI configuration): made in the trial's namespace only, when missing.
  std::vector<std::string> ensure;
};

// The places of a `config dump` (as JSON), sorted, without repeats.
TrialPlaces trialPlaces(const boost::json::object& dump);

// The first of places that may not be covered: "/", or one that is or holds
// one of keep (the configuration's files and directories, the binary, the
// trial's stage). The reason, e.g. "the debug socket's directory /etc/containerd
// holds /etc/containerd/config.toml"; nullopt when none.
std::optional<std::string> placeConflict(const std::vector<std::string>& places,
                                         const std::vector<std::string>& keep);

// What the daemon's log says.
struct DaemonLog {
  std::vector<std::string> lines;  // its warning, error and fatal lines, and its own exit line
  std::vector<std::string> ignoredKeys;  // "<plugin> <key>"
  std::vector<std::string> openFailed;   // paths of "open <path>: no such file or directory"
  bool criFailed = false;                // a line says the CRI plugin failed to load
  bool booted = false;                   // "containerd successfully booted"
};
DaemonLog readDaemonLog(const std::string& log);

// A logfmt field's value in a line (key=value or key="quoted \"value\""), or
// nullopt.
std::optional<std::string> logField(const std::string& line, const std::string& key);

// The imports of a configuration file's text that name no file, as the
// daemon resolves them (relative to the file's directory; a glob pattern is
// never missing, since it may match nothing), given a lookup of whether a
// path is there in the candidate's view.
template <typename Exists>
std::vector<std::string> missingImportsOf(const std::vector<std::string>& imports,
                                          const std::string& configDir, Exists exists) {
  std::vector<std::string> missing;
  for (const auto& imp : imports) {
    if (imp.find_first_of("*?[") != std::string::npos) continue;  // a pattern may match nothing
    std::string path = imp.starts_with("/") ? imp : configDir + "/" + imp;
    if (!exists(path)) missing.push_back(path);
  }
  return missing;
}

}  // namespace mervane::node
