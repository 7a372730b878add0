/*
 * Works out how to start a program and which kernel features the tests can use. The emulator is
 * fixed when the tests are built, while the features are probed at run time, once each, on the
 * first request, and the answer is kept in a static. The mount calls are probed in this process
 * because their arguments make them fail; the seccomp probe may succeed and could not be undone,
 * so it runs in a forked child.
 */
#include "tests/support/emulation.h"

#include <elf.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/errtext.h"
#include "tests/support/process.h"

namespace mervane::testsupport {
namespace {

#if defined(__aarch64__)
constexpr unsigned kMachine = EM_AARCH64;
#elif defined(__x86_64__)
constexpr unsigned kMachine = EM_X86_64;
#else
#error "tests/support/emulation.cc: no ELF machine for this architecture"
#endif

// Whether path is an ELF executable for kMachine (the header's e_machine).
bool isOurMachine(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  Elf64_Ehdr header{};
  const bool read = ::pread(fd, &header, sizeof header, 0) == sizeof header;
  ::close(fd);
  // A file shorter than the header, such as a small script, fails the size test; the magic is
  // checked before e_machine, which has no meaning outside ELF.
  return read && std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_machine == kMachine;
}

std::string probeMountApi() {
  // Each call with arguments that fail on a kernel that has it (a bad
  // descriptor, an empty path): only ENOSYS means the call is not there.
  struct Probe {
    const char* name;
    long (*call)();
  };
  const Probe probes[] = {
      {"open_tree", [] { return ::syscall(SYS_open_tree, -1, "", 0); }},
      {"mount_setattr", [] { return ::syscall(SYS_mount_setattr, -1, "", 0, nullptr, 0); }},
      {"move_mount", [] { return ::syscall(SYS_move_mount, -1, "", -1, "", 0); }},
      {"openat2", [] { return ::syscall(SYS_openat2, -1, "", nullptr, 0); }},
  };
  std::string missing;
  for (const Probe& p : probes) {
    // Another error, such as EBADF, shows that the call exists. Names that fail are joined with ",
    // ", so an empty result means that all four are there.
    if (p.call() == -1 && errno == ENOSYS) {
      missing += (missing.empty() ? "" : ", ") + std::string(p.name) + ": " + errnoText(ENOSYS);
    }
  }
  return missing;
}

}  // namespace

const char* emulator() {
#ifdef MERVANE_TEST_EMULATOR
  return MERVANE_TEST_EMULATOR;
#else
  return "";
#endif
}

std::vector<std::string> commandFor(const std::string& program) {
  // Natively the first test fails and the program file is never opened.
  if (*emulator() != '\0' && isOurMachine(program)) return {emulator(), program};
  return {program};
}

const std::string& mountApiMissing() {
  static const std::string missing = probeMountApi();
  return missing;
}

// An answer of inChild's own, "timed out" or "child died", is not empty either and so also counts
// as a reason to skip.
const std::string& seccompFilterMissing() {
  // In a child: a filter, once installed, stays for the process's life.
  static const std::string missing = inChild([] {
    // A single instruction that allows every call, so the child can still write its answer and
    // exit.
    sock_filter allow[] = {BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)};
    sock_fprog program{.len = 1, .filter = allow};
    // Without this flag the kernel lets only a privileged process install a filter.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
      return "prctl(PR_SET_NO_NEW_PRIVS): " + errnoText(errno);
    }
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) != 0) {
      std::string why = "prctl(PR_SET_SECCOMP): " + errnoText(errno);
      if (*emulator() != '\0') why += " (the emulator " + std::string(emulator()) + " refuses it)";
      return why;
    }
    // Spelled as a string, not "", because the lambda's return type is deduced and its returns
    // must agree.
    return std::string();
  });
  return missing;
}

}  // namespace mervane::testsupport
