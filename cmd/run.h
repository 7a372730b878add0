// run: one whole hook invocation, from the state on stdin to the summary.
#pragma once

#include <string>

#include "base/error.h"

namespace mervane {

// Carries out the hook: decodes the state from stdinFd, finds the root
// filesystem, plans the binds and injects each one. Returns the summary line
// (without the "mervane: " prefix and newline) or the first error.
Result<std::string> run(int stdinFd);

}  // namespace mervane
