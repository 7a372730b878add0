// floor: the kernel's share of one hook run, as a yardstick for mervane.
//
// Usage: floor PID ROOTFS
//
// It makes the same binds as the hook, into the mount namespace of PID
// beneath ROOTFS, with nothing but the fixed system call sequence per bind:
//
//   newfstatat(src)                          status of the source
//   open /proc/self/ns/mnt, /proc/PID/ns/mnt  the two namespace handles
//   open_tree(CLONE|RECURSIVE|CLOEXEC)       the detached copy
//   fstat(copy)                              the mount point's type
//   mount_setattr(RDONLY, recursive)         made read-only
//   unshare(CLONE_FS)
//   setns(container)                         in
//   open ROOTFS (O_PATH|O_DIRECTORY)         the confinement root
//   openat2(RESOLVE_IN_ROOT, O_CREAT)        a file mount point, closed, or
//     openat2 of the parent + mkdirat        a directory mount point
//   openat2(RESOLVE_IN_ROOT, O_PATH|O_NOFOLLOW) + move_mount   the attach
//   setns(own)                               back
//   close x5
//
// Input work, the calls the hook's plan makes, so that both programs start
// from the same facts: it lists /run/nvidia-bundle/lib itself (getdents64),
// sorts the names as the hook does, and before the first bind resolves every
// entry as the plan does: the directory's components once by lstat, then per
// entry one lstat, and for a link its text and one readlink per link it
// leads to (the last, EINVAL: no link); then /run/nvidia-bundle/nvidia-smi
// (lstat of its directories, one readlink). It does NOT read a container
// state or config.json (PID and ROOTFS come from the command line), resolves
// only the links the benchmark's bundles hold (texts naming a sibling or an
// absolute path, no "." or ".." in them), and does NOT create missing parent
// directories: the benchmark's root filesystems hold usr/lib and
// usr/local/bin already.
// Every failure ends it at once with exit status 1; on success it writes one
// line, as the hook does, and exits 0.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#define BUNDLE "/run/nvidia-bundle"
#define LIBDIR BUNDLE "/lib"

static void die(const char* what, const char* path) {
  char line[4096];
  int n =
      snprintf(line, sizeof line, "floor: %s %s: %s\n", what, path ? path : "", strerror(errno));
  (void)!write(2, line, n > 0 ? (size_t)n : 0);
  exit(1);
}

static int openat2_(int dir, const char* path, int flags, mode_t mode) {
  struct open_how how = {.flags = (unsigned)(flags | O_CLOEXEC),
                         .mode = mode,
                         .resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS};
  return (int)syscall(SYS_openat2, dir, path, &how, sizeof how);
}

struct names {
  char** v;
  size_t n, cap;
};

static void add(struct names* s, const char* name) {
  if (s->n == s->cap) {
    s->cap = s->cap ? 2 * s->cap : 64;
    s->v = realloc(s->v, s->cap * sizeof *s->v);
    if (!s->v) die("realloc", NULL);
  }
  s->v[s->n++] = strdup(name);
}

static int byName(const void* a, const void* b) {
  return strcmp(*(char* const*)a, *(char* const*)b);
}

static struct names listLib(void) {
  struct names s = {0};
  int fd = open(LIBDIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) die("open", LIBDIR);
  static char buf[64 * 1024] __attribute__((aligned(8)));
  for (;;) {
    long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n < 0) die("readdirent", LIBDIR);
    if (n == 0) break;
    for (long pos = 0; pos < n;) {
      unsigned short reclen;
      memcpy(&reclen, buf + pos + 16, sizeof reclen);
      const char* name = buf + pos + 19;
      if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0) add(&s, name);
      pos += reclen;
    }
  }
  close(fd);
  qsort(s.v, s.n, sizeof *s.v, byName);
  return s;
}

// A directory on the way, examined by lstat as the plan examines it.
static void examineDir(const char* path) {
  struct stat st;
  if (fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) < 0) die("lstat", path);
}

// Follows links from path, which is one: readlink of each, until one is no
// link (EINVAL). Returns the path reached.
static char* followLinks(char* path) {
  char text[4096], next[2 * 4096 + 2];
  for (int links = 0;; ++links) {
    if (links > 40) {
      errno = ELOOP;
      die("resolve", path);
    }
    ssize_t n = readlinkat(AT_FDCWD, path, text, sizeof text - 1);
    if (n < 0) {
      if (errno == EINVAL) return path;
      die("readlink", path);
    }
    text[n] = 0;
    if (text[0] == '/') {
      snprintf(next, sizeof next, "%s", text);
    } else {
      const char* slash = strrchr(path, '/');
      snprintf(next, sizeof next, "%.*s/%s", (int)(slash - path), path, text);
    }
    free(path);
    path = strdup(next);
    if (!path) die("strdup", NULL);
  }
}

// A library entry, resolved: one lstat, and for a link the links it leads to.
static char* resolveEntry(const char* name) {
  char path[4096];
  struct stat st;
  snprintf(path, sizeof path, "%s/%s", LIBDIR, name);
  if (fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) < 0) die("lstat", path);
  char* p = strdup(path);
  if (!p) die("strdup", NULL);
  return S_ISLNK(st.st_mode) ? followLinks(p) : p;
}

// The last component of a path whose directories were examined: readlink
// tells a link from anything else in one call.
static char* resolveLast(const char* path) {
  char* p = strdup(path);
  if (!p) die("strdup", NULL);
  return followLinks(p);
}

// One bind: src on the host, rel (dst without its leading "/") beneath rootfs.
static void bindOne(const char* ctrNS, const char* src, const char* rootfs, const char* rel) {
  struct stat st;
  if (fstatat(AT_FDCWD, src, &st, 0) < 0) die("stat", src);

  int self = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
  if (self < 0) die("open", "/proc/self/ns/mnt");
  int ctr = open(ctrNS, O_RDONLY | O_CLOEXEC);
  if (ctr < 0) die("open", ctrNS);

  int tree = open_tree(AT_FDCWD, src, OPEN_TREE_CLONE | AT_RECURSIVE | OPEN_TREE_CLOEXEC);
  if (tree < 0) die("open_tree", src);
  // The mount point's type is the copy's, asked of its handle, as the hook
  // asks it.
  if (fstat(tree, &st) < 0) die("fstat", src);
  struct mount_attr ro = {.attr_set = MOUNT_ATTR_RDONLY};
  if (mount_setattr(tree, "", AT_EMPTY_PATH | AT_RECURSIVE, &ro, sizeof ro) < 0) {
    die("mount_setattr", src);
  }

  if (unshare(CLONE_FS) < 0) die("unshare", NULL);
  if (setns(ctr, CLONE_NEWNS) < 0) die("setns", ctrNS);

  int root = open(rootfs, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) die("open", rootfs);
  if (S_ISDIR(st.st_mode)) {
    const char* slash = strrchr(rel, '/');
    char parent[4096];
    snprintf(parent, sizeof parent, "%.*s", (int)(slash - rel), rel);
    int p = openat2_(root, parent, O_PATH | O_DIRECTORY, 0);
    if (p < 0) die("open parent", rel);
    if (mkdirat(p, slash + 1, 0755) < 0 && errno != EEXIST) die("mkdir", rel);
    close(p);
  } else {
    int f = openat2_(root, rel, O_WRONLY | O_CREAT, 0644);
    if (f < 0) die("create", rel);
    close(f);
  }
  int at = openat2_(root, rel, O_PATH | O_NOFOLLOW, 0);
  if (at < 0) die("open target", rel);
  if (move_mount(tree, "", at, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) < 0) {
    die("move_mount", rel);
  }
  close(at);
  close(root);

  if (setns(self, CLONE_NEWNS) < 0) die("setns back", NULL);
  close(ctr);
  close(self);
  close(tree);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    errno = EINVAL;
    die("usage: floor PID ROOTFS", NULL);
  }
  char ctrNS[64];
  snprintf(ctrNS, sizeof ctrNS, "/proc/%s/ns/mnt", argv[1]);
  const char* rootfs = argv[2];

  struct names libs = listLib();
  char rel[4096];
  char** srcs = calloc(libs.n ? libs.n : 1, sizeof *srcs);
  if (!srcs) die("calloc", NULL);
  examineDir("/run");
  examineDir(BUNDLE);
  examineDir(LIBDIR);
  for (size_t i = 0; i < libs.n; ++i) srcs[i] = resolveEntry(libs.v[i]);
  examineDir("/run");
  examineDir(BUNDLE);
  char* tool = resolveLast(BUNDLE "/nvidia-smi");
  for (size_t i = 0; i < libs.n; ++i) {
    snprintf(rel, sizeof rel, "usr/lib/%s", libs.v[i]);
    bindOne(ctrNS, srcs[i], rootfs, rel);
  }
  bindOne(ctrNS, tool, rootfs, "usr/local/bin/nvidia-smi");

  char line[128];
  int n = snprintf(line, sizeof line, "floor: injected %zu files\n", libs.n + 1);
  (void)!write(2, line, (size_t)n);
  return 0;
}
