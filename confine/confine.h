// confineSelf: the hook gives up what it will never use, before it reads any
// input.
//
// The hook runs as root with CAP_SYS_ADMIN on every container start and
// parses input that images and users influence (the state, config.json, the
// image's root filesystem). Should a parser ever be subverted, the process
// can then start no program, gain no privilege, use no capability the hook
// does not use and make no system call the hook does not make. The calls it
// keeps can still reach the host (openat2's flags, paths in memory and the
// kept capabilities are beyond a filter): docs/security.md lists what stays.
#pragma once

#include <linux/capability.h>
#include <linux/filter.h>

#include <cstdint>
#include <span>

#include "base/error.h"

namespace mervane {

// The capabilities the hook uses. Each was found by taking it away in turn
// under every process and end-to-end test (runc, crun, podman rootful and
// rootless, containerd, its CRI plugin, Docker): without any one of them,
// containers fail to start.
//   CAP_SYS_ADMIN    setns into the container's mount namespace, open_tree,
//                    mount_setattr, move_mount;
//   CAP_SYS_CHROOT   setns into a mount namespace;
//   CAP_SYS_PTRACE   opening /proc/<pid>/ns/mnt of the container's process,
//                    which the runtimes make non-dumpable or run as another
//                    user;
//   CAP_DAC_OVERRIDE creating mount points in the image's directories,
//                    which the container's own users may own;
//   CAP_CHOWN        giving the directories it creates the container's root
//                    as owner.
// CAP_DAC_READ_SEARCH, which runtimes give hooks too, is not needed:
// CAP_DAC_OVERRIDE covers every lookup the hook makes.
inline constexpr int kKeptCapabilities[] = {CAP_SYS_ADMIN, CAP_SYS_CHROOT, CAP_SYS_PTRACE,
                                            CAP_DAC_OVERRIDE, CAP_CHOWN};

// The kept capabilities as a mask (bit n for capability n).
std::uint64_t keptCapabilityMask();

// Whether confineSelf installs the system call filter. The sanitizers'
// runtime (its leak check stops the world with ptrace at exit) and valgrind
// (which makes the program's calls itself, and its own besides) cannot run
// under it: their builds of the hook leave it out.
enum class SyscallFilter { Install, Leave };

// The system call filter program that confineSelf installs, for the
// architecture the hook is built for (made by confine/gen_syscall_filter.cc).
std::span<const sock_filter> syscallFilterProgram();

// In this order, for the calling process, which must be single-threaded:
//  1. no_new_privs, so that nothing it could still execute gains privilege;
//  2. capabilities: effective, permitted and inheritable keep only the kept
//     capabilities they already hold, in one capset (which also takes every
//     other capability out of the ambient set). The bounding set is left as
//     it is: it limits only what an execve could give, and execve is refused
//     by the filter and capped by no_new_privs; dropping from it took one
//     prctl per capability, about 80 us a run (docs/performance.md);
//  3. with SyscallFilter::Install, the system call filter built with the
//     hook (confine/gen_syscall_filter.cc): every call not on its allow-list
//     fails with EPERM, so that the hook still ends with its line.
// Errors: "no_new_privs: <text>", "capabilities: <op>: <text>",
// "syscall filter: <text>".
Result<void> confineSelf(SyscallFilter filter);

}  // namespace mervane
