#include "bundle/plan.h"

#include <optional>
#include <string>

#include "base/path.h"
#include "bundle/listdir.h"
#include "bundle/resolve.h"

namespace mervane {
namespace {

constexpr std::string_view kLibDestination = "/usr/lib";
constexpr std::string_view kToolDestination = "/usr/local/bin/nvidia-smi";

}  // namespace

Result<BindPlan> resolveBinds() { return resolveBindsIn(kBundleDirectory); }

Result<BindPlan> resolveBindsIn(std::string_view bundleDir) {
  const std::string libDir = joinPath(bundleDir, kBundleLibSubdir);
  // Every name is read before the first is resolved: the walk works on a
  // fixed, sorted list, not on a directory that may change under it.
  auto entries = listDir(libDir);
  if (!entries) {
    return Error::wrap("read bundle lib dir " + libDir + " (is the nvidia-bundle mounted?)",
                       std::move(entries.error()));
  }

  BindPlan plan;
  plan.reserve(entries->size() + 1);
  // The library directory is resolved once, at the first entry, and every
  // entry from there: one lstat per entry (and one readlink per link), not
  // one per component of the whole path. The links followed to reach the
  // directory count against each entry's limit, and a failure to resolve the
  // directory is the first entry's failure, as when each entry is resolved
  // in full.
  std::optional<Result<ResolvedPath>> resolvedLibDir;
  for (const std::string& name : *entries) {
    if (!resolvedLibDir) resolvedLibDir = resolveSymlinksCounted(libDir);
    // A listed name is never "." or ".." and holds no "/": it is one
    // component, and the join for dst only puts a separator in front of it.
    auto src = *resolvedLibDir ? resolveSymlinksIn(**resolvedLibDir, name)
                               : Result<std::string>(resolvedLibDir->error());
    if (!src) return Error::wrap("resolve bundle lib " + name, std::move(src.error()));
    // kLibDestination is clean and the name one component: the join is
    // clean as it stands.
    std::string dst;
    dst.reserve(kLibDestination.size() + 1 + name.size());
    dst.append(kLibDestination).append("/").append(name);
    plan.push_back(bind{std::move(*src), std::move(dst)});
  }

  auto tool = resolveSymlinks(joinPath(bundleDir, kBundleTool));
  if (!tool)
    return Error::wrap("resolve bundle " + std::string(kBundleTool), std::move(tool.error()));
  plan.push_back(bind{std::move(*tool), std::string(kToolDestination)});
  return plan;
}

}  // namespace mervane
