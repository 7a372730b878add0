// Other programs, run to their end: the daemons' own readers of their
// configuration (containerd config dump, dockerd --validate), their
// versions, systemctl.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace mervane::node {

struct Output {
  int status = 0;  // the exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;
};

// Runs argv[0] (looked up in PATH) with argv, stdin /dev/null, and collects
// its stdout and stderr. Errors: "run <argv[0]>: <text>" when it cannot be
// started (ENOENT when it is not installed).
Result<Output> runProgram(const std::vector<std::string>& argv);

// Whether argv[0] is found in PATH as an executable file.
bool haveProgram(const std::string& name);

// The last lines of a program's output, joined by "; ", for messages.
std::string lastLines(const std::string& text, int n = 3);

}  // namespace mervane::node
