// The command line of mervane-node, run: check, enable and disable, with
// their output and exit status (0 done, 1 failed or something will break, 2
// a usage error).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "node/routes/routes.h"
#include "node/system/transaction.h"

namespace mervane::node {

struct Io {
  std::ostream& out;  // data
  std::ostream& err;  // diagnostics
};

// How a run of verb takes the lock: a wait said once on io.err, at most
// the node's lock timeout; the staging files a killed run left looked for
// where it writes.
BeginOptions runOptions(Io& io, const NodePaths& paths, const std::string& verb);

// args: the words after the program's name.
int runCommand(const std::vector<std::string>& args, const NodePaths& paths, Io& io);

}  // namespace mervane::node
