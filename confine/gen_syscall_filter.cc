// gen_syscall_filter ARCH OUTPUT: writes the hook's system call filter,
// compiled by libseccomp for the architecture ARCH (libseccomp's name:
// x86_64, aarch64), as the initializer of a sock_filter array (one
// "{code, jt, jf, k}," per line), for confine.cc to include. A build tool:
// it runs where the hook is built, never with it, so in a cross build it
// runs on the build machine and ARCH is the target's, not its own.
//
// The allow-list is every call the hook makes once confineSelf has run, as
// traced under every process and end-to-end test: its own (base/sys.h, the
// system log) and those of the C and C++ libraries beneath them (memory,
// signals, the exit). Every other call, and
// every call of another architecture's ABI, fails with EPERM. Where a call
// could do more than the hook needs, an argument that the filter can see (a
// number, never what a pointer points at) is held to what the hook passes
// where that refuses something: openat only to read or look up, mkdirat
// only with mode 0755, fchownat only with AT_EMPTY_PATH, open_tree only to
// make a detached recursive copy, mount_setattr only recursively on a
// handle, move_mount only from a handle onto a handle, setns only into a
// mount namespace, unshare only of the file-system attributes, sockets only
// of the local (AF_UNIX) family, and no memory made executable.
// docs/security.md says what each allowed call can still do.
#include <fcntl.h>
#include <linux/sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The open flags the hook's plain opens pass (traced: config.json and the
// namespace handles O_RDONLY, the bundle's listing O_DIRECTORY, the root
// filesystem O_PATH|O_DIRECTORY, each with O_CLOEXEC), and O_LARGEFILE,
// which the C library adds on some targets. O_RDONLY is 0: no bit for
// writing, creating, truncating or appending is among them. Their values
// are the target's, from its kernel headers (asm/fcntl.h): they differ
// between architectures (arm64's O_DIRECTORY is x86-64's O_DIRECT), and
// this program runs on the build machine.
// OPEN_TREE_CLOEXEC is O_CLOEXEC.
struct OpenFlags {
  const char* arch;
  std::uint64_t directory, largefile, cloexec, path;
  std::uint64_t all() const { return directory | largefile | cloexec | path; }
};
constexpr OpenFlags kOpenFlags[] = {
    {"x86_64", 0200000, 0100000, 02000000, 010000000},
    {"aarch64", 040000, 0400000, 02000000, 010000000},
};

const OpenFlags* openFlagsOf(const std::string& arch) {
  for (const OpenFlags& f : kOpenFlags) {
    if (arch == f.arch) return &f;
  }
  return nullptr;
}

// For the build machine's own architecture the table must agree with the
// C library's headers (O_LARGEFILE aside: glibc defines it as 0 on 64-bit
// targets, while the kernel's value is the one that may reach the filter).
bool agreesWithHeaders(const OpenFlags& f) {
  return f.directory == O_DIRECTORY && f.cloexec == O_CLOEXEC && f.path == O_PATH &&
         OPEN_TREE_CLOEXEC == O_CLOEXEC && O_RDONLY == 0;
}

struct Rule {
  const char* name;
  std::vector<scmp_arg_cmp> args;  // all must hold; none: any arguments
};

std::vector<Rule> allowList(const OpenFlags& f) {
  // The flags of the hook's calls (base/sys.cc), the same on every
  // architecture. Each held argument costs its four instructions (both
  // words compared), and each instruction adds to the filter's load at
  // every start (about 0.4 to 0.6 µs here, docs/performance.md), so an
  // argument is held only where that refuses something a subverted hook
  // could use (docs/security.md); openat2's size, the socket's type and
  // sendto's flags are not: no value of them reaches further than the
  // hook's own.
  const std::uint64_t treeClone = OPEN_TREE_CLONE | AT_RECURSIVE | f.cloexec;
  const std::uint64_t setattrFlags = AT_EMPTY_PATH | AT_RECURSIVE;
  const std::uint64_t moveFlags = MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH;
  return {
      // The calls judged by their arguments. Lookups and creations, confined
      // beneath a directory handle; the working directory of a relative
      // bundle. Plain opens only read or look up, with no flag beyond those
      // of OpenFlags.
      {"openat", {SCMP_A2(SCMP_CMP_MASKED_EQ, ~f.all(), 0)}},
      {"setns", {SCMP_A1(SCMP_CMP_EQ, CLONE_NEWNS)}},
      {"unshare", {SCMP_A0(SCMP_CMP_EQ, CLONE_FS)}},
      // The detached copy, made read-only by its handle and moved by its
      // handle onto the mount point's. open_tree without OPEN_TREE_CLONE
      // would hand out an attached mount, without AT_RECURSIVE a copy of one
      // mount that shows what the mounts above it cover; move_mount's other
      // flags follow links, or slide a mount beneath another.
      {"open_tree", {SCMP_A2(SCMP_CMP_EQ, treeClone)}},
      {"mount_setattr", {SCMP_A2(SCMP_CMP_EQ, setattrFlags)}},
      {"move_mount", {SCMP_A4(SCMP_CMP_EQ, moveFlags)}},
      {"mkdirat", {SCMP_A2(SCMP_CMP_EQ, 0755)}},
      // The owner of a directory just made, by its handle (its path, behind
      // a pointer, is beyond the filter).
      {"fchownat", {SCMP_A4(SCMP_CMP_EQ, AT_EMPTY_PATH)}},
      // The line in the system log: local sockets only.
      {"socket", {SCMP_A0(SCMP_CMP_EQ, AF_UNIX)}},
      // Memory: the heap, and mappings for large blocks (a config.json of a
      // few MiB), never executable.
      {"mmap", {SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)}},
      // The calls allowed whatever their arguments: the kernel passes them
      // without running the program (its per-filter action cache), so their
      // place in it does not count. openat2's flags, mode and resolution lie
      // in a structure in memory, which the filter cannot read.
      {"read", {}},
      {"write", {}},
      {"close", {}},
      {"openat2", {}},
      {"newfstatat", {}},
      {"fstatfs", {}},  // whether an existing mount point is on a read-only mount
      {"fstat", {}},    // glibc 2.39 and later: fstat(2) itself, not newfstatat
      {"getdents64", {}},
      {"readlinkat", {}},
      {"getcwd", {}},
      // The system log's datagram, and its time stamp (the kernel's own
      // clock call where the process has no vDSO).
      {"sendto", {}},
      {"getpid", {}},
      {"clock_gettime", {}},
      {"time", {}},
      {"brk", {}},
      {"munmap", {}},
      // SIGPIPE back to its default, and the end.
      {"rt_sigaction", {}},
      {"rt_sigprocmask", {}},
      {"exit_group", {}},
  };
}

int usage() {
  std::fprintf(stderr, "usage: gen_syscall_filter ARCH OUTPUT\n");
  return 2;
}

int fail(const std::string& what, int err) {
  std::fprintf(stderr, "gen_syscall_filter: %s: %s\n", what.c_str(), std::strerror(err));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return usage();
  const std::string archName = argv[1];
  const std::uint32_t arch = seccomp_arch_resolve_name(archName.c_str());
  if (arch == 0) return fail("architecture " + archName, EINVAL);
  const OpenFlags* openFlags = openFlagsOf(archName);
  if (openFlags == nullptr) return fail("open flags of " + archName, EINVAL);
  if (arch == seccomp_arch_native() && !agreesWithHeaders(*openFlags)) {
    return fail("open flags of " + archName + " against <fcntl.h>", EINVAL);
  }
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ERRNO(EPERM));
  if (ctx == nullptr) return fail("seccomp_init", ENOMEM);
  // The filter of the target alone: a call of any other architecture's ABI
  // (the build machine's too) meets the bad-architecture action.
  if (arch != seccomp_arch_native()) {
    if (int rc = seccomp_arch_add(ctx, arch); rc != 0) return fail("add " + archName, -rc);
    if (int rc = seccomp_arch_remove(ctx, SCMP_ARCH_NATIVE); rc != 0) {
      return fail("remove the build machine's architecture", -rc);
    }
  }
  if (int rc = seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(EPERM)); rc != 0) {
    return fail("bad-architecture action", -rc);
  }
  // A binary search over the call numbers rather than a list walked from
  // the top. The kernel runs the program for every call number when it
  // loads it (to find the calls it may pass without running it), so a list
  // costs there what it would cost a refused call: with the hot calls first,
  // a list of 79 instructions took 145 µs to load, this tree of 87 took 69.
  if (int rc = seccomp_attr_set(ctx, SCMP_FLTATR_CTL_OPTIMIZE, 2); rc != 0) {
    return fail("binary tree", -rc);
  }
  std::string absent;
  for (const Rule& r : allowList(*openFlags)) {
    // A call the target does not have (time, say, on aarch64) needs no rule;
    // libseccomp gives it a negative number there.
    if (seccomp_syscall_resolve_name_arch(arch, r.name) < 0) {
      absent += absent.empty() ? r.name : std::string(", ") + r.name;
      continue;
    }
    // libseccomp takes the number of the build machine's architecture and
    // translates it, by name, for each architecture of the filter.
    int nr = seccomp_syscall_resolve_name(r.name);
    if (nr < 0) return fail(std::string(r.name) + " on the build machine", ENOSYS);
    int rc = seccomp_rule_add_array(ctx, SCMP_ACT_ALLOW, nr, static_cast<unsigned>(r.args.size()),
                                    r.args.data());
    if (rc != 0) return fail(std::string("rule for ") + r.name, -rc);
  }
  // The program as libseccomp would load it, read back from a file of its own.
  std::FILE* raw = std::tmpfile();
  if (raw == nullptr) return fail("tmpfile", errno);
  if (int rc = seccomp_export_bpf(ctx, fileno(raw)); rc != 0) return fail("export", -rc);
  seccomp_release(ctx);
  std::rewind(raw);
  std::string out = "// Made by gen_syscall_filter for " + archName + "; do not edit.\n";
  if (!absent.empty()) out += "// Calls " + archName + " does not have: " + absent + ".\n";
  struct {
    unsigned short code;
    unsigned char jt, jf;
    unsigned int k;
  } insn;
  static_assert(sizeof insn == 8);
  size_t count = 0;
  while (std::fread(&insn, sizeof insn, 1, raw) == 1) {
    char line[64];
    std::snprintf(line, sizeof line, "{0x%04x, %u, %u, 0x%08x},\n", insn.code, insn.jt, insn.jf,
                  insn.k);
    out += line;
    ++count;
  }
  if (count == 0) return fail("export", EINVAL);
  std::FILE* f = std::fopen(argv[2], "w");
  if (f == nullptr) return fail(argv[2], errno);
  if (std::fwrite(out.data(), 1, out.size(), f) != out.size() || std::fclose(f) != 0) {
    return fail(argv[2], errno);
  }
  return 0;
}
