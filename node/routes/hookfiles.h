// The files by which runtimes find the hook without an edit of theirs: the
// CDI spec files (containerd's and Docker's CDI, podman) and the OCI hooks
// files (podman, CRI-O), read from their directories.
#pragma once

#include <boost/json/object.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "node/system/paths.h"

namespace mervane::node {

// The files named *.json in dir that hold a JSON object, read, with their
// paths; the messages of those that cannot be read or parsed. A missing
// directory has none; one that cannot be read is an error.
struct JsonFiles {
  std::vector<std::pair<std::string, boost::json::object>> docs;
  std::vector<std::string> unreadable;
};
Result<JsonFiles> readJsonFilesIn(const std::string& dir);

// The CDI spec files in paths.cdiDirs that name the hook or mervane's device
// kind, read.
Result<std::vector<std::pair<std::string, boost::json::object>>> cdiFilesOfHook(
    const NodePaths& paths);
inline constexpr std::string_view kCdiKind = "mervane.dev/bundle";

}  // namespace mervane::node
