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

// Runs argv[0] (looked up in PATH) with argv, from /, stdin /dev/null, and
// collects its stdout and stderr. A program still running after
// timeoutSeconds is killed. Errors: "run <argv[0]>: <text>" when it cannot
// be started (ENOENT when it is not installed) or read; "<argv[0]> did not
// finish within <n> s, and was killed".
inline constexpr int kProgramSeconds = 60;
Result<Output> runProgram(const std::vector<std::string>& argv,
                          int timeoutSeconds = kProgramSeconds);

// Whether argv[0] is found in PATH as an executable file.
bool haveProgram(const std::string& name);

// The last lines of a program's output, joined by "; ", for messages.
std::string lastLines(const std::string& text, int n = 3);

}  // namespace mervane::node
