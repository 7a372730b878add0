/*
 * Runs a program under strace and reports the descriptors it opened without close-on-exec. The
 * caller passes the text of the log that runUnderStrace leaves to tracedCalls, and the resulting
 * calls to openedDescriptors, which picks out the relevant ones by the same name list that told
 * strace what to trace.
 */
#include "tests/support/strace.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <string_view>

#include "tests/support/text.h"

namespace mervane::testsupport {

// openedDescriptors splits this list on commas too, so it must hold bare call names without
// blanks.
const char* const kDescriptorCalls =
    "open,openat,openat2,open_tree,fsopen,fsmount,fspick,dup,dup2,dup3,socket,socketpair,pipe,"
    "pipe2,memfd_create,eventfd2,inotify_init1,pidfd_open,accept4";

ProcessResult runUnderStrace(const std::string& log, const std::vector<std::string>& command,
                             const std::string& input, const std::string& extraCalls) {
  ProcessOptions opts;
  opts.args = {
      "-f",
      "-qq",
      "-o",
      log,
      "-e",
      std::string("trace=") + kDescriptorCalls + (extraCalls.empty() ? "" : ",") + extraCalls};
  opts.args.insert(opts.args.end(), command.begin(), command.end());
  return runProcess("/usr/bin/strace", input, opts);
}

std::vector<TracedCall> tracedCalls(const std::string& log) {
  constexpr std::string_view kUnfinished = " <unfinished ...>";
  std::vector<TracedCall> out;
  std::map<std::string, std::string> pending;  // pid -> the start of its unfinished call
  for (size_t pos = 0, end; pos < log.size(); pos = end + 1) {
    end = log.find('\n', pos);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(pos, end - pos);
    // The pid, which strace pads with blanks to a fixed width.
    const std::string pid = line.substr(0, line.find(' '));
    // For "12   close(3) = 0" the first blank is at 2 and the text starts at 5, so five characters
    // go. A line without a blank becomes empty and is dropped below.
    line.erase(0, line.find_first_not_of(' ', line.find(' ')));
    if (line.ends_with(kUnfinished)) {
      pending[pid] = line.substr(0, line.size() - kUnfinished.size());
      continue;
    }
    if (line.starts_with("<... ")) {  // "<... openat resumed>) = 3": the flags are in the start
      const size_t close = line.find("resumed>");
      if (close == std::string::npos) continue;
      // The 8 is the length of "resumed>", so the start "close(3" and the rest ") = 0" join into
      // "close(3) = 0".
      line = pending[pid] + line.substr(close + 8);
      pending.erase(pid);
    }
    // Searching from the right keeps a " = " inside an argument from being taken for the result.
    const size_t paren = line.find('('), eq = line.rfind(" = ");
    if (paren == std::string::npos || eq == std::string::npos) continue;
    TracedCall call;
    call.name = line.substr(0, paren);
    // Parsing stops at the first non-digit, so a symbolic argument such as AT_FDCWD gives 0.
    call.firstArg = std::strtol(line.c_str() + paren + 1, nullptr, 10);
    call.result = std::strtol(line.c_str() + eq + 3, nullptr, 10);
    call.line = std::move(line);
    out.push_back(std::move(call));
  }
  return out;
}

OpenedDescriptors openedDescriptors(const std::vector<TracedCall>& calls) {
  std::set<std::string> creating;
  for (std::string_view all = kDescriptorCalls; !all.empty();) {
    // Clamping to the size handles the last name, which has no comma after it, and lets the loop
    // end.
    const size_t comma = std::min(all.find(','), all.size());
    creating.emplace(all.substr(0, comma));
    all.remove_prefix(std::min(comma + 1, all.size()));
  }
  OpenedDescriptors out;
  std::vector<std::string> bad;
  for (const TracedCall& c : calls) {
    if (creating.count(c.name) == 0 || c.result < 0) continue;
    ++out.opened;
    // The bare suffix matches O_CLOEXEC and SOCK_CLOEXEC alike; dup, dup2 and pipe take no such
    // flag.
    if (c.line.find("CLOEXEC") == std::string::npos) bad.push_back(c.line);
  }
  out.withoutCloexec = sortedLines(bad);
  return out;
}

}  // namespace mervane::testsupport
