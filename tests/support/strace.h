// A program run under strace, and the descriptor check read from its log:
// every descriptor a traced process opens must carry close-on-exec.
#pragma once

#include <string>
#include <vector>

#include "tests/support/process.h"

namespace mervane::testsupport {

// The system calls that make a new descriptor, as strace's -e trace= list.
extern const char* const kDescriptorCalls;

// Runs command (program and arguments) under `strace -f -qq -o log` tracing
// kDescriptorCalls and the calls of extraCalls ("setns,close", or ""), with
// input on stdin. The caller reads the log once it has run.
ProcessResult runUnderStrace(const std::string& log, const std::vector<std::string>& command,
                             const std::string& input = "", const std::string& extraCalls = "");

// One call of an strace -f log: its name, first argument and result as
// numbers, and its line without the pid (a call strace split in two, as
// "<unfinished ...>" and "<... name resumed>", joined into one).
struct TracedCall {
  std::string name;
  long firstArg = 0;
  long result = -1;
  std::string line;
};

// The calls of a log that ended with a result, in order.
std::vector<TracedCall> tracedCalls(const std::string& log);

// The successful calls of kDescriptorCalls in calls: how many, and the lines
// of those without close-on-exec ("" when none; sortedLines form).
struct OpenedDescriptors {
  int opened = 0;
  std::string withoutCloexec;
};
OpenedDescriptors openedDescriptors(const std::vector<TracedCall>& calls);

}  // namespace mervane::testsupport
