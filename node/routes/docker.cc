/*
 * Asks the dockerd program for its version and for its verdict on a configuration file.
 */
#include "node/routes/docker.h"

#include "node/system/exec.h"

namespace mervane::node {

Result<Version> dockerVersion() {
  auto out = runProgram({"dockerd", "--version"});
  if (!out) return out.error();
  return parseVersion(out->out);
}

Result<void> dockerValidate(const std::string& path) {
  auto out = runProgram({"dockerd", "--validate", "--config-file", path});
  if (!out) return out.error();
  // dockerd ran but refused the file; its last lines say why.
  if (out->status != 0)
    return Error("dockerd --validate of " + path + ": " + lastLines(out->err + out->out, 2));
  return {};
}

}  // namespace mervane::node
