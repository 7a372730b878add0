#include "confine/confine.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

namespace mervane {
namespace {

// The filter program, made at build time by gen_syscall_filter with
// libseccomp: the hook pays for one prctl and links no filter compiler.
constexpr sock_filter kFilter[] = {
#include "syscall_filter.inc"
};

constexpr std::uint64_t bit(int cap) { return std::uint64_t{1} << cap; }

// Every set cut down to the kept capabilities, in one capset. The bounding
// and ambient sets are left as they are: both act only at execve, which the
// filter refuses and no_new_privs caps (see confine.h).
Result<void> keepCapabilities(std::uint64_t keep) {
  __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) {
    return Error::wrap("capget", Error::sys(errno));
  }
  for (auto& d : data) {
    const int shift = &d == &data[0] ? 0 : 32;
    const auto mask = static_cast<std::uint32_t>(keep >> shift);
    d.permitted &= mask;
    d.effective = d.permitted;
    d.inheritable &= mask;
  }
  if (::syscall(SYS_capset, &header, data) != 0) {
    return Error::wrap("capset", Error::sys(errno));
  }
  return {};
}

}  // namespace

std::span<const sock_filter> syscallFilterProgram() { return kFilter; }

std::uint64_t keptCapabilityMask() {
  std::uint64_t mask = 0;
  for (int cap : kKeptCapabilities) mask |= bit(cap);
  return mask;
}

Result<void> confineSelf(SyscallFilter filter) {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return Error::wrap("no_new_privs", Error::sys(errno));
  }
  if (auto r = keepCapabilities(keptCapabilityMask()); !r) {
    return Error::wrap("capabilities", std::move(r.error()));
  }
  if (filter == SyscallFilter::Install) {
    sock_fprog program{.len = static_cast<unsigned short>(std::size(kFilter)),
                       .filter = const_cast<sock_filter*>(kFilter)};
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) != 0) {
      return Error::wrap("syscall filter", Error::sys(errno));
    }
  }
  return {};
}

}  // namespace mervane
