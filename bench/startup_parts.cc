// startup_parts: the hook's executable stopped after one part of its
// start-up, for bench/startup.sh to time part by part. Built three times
// (bench/CMakeLists.txt), with MERVANE_STARTUP_PART
//   1: the image alone: the whole hook is linked in (run is referenced), so
//      the same C library start, relocations and constructors run, and main
//      returns at once;
//   2: and no_new_privs and the capability sets (confineSelf without the
//      filter);
//   3: and the system call filter (confineSelf as the hook makes it).
// The hook itself, on an empty state, adds the read, the failure line, the
// system log's datagram and the write of stderr.
#include <string>

#include "cmd/run.h"
#include "confine/confine.h"

#ifndef MERVANE_STARTUP_PART
#error "MERVANE_STARTUP_PART must be 1, 2 or 3"
#endif

// Keeps the whole hook in the image, as the hook's own main does.
mervane::Result<std::string> (*volatile keepRun)(int) = &mervane::run;

int main() {
  if constexpr (MERVANE_STARTUP_PART >= 2) {
    const auto filter =
        MERVANE_STARTUP_PART >= 3 ? mervane::SyscallFilter::Install : mervane::SyscallFilter::Leave;
    if (auto r = mervane::confineSelf(filter); !r) return 1;
  }
  return 0;
}
