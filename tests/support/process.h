// Child processes in tests: running a program (usually the built hook), running
// a function in a forked child with a hang guard; descriptors and namespaces.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace mervane::testsupport {

struct ProcessOptions {
  std::vector<std::string> args;     // argv[1..]
  std::vector<std::string> env;      // the whole environment ("K=V"); empty = none
  bool closeStdin = true;            // close our end of stdin after writing the input
  bool stdinIsNull = false;          // give /dev/null instead of a pipe
  bool stdinClosed = false;          // start the child with fd 0 closed
  bool ignoreSigpipe = false;        // start the child with SIGPIPE ignored
  bool blockSigpipe = false;         // start the child with SIGPIPE blocked
  bool stderrReaderGone = false;     // stderr is a pipe whose read end is closed
  std::string cwd;                   // the child's working directory; "" = ours
  std::chrono::seconds timeout{30};  // hang guard: the child is killed after this
};

struct ProcessResult {
  pid_t pid = -1;       // the child's process id
  bool exited = false;  // ended by exit(); exitStatus is valid
  int exitStatus = -1;
  bool signaled = false;  // ended by a signal; signal is valid
  int signal = 0;
  bool timedOut = false;  // killed by the hang guard
  std::string out;        // everything written to stdout
  std::string err;        // everything written to stderr
};

// Runs path with input on stdin, as opts says; one of the build's own
// programs under an emulator goes through it (emulation.h, commandFor).
ProcessResult runProcess(const std::string& path, const std::string& input,
                         const ProcessOptions& opts = {});

// For a child's pipes: closes fd unless it is -1, and sets it to -1.
void closeIfOpen(int& fd);
// Reads once what is there on fd into to; at the pipe's end (or an error)
// closes fd (closeIfOpen).
void readSome(int& fd, std::string& to);

// Waits for the child pid to end and records how in result (exited and
// exitStatus, or signaled and signal).
void waitForExit(pid_t pid, ProcessResult& result);

#ifdef MERVANE_HOOK_PATH
// Runs the built hook with the given state on stdin.
inline ProcessResult runHook(const std::string& input, const ProcessOptions& opts = {}) {
  return runProcess(MERVANE_HOOK_PATH, input, opts);
}
#endif

// Runs fn in a forked child and returns what it returned. A child that has
// not finished after timeout is killed and "timed out" is returned; one that
// dies without answering gives "child died". Nothing the child does to its
// own process (namespaces, capabilities, umask) reaches the caller.
std::string inChild(const std::function<std::string()>& fn,
                    std::chrono::seconds timeout = std::chrono::seconds(20));

// The descriptors open in this process (probed with fcntl, so the probe opens
// none itself and needs no /proc).
std::set<int> openFds();

// The descriptors of `now` missing from `before`, as text ("" when none).
std::string leakedFds(const std::set<int>& before, const std::set<int>& now);

// The inode number of the mount namespace that path (e.g. /proc/self/ns/mnt)
// names, 0 when it can't be taken.
ino_t nsInode(const std::string& path);

// The largest PID the kernel hands out plus one: never a live process.
unsigned noSuchPid();

}  // namespace mervane::testsupport
