// Where things are on the node, for every command of mervane-node.
#pragma once

#include <string>
#include <vector>

#include "bundle/plan.h"

namespace mervane::node {

// The defaults are where Debian's packages put them, the installed files of
// mervane under prefix.
struct NodePaths {
  std::string containerdConfig = "/etc/containerd/config.toml";
  std::string baseSpec = "/etc/containerd/mervane-base-spec.json";
  std::string dockerConfig = "/etc/docker/daemon.json";
  std::string record = "/var/lib/mervane/node.json";
  std::vector<std::string> cdiDirs = {"/etc/cdi", "/var/run/cdi"};
  std::vector<std::string> hooksDirs = {"/usr/share/containers/oci/hooks.d",
                                        "/etc/containers/oci/hooks.d"};
  std::string bundle{kBundleDirectory};
  std::string systemd = "/run/systemd/system";  // there when systemd runs the node
  std::string prefix;                           // where this mervane-node's own files are
  std::string hook;                             // <prefix>/libexec/oci/hooks.d/mervane
  std::string runcWrapper;                      // <prefix>/libexec/mervane/mervane-runc
  // Where `mervane-node install` puts mervane on a node (a prefix of its
  // own: /usr is read-only on many node images), and the file whose label
  // says the node is ready, for node-feature-discovery's local source.
  std::string nodePrefix = "/opt/mervane";
  std::string readyFile = "/etc/kubernetes/node-feature-discovery/features.d/mervane";
  // How long a run waits for another to end (--lock-timeout), in seconds.
  int lockTimeoutSeconds = 60;

  static NodePaths forPrefix(const std::string& prefix);
};

// The directories mervane-node writes files in (the daemons'
// configuration and its drop-ins, the CDI and hook directories, the
// installed files, the ready label, and the directories of the files the
// record names), where the next run looks for staging files a killed run
// left.
std::vector<std::string> stagingPlaces(const NodePaths& paths);

// The installation prefix of the running mervane-node: the directory above
// the sbin/ it runs from, else the prefix it was built for.
std::string installPrefix();

}  // namespace mervane::node
