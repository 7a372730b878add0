// The system call filter the hook embeds, run through a classic BPF
// interpreter with the seccomp data of the calls the hook makes and of calls
// it must never make. It runs in every build, natively or under an emulator
// (which refuses to load a filter, so the hook's own runs there cannot show
// it): the program is the one built for the target, judged with the
// target's own call numbers and audit architecture.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "confine/confine.h"

namespace mervane {
namespace {

#if defined(__aarch64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
constexpr std::uint32_t kOtherArch = AUDIT_ARCH_X86_64;
#elif defined(__x86_64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
constexpr std::uint32_t kOtherArch = AUDIT_ARCH_AARCH64;
#else
#error "filter_test.cc: no audit architecture for this architecture"
#endif

// The flags the hook passes (base/sys.cc, cmd/systemlog.cc).
constexpr std::uint64_t kTreeClone = OPEN_TREE_CLONE | AT_RECURSIVE | OPEN_TREE_CLOEXEC;
constexpr std::uint64_t kSetattrFlags = AT_EMPTY_PATH | AT_RECURSIVE;
constexpr std::uint64_t kMoveFlags = MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH;
constexpr std::uint64_t kLogSocket = SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC;
constexpr std::uint64_t kLogSend = MSG_NOSIGNAL | MSG_DONTWAIT;

constexpr std::uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr std::uint32_t kDenied = SECCOMP_RET_ERRNO | EPERM;

// What the program answers for data: its return value, or the error that
// stopped the interpreter ("unknown instruction 0x...", "jump out of the
// program", "load beyond the data", "no return").
struct Verdict {
  std::uint32_t action = 0;
  std::string error;
};

// The instructions libseccomp emits for a filter: loads of the data's
// words, the scratch memory, the accumulator's arithmetic, the comparing
// jumps and the return. Anything else stops the run with an error, so
// that a filter this interpreter does not understand fails the test.
Verdict run(std::span<const sock_filter> prog, const seccomp_data& data) {
  std::array<std::uint8_t, sizeof(seccomp_data)> bytes;
  std::memcpy(bytes.data(), &data, sizeof data);
  std::uint32_t a = 0, x = 0;
  std::array<std::uint32_t, BPF_MEMWORDS> mem{};
  for (size_t pc = 0; pc < prog.size(); ++pc) {
    const sock_filter& in = prog[pc];
    auto hex = [&] {
      char buf[16];
      std::snprintf(buf, sizeof buf, "0x%04x", in.code);
      return std::string(buf);
    };
    auto jump = [&](bool taken) { pc += taken ? in.jt : in.jf; };
    switch (in.code) {
      case BPF_LD | BPF_W | BPF_ABS:
        if (in.k % 4 != 0 || in.k + 4 > bytes.size()) return {0, "load beyond the data"};
        std::memcpy(&a, bytes.data() + in.k, 4);
        break;
      case BPF_LD | BPF_MEM:
        if (in.k >= BPF_MEMWORDS) return {0, "load beyond the scratch memory"};
        a = mem[in.k];
        break;
      case BPF_LDX | BPF_MEM:
        if (in.k >= BPF_MEMWORDS) return {0, "load beyond the scratch memory"};
        x = mem[in.k];
        break;
      case BPF_ST:
        if (in.k >= BPF_MEMWORDS) return {0, "store beyond the scratch memory"};
        mem[in.k] = a;
        break;
      case BPF_STX:
        if (in.k >= BPF_MEMWORDS) return {0, "store beyond the scratch memory"};
        mem[in.k] = x;
        break;
      case BPF_MISC | BPF_TAX:
        x = a;
        break;
      case BPF_MISC | BPF_TXA:
        a = x;
        break;
      case BPF_ALU | BPF_AND | BPF_K:
        a &= in.k;
        break;
      case BPF_ALU | BPF_OR | BPF_K:
        a |= in.k;
        break;
      case BPF_JMP | BPF_JA:
        pc += in.k;
        break;
      case BPF_JMP | BPF_JEQ | BPF_K:
        jump(a == in.k);
        break;
      case BPF_JMP | BPF_JGT | BPF_K:
        jump(a > in.k);
        break;
      case BPF_JMP | BPF_JGE | BPF_K:
        jump(a >= in.k);
        break;
      case BPF_JMP | BPF_JSET | BPF_K:
        jump((a & in.k) != 0);
        break;
      case BPF_RET | BPF_K:
        return {in.k, ""};
      case BPF_RET | BPF_A:
        return {a, ""};
      default:
        return {0, "unknown instruction " + hex()};
    }
    if (pc >= prog.size()) return {0, "jump out of the program"};
  }
  return {0, "no return"};
}

struct Case {
  std::string name;
  long nr;
  std::vector<std::uint64_t> args;  // the first ones; the rest are 0
  std::uint32_t want;
  std::uint32_t arch = kArch;
};

std::string actionText(std::uint32_t action) {
  if (action == kAllow) return "allow";
  if (action == kDenied) return "EPERM";
  char buf[32];
  std::snprintf(buf, sizeof buf, "action 0x%08x", action);
  return buf;
}

// Runs the filter as built on each case's data and checks its verdict.
void expectVerdicts(const std::vector<Case>& cases) {
  const auto prog = syscallFilterProgram();
  ASSERT_FALSE(prog.empty());
  for (const Case& c : cases) {
    seccomp_data data{};
    data.nr = static_cast<int>(c.nr);
    data.arch = c.arch;
    for (size_t i = 0; i < c.args.size(); ++i) data.args[i] = c.args[i];
    Verdict v = run(prog, data);
    EXPECT_EQ(v.error, "") << c.name;
    EXPECT_EQ(actionText(v.action), actionText(c.want)) << c.name;
  }
}

TEST(SyscallFilter, AllowsTheHooksCallsAndRefusesTheRest) {
  const std::vector<Case> cases = {
      // Every call of the allow-list, as the hook makes it.
      {"read", SYS_read, {0}, kAllow},
      {"write", SYS_write, {2}, kAllow},
      {"close", SYS_close, {3}, kAllow},
      {"openat to read", SYS_openat, {0, 0, O_RDONLY | O_CLOEXEC}, kAllow},
      {"openat of a directory", SYS_openat, {0, 0, O_RDONLY | O_DIRECTORY | O_CLOEXEC}, kAllow},
      {"openat of a directory handle",
       SYS_openat,
       {0, 0, O_PATH | O_DIRECTORY | O_CLOEXEC},
       kAllow},
      {"openat2", SYS_openat2, {3, 0, 0, 24}, kAllow},
      {"newfstatat", SYS_newfstatat, {3}, kAllow},
      {"fstatfs", SYS_fstatfs, {3}, kAllow},
      {"fstat", SYS_fstat, {3}, kAllow},
      {"getdents64", SYS_getdents64, {3}, kAllow},
      {"readlinkat", SYS_readlinkat, {3}, kAllow},
      {"mkdirat", SYS_mkdirat, {3, 0, 0755}, kAllow},
      {"fchownat of a handle", SYS_fchownat, {3, 0, 0, 0, AT_EMPTY_PATH}, kAllow},
      {"getcwd", SYS_getcwd, {}, kAllow},
      {"open_tree of a detached recursive copy",
       SYS_open_tree,
       {static_cast<std::uint64_t>(AT_FDCWD), 0, kTreeClone},
       kAllow},
      {"mount_setattr of a handle's tree", SYS_mount_setattr, {3, 0, kSetattrFlags, 0, 32}, kAllow},
      {"move_mount of a handle onto a handle", SYS_move_mount, {3, 0, 4, 0, kMoveFlags}, kAllow},
      {"unshare of the file-system attributes", SYS_unshare, {CLONE_FS}, kAllow},
      {"setns into a mount namespace", SYS_setns, {3, CLONE_NEWNS}, kAllow},
      {"socket of the system log", SYS_socket, {AF_UNIX, kLogSocket, 0}, kAllow},
      {"sendto with the system log's flags", SYS_sendto, {3, 0, 0, kLogSend}, kAllow},
      {"getpid", SYS_getpid, {}, kAllow},
      {"clock_gettime", SYS_clock_gettime, {}, kAllow},
#ifdef SYS_time
      {"time", SYS_time, {}, kAllow},
#endif
      {"brk", SYS_brk, {}, kAllow},
      {"mmap of readable, writable memory", SYS_mmap, {0, 4096, PROT_READ | PROT_WRITE}, kAllow},
      {"munmap", SYS_munmap, {}, kAllow},
      {"rt_sigaction", SYS_rt_sigaction, {}, kAllow},
      {"rt_sigprocmask", SYS_rt_sigprocmask, {}, kAllow},
      {"exit_group", SYS_exit_group, {1}, kAllow},
      // The same calls beyond what the hook passes.
      {"openat for writing", SYS_openat, {0, 0, O_WRONLY | O_CLOEXEC}, kDenied},
      {"openat to read and write", SYS_openat, {0, 0, O_RDWR | O_CLOEXEC}, kDenied},
      {"openat creating", SYS_openat, {0, 0, O_RDONLY | O_CREAT | O_CLOEXEC}, kDenied},
      {"openat truncating", SYS_openat, {0, 0, O_RDONLY | O_TRUNC | O_CLOEXEC}, kDenied},
      {"openat appending", SYS_openat, {0, 0, O_WRONLY | O_APPEND | O_CLOEXEC}, kDenied},
      {"openat of an unnamed file", SYS_openat, {0, 0, O_TMPFILE | O_RDWR | O_CLOEXEC}, kDenied},
      {"openat handle creating", SYS_openat, {0, 0, O_PATH | O_CREAT | O_CLOEXEC}, kDenied},
      {"unshare of the mount namespace", SYS_unshare, {CLONE_NEWNS}, kDenied},
      {"unshare of a user namespace", SYS_unshare, {CLONE_NEWUSER}, kDenied},
      {"setns into a network namespace", SYS_setns, {3, CLONE_NEWNET}, kDenied},
      {"setns of any type", SYS_setns, {3, 0}, kDenied},
      {"socket of the internet family", SYS_socket, {AF_INET, SOCK_STREAM}, kDenied},
      {"socket of the netlink family", SYS_socket, {AF_NETLINK, SOCK_RAW}, kDenied},
      {"mmap of executable memory", SYS_mmap, {0, 4096, PROT_READ | PROT_EXEC}, kDenied},
      {"mkdirat of a world-writable directory", SYS_mkdirat, {3, 0, 0777}, kDenied},
      {"fchownat by path", SYS_fchownat, {3, 0, 0, 0, 0}, kDenied},
      {"fchownat by path, not following a link",
       SYS_fchownat,
       {3, 0, 0, 0, AT_SYMLINK_NOFOLLOW},
       kDenied},
      {"open_tree of an attached mount",
       SYS_open_tree,
       {static_cast<std::uint64_t>(AT_FDCWD), 0, OPEN_TREE_CLOEXEC},
       kDenied},
      {"open_tree of an attached mount tree",
       SYS_open_tree,
       {static_cast<std::uint64_t>(AT_FDCWD), 0, AT_RECURSIVE | OPEN_TREE_CLOEXEC},
       kDenied},
      {"open_tree copy of one mount",
       SYS_open_tree,
       {3, 0, OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC},
       kDenied},
      {"mount_setattr by path", SYS_mount_setattr, {3, 0, AT_RECURSIVE, 0, 32}, kDenied},
      {"mount_setattr of one mount", SYS_mount_setattr, {3, 0, AT_EMPTY_PATH, 0, 32}, kDenied},
      {"move_mount by paths", SYS_move_mount, {3, 0, 4, 0, 0}, kDenied},
      {"move_mount from a path", SYS_move_mount, {3, 0, 4, 0, MOVE_MOUNT_T_EMPTY_PATH}, kDenied},
      {"move_mount onto a path", SYS_move_mount, {3, 0, 4, 0, MOVE_MOUNT_F_EMPTY_PATH}, kDenied},
      {"move_mount following links",
       SYS_move_mount,
       {3, 0, 4, 0, kMoveFlags | MOVE_MOUNT_T_SYMLINKS},
       kDenied},
      // Calls the hook never makes.
      {"execve", SYS_execve, {}, kDenied},
      {"execveat", SYS_execveat, {}, kDenied},
      {"mprotect", SYS_mprotect, {}, kDenied},
      {"ptrace", SYS_ptrace, {}, kDenied},
      {"mount", SYS_mount, {}, kDenied},
      {"umount2", SYS_umount2, {}, kDenied},
      {"fsopen", SYS_fsopen, {}, kDenied},
      {"bpf", SYS_bpf, {}, kDenied},
      {"init_module", SYS_init_module, {}, kDenied},
      {"clone", SYS_clone, {}, kDenied},
      {"connect", SYS_connect, {}, kDenied},
      {"prctl", SYS_prctl, {}, kDenied},
      {"keyctl", SYS_keyctl, {}, kDenied},
      {"a number past every call", 4095, {}, kDenied},
      // The hook's own calls made through another architecture's ABI.
      {"read of another architecture", SYS_read, {0}, kDenied, kOtherArch},
      {"exit_group of another architecture", SYS_exit_group, {1}, kDenied, kOtherArch},
      {"the number -1", -1, {}, kDenied},
#ifdef __x86_64__
      {"read through the x32 ABI", SYS_read | 0x40000000, {0}, kDenied},
      {"openat through the x32 ABI", SYS_openat | 0x40000000, {0, 0, O_RDONLY}, kDenied},
      {"mount_setattr through the x32 ABI",
       SYS_mount_setattr | 0x40000000,
       {3, 0, kSetattrFlags, 0, 32},
       kDenied},
      {"exit_group through the x32 ABI", SYS_exit_group | 0x40000000, {1}, kDenied},
#endif
  };
  expectVerdicts(cases);
}

// An argument the kernel takes as int, unsigned int or umode_t is truncated
// to that type before the call reads it, so the filter compares its low word
// alone: the hook's flags with high bits besides are allowed (the call does
// what the hook's own flags ask), and a forbidden low word is refused
// whatever the high bits. An argument the kernel takes as unsigned long
// (unshare's flags, mmap's protection) is compared on all 64 bits.
TEST(SyscallFilter, HighWordsComparedWhereTheKernelReadsThem) {
  constexpr std::uint64_t kHigh = std::uint64_t{1} << 32;
  constexpr std::uint64_t kAllHigh = 0xffffffff00000000;
  const std::vector<Case> cases = {
      // The low word alone: int or unsigned int in the kernel's prototype.
      {"openat to read, high bits", SYS_openat, {0, 0, kAllHigh | O_RDONLY | O_CLOEXEC}, kAllow},
      {"openat for writing, high bits", SYS_openat, {0, 0, kHigh | O_WRONLY}, kDenied},
      {"openat creating, high bits", SYS_openat, {0, 0, kAllHigh | O_CREAT}, kDenied},
      {"setns into a mount namespace, high bits", SYS_setns, {3, kHigh | CLONE_NEWNS}, kAllow},
      {"setns into a network namespace, high bits", SYS_setns, {3, kHigh | CLONE_NEWNET}, kDenied},
      {"open_tree copy, high bits",
       SYS_open_tree,
       {static_cast<std::uint64_t>(AT_FDCWD), 0, kAllHigh | kTreeClone},
       kAllow},
      {"open_tree of an attached mount, high bits",
       SYS_open_tree,
       {static_cast<std::uint64_t>(AT_FDCWD), 0, kHigh | AT_RECURSIVE | OPEN_TREE_CLOEXEC},
       kDenied},
      {"mount_setattr of a handle's tree, high bits",
       SYS_mount_setattr,
       {3, 0, kHigh | kSetattrFlags, 0, 32},
       kAllow},
      {"mount_setattr by path, high bits",
       SYS_mount_setattr,
       {3, 0, kHigh | AT_RECURSIVE, 0, 32},
       kDenied},
      {"move_mount of handles, high bits",
       SYS_move_mount,
       {3, 0, 4, 0, kHigh | kMoveFlags},
       kAllow},
      {"move_mount by paths, high bits", SYS_move_mount, {3, 0, 4, 0, kHigh}, kDenied},
      {"mkdirat 0755, high bits", SYS_mkdirat, {3, 0, kHigh | 0755}, kAllow},
      {"mkdirat 0777, high bits", SYS_mkdirat, {3, 0, kHigh | 0777}, kDenied},
      {"fchownat of a handle, high bits",
       SYS_fchownat,
       {3, 0, 0, 0, kHigh | AT_EMPTY_PATH},
       kAllow},
      {"fchownat by path, high bits", SYS_fchownat, {3, 0, 0, 0, kHigh}, kDenied},
      {"socket of the local family, high bits", SYS_socket, {kHigh | AF_UNIX, kLogSocket}, kAllow},
      {"socket of the internet family, high bits",
       SYS_socket,
       {kHigh | AF_INET, SOCK_STREAM},
       kDenied},
      // All 64 bits: unsigned long in the kernel's prototype.
      {"unshare of the file-system attributes, high bits",
       SYS_unshare,
       {kHigh | CLONE_FS},
       kDenied},
      {"unshare of the file-system attributes, top bit",
       SYS_unshare,
       {(std::uint64_t{1} << 63) | CLONE_FS},
       kDenied},
      {"mmap of executable memory, high bits",
       SYS_mmap,
       {0, 4096, kAllHigh | PROT_READ | PROT_EXEC},
       kDenied},
  };
  expectVerdicts(cases);
}

}  // namespace
}  // namespace mervane
