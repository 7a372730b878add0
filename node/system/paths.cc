/*
 * Works out the paths that depend on the installation prefix, and the directories where staging
 * files may have been left. installPrefix derives a prefix from the running executable, and
 * forPrefix turns a prefix into a full NodePaths. stagingPlaces joins the directories of those
 * paths with the ones named in the saved record.
 */
#include "node/system/paths.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string_view>

#include "node/system/files.h"
#include "node/system/record.h"

namespace mervane::node {

// Only these three fields change; the others keep their defaults. With "/usr" the hook is
// /usr/libexec/oci/hooks.d/mervane.
NodePaths NodePaths::forPrefix(const std::string& prefix) {
  NodePaths p;
  p.prefix = prefix;
  p.hook = prefix + "/libexec/oci/hooks.d/mervane";
  p.runcWrapper = prefix + "/libexec/mervane/mervane-runc";
  return p;
}

std::vector<std::string> stagingPlaces(const NodePaths& paths) {
  std::string containerd = dirName(paths.containerdConfig);
  std::vector<std::string> dirs = {containerd,
                                   containerd + "/conf.d",
                                   dirName(paths.baseSpec),
                                   dirName(paths.dockerConfig),
                                   dirName(paths.record),
                                   dirName(paths.hook),
                                   dirName(paths.runcWrapper),
                                   paths.nodePrefix + "/sbin",
                                   paths.nodePrefix + "/libexec/oci/hooks.d",
                                   dirName(paths.readyFile)};
  dirs.insert(dirs.end(), paths.cdiDirs.begin(), paths.cdiDirs.end());
  dirs.insert(dirs.end(), paths.hooksDirs.begin(), paths.hooksDirs.end());
  // The record read without the lock: it is only ever replaced whole, and a
  // record that cannot be read names no directory.
  if (auto record = readRecord(paths.record)) {
    for (const auto& [name, route] : record->routes) {
      for (const auto& f : route.files) dirs.push_back(dirName(f.file));
      for (const auto& f : route.created) dirs.push_back(dirName(f));
    }
  }
  // unique drops only neighbouring duplicates, so the sort has to come first.
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  return dirs;
}

std::string installPrefix() {
  char buf[PATH_MAX];
  // readlink writes no terminating NUL, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) {
    std::string exe(buf, static_cast<size_t>(n));
    constexpr std::string_view tail = "/sbin/mervane-node";
    if (exe.ends_with(tail)) {
      // /opt/mervane/sbin/mervane-node gives /opt/mervane; /sbin/mervane-node leaves nothing,
      // which stands for the root.
      std::string prefix = exe.substr(0, exe.size() - tail.size());
      return prefix.empty() ? "/" : prefix;
    }
  }
  return MERVANE_INSTALL_PREFIX;
}

}  // namespace mervane::node
