#include "node/system/paths.h"

#include <unistd.h>

#include <climits>
#include <string_view>

namespace mervane::node {

NodePaths NodePaths::forPrefix(const std::string& prefix) {
  NodePaths p;
  p.prefix = prefix;
  p.hook = prefix + "/libexec/oci/hooks.d/mervane";
  p.runcWrapper = prefix + "/libexec/mervane/mervane-runc";
  return p;
}

std::string installPrefix() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) {
    std::string exe(buf, static_cast<size_t>(n));
    constexpr std::string_view tail = "/sbin/mervane-node";
    if (exe.ends_with(tail)) {
      std::string prefix = exe.substr(0, exe.size() - tail.size());
      return prefix.empty() ? "/" : prefix;
    }
  }
  return MERVANE_INSTALL_PREFIX;
}

}  // namespace mervane::node
