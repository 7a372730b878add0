#include "cmd/rootfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/path.h"
#include "base/sys.h"
#include "cmd/config.h"

namespace mervane {
namespace {

// The whole content of the file at path, however large.
Result<std::string> readWholeFile(const std::string& path) {
  // A name with a NUL byte in it fails as EINVAL (sys::open), rather than
  // opening a shorter name.
  auto fd = sys::open(path, O_RDONLY);
  if (!fd) return fd.error();
  return sys::readToEnd(fd->get(), path);
}

}  // namespace

Result<Rootfs> rootfsPath(std::string_view bundle) {
  if (bundle.empty()) return Error("hook state has no bundle path");
  std::string configPath = joinPath(bundle, "config.json");
  auto text = readWholeFile(configPath);
  if (!text) return Error::wrap("read config.json", text.error());
  auto config = parseConfig(*text);
  if (!config) return Error::wrap("parse config.json", config.error());
  const std::string& root = config->rootPath;
  if (root.empty()) return Error("config.json has no root.path");
  const DirOwner owner{.uid = hostIdOfRoot(config->uidMappings),
                       .gid = hostIdOfRoot(config->gidMappings)};
  return Rootfs{.path = root.front() == '/' ? root : joinPath(bundle, root), .owner = owner};
}

}  // namespace mervane
