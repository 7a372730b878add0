// config: the bundle configuration, config.json, as far as the hook uses it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace mervane {

// What the hook takes from config.json.
struct BundleConfig {
  // root.path; empty when root or root.path is absent, null or empty.
  std::string rootPath;
};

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
