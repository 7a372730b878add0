// rootfsPath: where the container's root filesystem lies on the host.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "mountns/owner.h"

namespace mervane {

// Reads <bundle>/config.json (the join cleans the path; a relative bundle is
// taken from the working directory) and returns its root.path: unchanged when
// it begins with "/", else joined to the bundle path and cleaned. Nothing
// tests whether the result exists.
//
// Along with the path it returns the owner of the directories the hook
// creates in the container: for uid and gid each, the host id that container
// id 0 maps to in linux.uidMappings / linux.gidMappings (hostIdOfRoot,
// cmd/config.h), absent when the list is absent or empty or does not map
// id 0.
//
// Errors, each the whole message:
//   "hook state has no bundle path"      bundle is empty; nothing is read
//   "read config.json: <cause>"          cause "open <path>: <text>" or
//                                        "read <path>: <text>", path the
//                                        joined one
//   "parse config.json: <cause>"         parseConfig's fault (cmd/config.h)
//   "config.json has no root.path"       no root, or root.path absent, null
//                                        or empty
struct Rootfs {
  std::string path;
  DirOwner owner;
};
Result<Rootfs> rootfsPath(std::string_view bundle);

}  // namespace mervane
