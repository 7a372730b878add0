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

// The node's system directories, where host programs are looked up and
// the PATH they run with: the system's own first, /usr/local last. The
// installer image's PATH puts /usr/local first, where an operator's own
// build would shadow the program the system runs; last, it still finds a
// daemon installed only there (containerd from its release archive goes to
// /usr/local/bin).
inline constexpr const char* kHostPath =
    "/usr/sbin:/usr/bin:/sbin:/bin:/usr/local/sbin:/usr/local/bin";

// What host programs get: PATH (path) and LC_ALL=C, and nothing of this
// process's environment but the variables whose names start with one of
// passPrefixes (none, but in tests). Only code sets it, never the
// environment: the command tests put their stand-ins first this way.
struct ProgramEnvironment {
  std::string path = kHostPath;
  std::vector<std::string> passPrefixes;
};
void setProgramEnvironment(ProgramEnvironment environment);

// Runs argv[0] (looked up in the program PATH above) with argv, from /,
// stdin /dev/null, in the clean environment above, and collects its stdout
// and stderr. A program still running after timeoutSeconds is killed, also
// one that closed its output and runs on. Errors: "run <argv[0]>: <text>"
// when it cannot be started (ENOENT when it is not installed) or read;
// "<argv[0]> did not finish within <n> s, and was killed".
inline constexpr int kProgramSeconds = 60;
Result<Output> runProgram(const std::vector<std::string>& argv,
                          int timeoutSeconds = kProgramSeconds);

// Whether the program is found in the program PATH as an executable file.
bool haveProgram(const std::string& name);

// The last lines of a program's output, joined by "; ", for messages.
std::string lastLines(const std::string& text, int n = 3);

}  // namespace mervane::node
