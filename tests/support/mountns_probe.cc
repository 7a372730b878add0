// mountns_probe: mountInContainerNS from the command line, for process-level
// tests (descriptor flags under strace) and quick measurements.
//
//   mountns_probe <pid> <rootfs> <src> <dst> [<src> <dst> ...]
//
// Injects each pair in order and stops at the first failure, whose message
// goes to standard error (exit status 1).
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "mountns/transfer.h"

int main(int argc, char** argv) {
  if (argc < 5 || (argc - 3) % 2 != 0) {
    static const char usage[] =
        "usage: mountns_probe <pid> <rootfs> <src> <dst> [<src> <dst> ...]\n";
    (void)!write(STDERR_FILENO, usage, sizeof usage - 1);
    return 2;
  }
  const auto pid = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
  for (int i = 3; i + 1 < argc; i += 2) {
    auto r = mervane::mountInContainerNS(pid, argv[i], argv[2], argv[i + 1]);
    if (!r) {
      std::string line = r.error().message() + "\n";
      (void)!write(STDERR_FILENO, line.data(), line.size());
      return 1;
    }
  }
  return 0;
}
