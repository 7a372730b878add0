// The mervane executable: a container runtime hook.
//
// Arguments and environment are ignored; stdout is never written. The one
// line on stderr is the summary or "mervane: <error>", written with a single
// write(2), and the exit status is 0 or 1. The same line, without its
// newline, goes to the system log first (cmd/systemlog.h), best effort.
#include <signal.h>
#include <unistd.h>

#include <string>

#include "cmd/run.h"
#include "cmd/systemlog.h"
#include "confine/confine.h"

namespace {

#if defined(MERVANE_SANITIZED) || defined(MERVANE_NO_SYSCALL_FILTER)
constexpr auto kFilter = mervane::SyscallFilter::Leave;
#else
constexpr auto kFilter = mervane::SyscallFilter::Install;
#endif

mervane::Result<std::string> confinedRun() {
  // Before any input is read.
  if (auto r = mervane::confineSelf(kFilter); !r) {
    return mervane::Error::wrap("confine the hook", std::move(r.error()));
  }
  return mervane::run(STDIN_FILENO);
}

}  // namespace

int main() {
  auto result = confinedRun();
  std::string line = "mervane: " + (result ? *result : result.error().message()) + "\n";
  // Before the stderr write, which may end the hook by SIGPIPE. Whether the
  // log took the line changes nothing: stderr and the status stay the same.
  (void)mervane::sendToSystemLog(std::string_view(line).substr(0, line.size() - 1),
                                 result ? mervane::LogSeverity::Info : mervane::LogSeverity::Err);
  // A stderr pipe that nobody reads any more must end the hook by SIGPIPE,
  // even when the runtime started it with the signal ignored or blocked.
  signal(SIGPIPE, SIG_DFL);
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigprocmask(SIG_UNBLOCK, &pipe, nullptr);
  // A failed write changes nothing: there is nowhere left to report it.
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  return result ? 0 : 1;
}
