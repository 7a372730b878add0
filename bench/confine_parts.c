// confine_parts: what each part of the hook's confinement costs.
//
// Usage: confine_parts [RUNS]   (as root: it drops capabilities)
//
// Each run is a fresh child process that makes the confinement's calls in
// the hook's order (confine/confine.cc), each timed on its own, with the
// hook's own filter program (the syscall_filter.inc of the build, included
// at compile time). The bounding-set and ambient drops are calls the hook
// no longer makes (docs/security.md says why); they stay here so that their
// cost can be compared:
//
//   no_new_privs     prctl(PR_SET_NO_NEW_PRIVS)
//   capget           the sets the process holds
//   bounding set     prctl(PR_CAPBSET_DROP) for every capability not kept,
//                    up to the kernel's last one (one call each)
//   ambient clear    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL)
//   capset           every set cut down to the kept capabilities
//   filter load      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER)
//
// and, before the confinement and after it, the time of one call the filter
// passes without looking at its arguments (fstat, newfstatat on x86-64) and
// of one it must judge by them (openat of "/" as O_PATH|O_DIRECTORY, with its
// close), each the mean of CALLS calls. The difference is the filter's cost
// on every such call. It prints the median over RUNS runs (default 101) of
// each figure, in microseconds.
#define _GNU_SOURCE
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static const struct sock_filter kFilter[] = {
#include "syscall_filter.inc"
};

enum {
  kNnp,
  kCapget,
  kBounding,
  kAmbient,
  kCapset,
  kLoad,
  kFstatBefore,
  kFstatAfter,
  kOpenBefore,
  kOpenAfter,
  kParts
};
static const char* const kNames[kParts] = {
    "no_new_privs",          "capget",          "bounding set",
    "ambient clear",         "capset",          "filter load",
    "fstat, unconfined",     "fstat, confined", "openat+close, unconfined",
    "openat+close, confined"};

#define CALLS 200
#define MAX_RUNS 1001

static const int kKept[] = {CAP_SYS_ADMIN, CAP_SYS_CHROOT, CAP_SYS_PTRACE, CAP_DAC_OVERRIDE,
                            CAP_CHOWN};

static double now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

static double per_fstat(void) {
  struct stat st;
  double t = now_us();
  for (int i = 0; i < CALLS; ++i) fstat(0, &st);
  return (now_us() - t) / CALLS;
}

static double per_open(void) {
  double t = now_us();
  for (int i = 0; i < CALLS; ++i) {
    int fd = openat(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) _exit(3);
    close(fd);
  }
  return (now_us() - t) / CALLS;
}

// One run, in a child; the figures go to fd out.
static void run(int out) {
  double f[kParts];
  double t;
  f[kFstatBefore] = per_fstat();
  f[kOpenBefore] = per_open();

  t = now_us();
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(1);
  f[kNnp] = now_us() - t;

  struct __user_cap_header_struct hdr = {_LINUX_CAPABILITY_VERSION_3, 0};
  struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3];
  t = now_us();
  if (syscall(SYS_capget, &hdr, data) != 0) _exit(1);
  f[kCapget] = now_us() - t;

  unsigned long long keep = 0;
  for (size_t i = 0; i < sizeof kKept / sizeof kKept[0]; ++i) keep |= 1ULL << kKept[i];
  t = now_us();
  for (int cap = 0;; ++cap) {
    if (keep & (1ULL << cap)) continue;
    if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) break;  // EINVAL: past the last one
  }
  f[kBounding] = now_us() - t;

  t = now_us();
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) _exit(1);
  f[kAmbient] = now_us() - t;

  for (int i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i) {
    unsigned mask = (unsigned)(keep >> (32 * i));
    data[i].permitted &= mask;
    data[i].effective = data[i].permitted;
    data[i].inheritable &= mask;
  }
  t = now_us();
  if (syscall(SYS_capset, &hdr, data) != 0) _exit(1);
  f[kCapset] = now_us() - t;

  struct sock_fprog prog = {(unsigned short)(sizeof kFilter / sizeof kFilter[0]),
                            (struct sock_filter*)kFilter};
  t = now_us();
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) != 0) _exit(1);
  f[kLoad] = now_us() - t;

  f[kFstatAfter] = per_fstat();
  f[kOpenAfter] = per_open();
  if (write(out, f, sizeof f) != (ssize_t)sizeof f) _exit(2);
  _exit(0);
}

static int cmp(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

int main(int argc, char** argv) {
  int runs = argc > 1 ? atoi(argv[1]) : 101;
  if (runs < 1 || runs > MAX_RUNS) {
    fputs("usage: confine_parts [RUNS (1 to 1001)]\n", stderr);
    return 2;
  }
  static double all[kParts][MAX_RUNS];
  for (int r = 0; r < runs; ++r) {
    int p[2];
    if (pipe(p) != 0) return 1;
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
      close(p[0]);
      run(p[1]);
    }
    close(p[1]);
    double f[kParts];
    ssize_t n = read(p[0], f, sizeof f);
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (n != (ssize_t)sizeof f || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fprintf(stderr, "confine_parts: run %d failed (status %d; root needed)\n", r, status);
      return 1;
    }
    for (int i = 0; i < kParts; ++i) all[i][r] = f[i];
  }
  printf("median of %d runs, microseconds; filter: %zu instructions\n", runs,
         sizeof kFilter / sizeof kFilter[0]);
  for (int i = 0; i < kParts; ++i) {
    qsort(all[i], (size_t)runs, sizeof all[i][0], cmp);
    printf("%-26s %8.2f\n", kNames[i], all[i][runs / 2]);
  }
  return 0;
}
