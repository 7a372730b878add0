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
  // A name with a NUL byte in it cannot reach the kernel intact; refuse it
  // rather than open a shorter name.
  if (path.find('\0') != std::string::npos) return Error::path("open", path, EINVAL);
  auto fd = sys::openAt(AT_FDCWD, path.c_str(), O_RDONLY);
  if (!fd) return Error::path("open", path, fd.error().errnum());
  std::string content;
  char buf[64 * 1024];
  for (;;) {
    auto n = sys::read(fd->get(), buf, sizeof buf);
    if (!n) return Error::path("read", path, n.error().errnum());
    if (*n == 0) return content;
    content.append(buf, *n);
  }
}

}  // namespace

Result<std::string> rootfsPath(std::string_view bundle, dirOwner* owner) {
  if (bundle.empty()) return Error("hook state has no bundle path");
  std::string configPath = joinPath(bundle, "config.json");
  auto text = readWholeFile(configPath);
  if (!text) return Error::wrap("read config.json", text.error());
  auto config = parseConfig(*text);
  if (!config) return Error::wrap("parse config.json", config.error());
  const std::string& root = config->rootPath;
  if (root.empty()) return Error("config.json has no root.path");
  if (owner != nullptr) {
    *owner = dirOwner{.uid = hostIdOfRoot(config->uidMappings),
                      .gid = hostIdOfRoot(config->gidMappings)};
  }
  if (root.front() == '/') return root;
  return joinPath(bundle, root);
}

}  // namespace mervane
