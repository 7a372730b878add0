// A supervisor that runs the real, built hook and makes one of its system
// calls fail, with no seam in the hook itself.
//
// The child installs a seccomp filter right before execve that hands every
// call of the watched system calls to this process (SECCOMP_RET_USER_NOTIF).
// The supervisor records each call (its name and, where it has one, the path
// argument read from the hook's memory) and lets it run unchanged
// (SECCOMP_USER_NOTIF_FLAG_CONTINUE), except the Nth call of the chosen
// system call, which it answers with the chosen errno without running it.
//
// At the hook's exit_group it takes a last look at the still living process:
// its open descriptors and its mount namespace.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace mervane::testsupport {

// One watched call as the hook made it.
struct Call {
  std::string name;                // "openat", "mkdirat", ...
  std::string path;                // the path argument, where the call has one (sendto: the
                                   // path of its AF_UNIX destination)
  std::string link;                // for close, setns, getdents64, move_mount and sendto: the
                                   // /proc link of the descriptor (e.g. "mnt:[4026531840]")
  int dirfd = 0;                   // the directory descriptor of *at calls
  int fd = -1;                     // the descriptor of close, setns, getdents64
  unsigned long long fdFlags = 0;  // its open flags (the "flags:" of its /proc fdinfo)
  unsigned long long flags = 0;    // open flags (openat, openat2's open_how,
                                   // open_tree), newfstatat's, unshare's, sendto's flags,
                                   // socket's type
  int occurrence = 0;              // 1 for the first call of this name, 2 for the next, ...
  bool faulted = false;            // answered with the fault's errno, not made
};

// The Nth call (from 1) of syscall fails with err without being made.
// An empty syscall injects nothing. before, when set, is called with each
// watched call while the hook waits in it, before the call is made (or
// failed): a race at an exact point of the hook's way, made deterministic.
struct Fault {
  std::string syscall;
  int nth = 0;
  int err = 0;
  std::function<void(const Call&)> before = nullptr;
};

// "openat2 usr/lib flags=0x200000" and the like, for failure messages.
std::string describe(const Call& call);

struct SupervisedRun {
  ProcessResult process;
  std::vector<Call> trace;             // every watched call, in order
  int injected = 0;                    // calls answered with the fault
  bool sawExit = false;                // exit_group was reached
  std::vector<std::string> fdsAtExit;  // "<fd> -> <link>", at exit_group
  ino_t mountNsAtExit = 0;             // mount namespace inode at exit_group
};

// The system calls of the hook's way through one invocation, bind path first.
const std::vector<std::string>& watchedSyscalls();

// Runs hook with input on stdin under the supervisor. Throws
// std::runtime_error when the supervision itself can't be set up. A child
// still running after timeout is killed (process.timedOut).
SupervisedRun runSupervised(const std::string& hook, const std::string& input, const Fault& fault,
                            std::chrono::seconds timeout = std::chrono::seconds(30));

}  // namespace mervane::testsupport
