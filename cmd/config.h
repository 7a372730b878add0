// config: the bundle configuration, config.json, as far as the hook uses it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace mervane {

// One entry of linux.uidMappings or linux.gidMappings: size ids from
// containerID on, inside the container, are hostID on, as the runtime's user
// namespace sees them.
struct IdMapping {
  std::uint32_t containerID = 0;
  std::uint32_t hostID = 0;
  std::uint32_t size = 0;
};

// What the hook takes from config.json.
struct BundleConfig {
  // root.path; empty when root or root.path is absent, null or empty.
  std::string rootPath;
  // linux.uidMappings and linux.gidMappings, empty when absent or null. A
  // repeated array decodes into the earlier one, as Go's decoder does:
  // element i merges into element i, then the array has the new length; a
  // null element or member leaves what stood there (or zeros).
  std::vector<IdMapping> uidMappings;
  std::vector<IdMapping> gidMappings;
};

// The host id that container id 0 maps to: the hostID of the first mapping
// with containerID 0 and a size of at least 1. None when no mapping covers
// container id 0, and none for hostID 4294967295, which no user namespace can
// map (the kernel refuses a range that wraps) and which chown reads as "leave
// as it is".
std::optional<std::uint32_t> hostIdOfRoot(const std::vector<IdMapping>& mappings);

// Parses the whole text of config.json. The text must be one JSON value with
// nothing but white space around it, and its syntax is tested to the end
// before any type fault is reported. The value is an object typed as the OCI
// 1.3.0 Spec, every key the OCI Runtime Specification defines at any depth
// (see json/typedjson.h for the rules), or null, which counts as a
// configuration without root. Nothing is required and no value is tested
// beyond its type.
//
// Repeated keys decode again into the same place: objects merge, a later
// "root": null removes an earlier root, a later "path": null leaves an
// earlier path.
//
// Fails with the JSON reader's fault (json/typedjson.h gives its wording).
Result<BundleConfig> parseConfig(std::string_view text);

}  // namespace mervane
