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
//
// libseccomp compares every argument on its 64 bits: the high word, then the
// low. Where the kernel takes the argument as a 32-bit (or narrower) type,
// it truncates the register to that type before the call looks at it, so
// the high word can change nothing the call does; such a rule is marked
// lowWord, and its high-word test is cut from the program once libseccomp
// has built it (two instructions a held argument, on every start's load).
// A high-word test that tests nothing (a mask whose high word is 0) is cut
// too. Arguments the kernel takes as 64-bit stay compared in full. On x86-64
// the test for the x32 ABI's numbers is cut as well, where the program is
// shown to refuse them without it (cutX32Test).
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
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
  // Every held argument is one the kernel's prototype of the call declares
  // int, unsigned int or umode_t (the same generic prototype on x86-64 and
  // arm64): its high word is cut from the program (see the top).
  bool lowWord = false;
};

std::vector<Rule> allowList(const OpenFlags& f) {
  // The flags of the hook's calls (base/sys.cc), the same on every
  // architecture. Each held argument costs two instructions (the low word)
  // or four (both words), and each instruction adds to the filter's load at
  // every start (about 0.4 to 0.6 µs here, docs/performance.md), so an
  // argument is held only where that refuses something a subverted hook
  // could use (docs/security.md); openat2's size, the socket's type and
  // sendto's flags are not: no value of them reaches further than the
  // hook's own.
  const std::uint64_t treeClone = OPEN_TREE_CLONE | AT_RECURSIVE | f.cloexec;
  const std::uint64_t setattrFlags = AT_EMPTY_PATH | AT_RECURSIVE;
  const std::uint64_t moveFlags = MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH;
  return {
      // The calls judged by their arguments; true: by the low word (the
      // kernel's int, unsigned int or umode_t). unshare's flags and mmap's
      // protection are unsigned long, compared on 64 bits.
      //
      // Lookups and creations, confined beneath a directory handle; the
      // working directory of a relative bundle. Plain opens only read or
      // look up, with no flag beyond those of OpenFlags.
      {"openat", {SCMP_A2(SCMP_CMP_MASKED_EQ, ~f.all(), 0)}, true},
      {"setns", {SCMP_A1(SCMP_CMP_EQ, CLONE_NEWNS)}, true},
      {"unshare", {SCMP_A0(SCMP_CMP_EQ, CLONE_FS)}},
      // The detached copy, made read-only by its handle and moved by its
      // handle onto the mount point's. open_tree without OPEN_TREE_CLONE
      // would hand out an attached mount, without AT_RECURSIVE a copy of one
      // mount that shows what the mounts above it cover; move_mount's other
      // flags follow links, or slide a mount beneath another.
      {"open_tree", {SCMP_A2(SCMP_CMP_EQ, treeClone)}, true},
      {"mount_setattr", {SCMP_A2(SCMP_CMP_EQ, setattrFlags)}, true},
      {"move_mount", {SCMP_A4(SCMP_CMP_EQ, moveFlags)}, true},
      {"mkdirat", {SCMP_A2(SCMP_CMP_EQ, 0755)}, true},
      // The owner of a directory just made, by its handle (its path, behind
      // a pointer, is beyond the filter).
      {"fchownat", {SCMP_A4(SCMP_CMP_EQ, AT_EMPTY_PATH)}, true},
      // The line in the system log: local sockets only.
      {"socket", {SCMP_A0(SCMP_CMP_EQ, AF_UNIX)}, true},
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

// One instruction of the program as libseccomp exports it.
struct Insn {
  std::uint16_t code;
  std::uint8_t jt, jf;
  std::uint32_t k;
};
static_assert(sizeof(Insn) == sizeof(sock_filter));

// A call whose held argument is compared by its low word: the call's number
// on the target and the argument's index.
struct LowWordHold {
  const char* name;
  std::uint32_t nr;
  unsigned arg;
  int found = 0;
};

// Where seccomp_data keeps an argument's words. Both targets are
// little-endian: the low word first.
constexpr std::uint32_t lowWordAt(unsigned arg) { return offsetof(seccomp_data, args) + 8 * arg; }
constexpr std::uint32_t highWordAt(unsigned arg) { return lowWordAt(arg) + 4; }

constexpr std::uint16_t kLoad = BPF_LD | BPF_W | BPF_ABS;
constexpr std::uint16_t kJumpIfEqual = BPF_JMP | BPF_JEQ | BPF_K;
constexpr std::uint16_t kAnd = BPF_ALU | BPF_AND | BPF_K;

// Takes the instructions marked in cut out of prog and moves every jump to
// where it led; a jump to a cut instruction goes to the next one kept.
bool removeCut(std::vector<Insn>& prog, const std::vector<bool>& cut, std::string& why) {
  const size_t n = prog.size();
  // An instruction's new place; a cut one's is that of the next one kept.
  std::vector<size_t> place(n + 1);
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    place[i] = kept;
    if (!cut[i]) ++kept;
  }
  place[n] = kept;
  auto moved = [&](size_t from, size_t offset, std::uint32_t& out) {
    const size_t to = from + 1 + offset;
    if (to > n) return false;
    out = static_cast<std::uint32_t>(place[to] - place[from] - 1);
    return true;
  };
  std::vector<Insn> out;
  out.reserve(kept);
  for (size_t i = 0; i < n; ++i) {
    if (cut[i]) continue;
    Insn in = prog[i];
    if (BPF_CLASS(in.code) == BPF_JMP) {
      std::uint32_t jt = 0, jf = 0, k = 0;
      if (BPF_OP(in.code) == BPF_JA) {
        if (!moved(i, in.k, k)) {
          why = "a jump out of the program";
          return false;
        }
        in.k = k;
      } else {
        if (!moved(i, in.jt, jt) || !moved(i, in.jf, jf)) {
          why = "a jump out of the program";
          return false;
        }
        in.jt = static_cast<std::uint8_t>(jt);
        in.jf = static_cast<std::uint8_t>(jf);
      }
    }
    out.push_back(in);
  }
  prog = std::move(out);
  return true;
}

// Cuts the high-word tests described at the top from prog and moves every
// jump to where it led. libseccomp tests an argument as "load the high word;
// if it is not the value's, refuse; load the low word; ...", right after the
// test of the call's number whose true branch falls through; a cut test
// becomes the low word's load, which is where its true branch went. Fails,
// naming the call, where a hold marked lowWord is not found once in that
// form: then the program is not the one this pass was written for.
bool cutHighWords(std::vector<Insn>& prog, std::vector<LowWordHold>& holds, std::string& why) {
  const size_t n = prog.size();
  std::vector<bool> cut(n, false);
  for (size_t i = 0; i + 2 < n; ++i) {
    const Insn& load = prog[i];
    if (load.code != kLoad) continue;
    for (unsigned arg = 0; arg < 6; ++arg) {
      if (load.k != highWordAt(arg)) continue;
      // A mask whose high word is 0: "and 0, equal to 0" always holds.
      if (i + 3 < n && prog[i + 1].code == kAnd && prog[i + 1].k == 0 &&
          prog[i + 2].code == kJumpIfEqual && prog[i + 2].k == 0 && prog[i + 2].jt == 0 &&
          prog[i + 3].code == kLoad && prog[i + 3].k == lowWordAt(arg)) {
        cut[i] = cut[i + 1] = cut[i + 2] = true;
        break;
      }
      if (i == 0 || prog[i - 1].code != kJumpIfEqual || prog[i - 1].jt != 0) break;
      if (prog[i + 1].code != kJumpIfEqual || prog[i + 1].jt != 0) break;
      if (prog[i + 2].code != kLoad || prog[i + 2].k != lowWordAt(arg)) break;
      for (LowWordHold& h : holds) {
        if (h.nr == prog[i - 1].k && h.arg == arg) {
          ++h.found;
          cut[i] = cut[i + 1] = true;
        }
      }
      break;
    }
  }
  for (const LowWordHold& h : holds) {
    if (h.found != 1) {
      why = std::string("the high word of ") + h.name + "'s argument " + std::to_string(h.arg) +
            ": found " + std::to_string(h.found) + " times";
      return false;
    }
  }
  return removeCut(prog, cut, why);
}

// On x86-64 libseccomp tests the call number first for the x32 ABI's bit
// ("if at or above 0x40000000 and not -1, refuse"), then loads it again. In
// a program that allows only the calls it names and refuses the rest, that
// test decides nothing: every named call's number is below 0x40000000 and
// the tree of tests that follows compares the number with such constants
// alone, so a number at or above 0x40000000 takes one and the same path
// through it, which must end in the refusal. The test and the second load
// are cut once that path is followed in the program as cut and found to end
// there; else the program stays as it is and the generator fails.
bool cutX32Test(std::vector<Insn>& prog, std::uint32_t refuse, std::string& why) {
  constexpr std::uint32_t kX32Bit = 0x40000000;
  const auto nrAt = static_cast<std::uint32_t>(offsetof(seccomp_data, nr));
  constexpr std::uint16_t kJumpIfAtLeast = BPF_JMP | BPF_JGE | BPF_K;
  if (prog.size() < 7 || prog[2].code != kLoad || prog[2].k != nrAt ||
      prog[3].code != kJumpIfAtLeast || prog[3].k != kX32Bit || prog[3].jt != 0 ||
      prog[3].jf != 1 || prog[4].code != kJumpIfEqual || prog[4].k != 0xFFFFFFFF ||
      prog[4].jt != 0 || prog[5].code != kLoad || prog[5].k != nrAt) {
    why = "the x32 test: not in the form expected";
    return false;
  }
  std::vector<Insn> cut = prog;
  std::vector<bool> marks(prog.size(), false);
  marks[3] = marks[4] = marks[5] = true;
  if (!removeCut(cut, marks, why)) return false;
  for (size_t pc = 3;;) {
    if (pc >= cut.size()) {
      why = "the x32 test: a jump out of the program";
      return false;
    }
    const Insn& in = cut[pc];
    if (in.code == (BPF_RET | BPF_K)) {
      if (in.k == refuse) break;
      why = "the x32 test: a number at or above 0x40000000 is not refused without it";
      return false;
    }
    const std::uint16_t op = BPF_OP(in.code);
    if (BPF_CLASS(in.code) != BPF_JMP || BPF_SRC(in.code) != BPF_K ||
        (op != BPF_JEQ && op != BPF_JGT && op != BPF_JGE) || in.k >= kX32Bit) {
      why = "the x32 test: the call number's tree holds another test";
      return false;
    }
    // At or above 0x40000000: equal to none of the constants, above all.
    pc += 1 + (op == BPF_JEQ ? in.jf : in.jt);
  }
  prog = std::move(cut);
  return true;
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
  std::vector<LowWordHold> lowWordHolds;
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
    if (r.lowWord) {
      const auto targetNr =
          static_cast<std::uint32_t>(seccomp_syscall_resolve_name_arch(arch, r.name));
      for (const scmp_arg_cmp& a : r.args) lowWordHolds.push_back({r.name, targetNr, a.arg});
    }
  }
  // The program as libseccomp would load it, read back from a file of its own.
  std::FILE* raw = std::tmpfile();
  if (raw == nullptr) return fail("tmpfile", errno);
  if (int rc = seccomp_export_bpf(ctx, fileno(raw)); rc != 0) return fail("export", -rc);
  seccomp_release(ctx);
  std::rewind(raw);
  std::string out = "// Made by gen_syscall_filter for " + archName + "; do not edit.\n";
  if (!absent.empty()) out += "// Calls " + archName + " does not have: " + absent + ".\n";
  std::vector<Insn> prog;
  Insn insn;
  while (std::fread(&insn, sizeof insn, 1, raw) == 1) prog.push_back(insn);
  if (prog.empty()) return fail("export", EINVAL);
  std::string why;
  if (!cutHighWords(prog, lowWordHolds, why)) return fail("cut " + why, EINVAL);
  if (arch == SCMP_ARCH_X86_64 && !cutX32Test(prog, SCMP_ACT_ERRNO(EPERM), why)) {
    return fail("cut " + why, EINVAL);
  }
  for (const Insn& in : prog) {
    char line[64];
    std::snprintf(line, sizeof line, "{0x%04x, %u, %u, 0x%08x},\n", in.code, in.jt, in.jf, in.k);
    out += line;
  }
  std::FILE* f = std::fopen(argv[2], "w");
  if (f == nullptr) return fail(argv[2], errno);
  if (std::fwrite(out.data(), 1, out.size(), f) != out.size() || std::fclose(f) != 0) {
    return fail(argv[2], errno);
  }
  return 0;
}
