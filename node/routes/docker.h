// Docker's daemon: its version and its own reader of daemon.json.
#pragma once

#include <string>

#include "base/error.h"
#include "node/routes/containerd.h"

namespace mervane::node {

// `dockerd --version`. Errors: "run dockerd: ...".
Result<Version> dockerVersion();

// Whether this dockerd can check a configuration file (--validate, 23+).
inline bool dockerValidates(const Version& v) { return v.atLeast(23, 0); }
// Docker 28 has its cdi feature on unless daemon.json says otherwise.
inline bool dockerCdiByDefault(const Version& v) { return v.atLeast(28, 0); }

// `dockerd --validate --config-file path`. Errors: "dockerd --validate of
// <path>: <its last lines>".
Result<void> dockerValidate(const std::string& path);

}  // namespace mervane::node
