#include "base/sys.h"

#include <linux/openat2.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "base/readbuffer.h"

namespace mervane::sys {
namespace {

// The one test for a NUL byte in a path handed to the kernel.
bool holdsNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// What the confined lookups resolve with: see openInRoot.
constexpr std::uint64_t kInRoot = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;

Result<struct stat> statPath(std::string_view op, const std::string& path, int flags) {
  if (holdsNul(path)) return Error::path(op, path, EINVAL);
  struct stat st;
  if (retryEintr([&] { return ::fstatat(AT_FDCWD, path.c_str(), &st, flags); }) != 0) {
    return Error::path(op, path, errno);
  }
  return st;
}

}  // namespace

Result<Fd> open(const std::string& path, int flags) {
  if (holdsNul(path)) return Error::path("open", path, EINVAL);
  // No mode is passed, so flags must not ask for a file to be created.
  int fd = retryEintr([&] { return ::openat(AT_FDCWD, path.c_str(), flags | O_CLOEXEC); });
  if (fd < 0) return Error::path("open", path, errno);
  return Fd(fd);
}

Result<struct stat> lstat(const std::string& path) {
  return statPath("lstat", path, AT_SYMLINK_NOFOLLOW);
}

Result<struct stat> stat(const std::string& path) { return statPath("stat", path, 0); }

namespace {

// readlinkat(2) of path into a buffer on the stack first: most link texts
// fit, and then the result is the one allocation. -1 and errno on failure.
// A longer text grows a heap buffer until it fits.
ssize_t readLinkText(const std::string& path, std::string& out) {
  char small[256];
  ssize_t n = retryEintr([&] { return ::readlinkat(AT_FDCWD, path.c_str(), small, sizeof small); });
  if (n < 0) return n;
  if (static_cast<size_t>(n) < sizeof small) {
    out.assign(small, static_cast<size_t>(n));
    return n;
  }
  std::string buf(2 * sizeof small, '\0');
  for (;;) {
    n = retryEintr([&] { return ::readlinkat(AT_FDCWD, path.c_str(), buf.data(), buf.size()); });
    if (n < 0) return n;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      out = std::move(buf);
      return n;
    }
    buf.resize(buf.size() * 2);  // possibly truncated: grow and read again
  }
}

}  // namespace

Result<std::string> readlink(const std::string& path) {
  if (holdsNul(path)) return Error::path("readlink", path, EINVAL);
  std::string text;
  if (readLinkText(path, text) < 0) return Error::path("readlink", path, errno);
  return text;
}

Result<std::optional<std::string>> readlinkIfLink(const std::string& path) {
  if (holdsNul(path)) return Error::path("readlink", path, EINVAL);
  std::string text;
  if (readLinkText(path, text) >= 0) return std::optional(std::move(text));
  // No message is made for the answer the caller expects.
  if (errno == EINVAL) return std::nullopt;
  return Error::path("readlink", path, errno);
}

Result<std::string> getcwd() {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      // Drops the unused tail of the buffer, so that the string's size matches the path.
      buf.resize(std::strlen(buf.c_str()));
      // The kernel marks a directory it cannot reach from the root with
      // "(unreachable)" in front; such a text is no path.
      if (buf.empty() || buf.front() != '/') return Error::wrap("getcwd", Error::sys(ENOENT));
      return buf;
    }
    // ERANGE means the buffer is too small, the one failure that a larger buffer can cure.
    if (errno != ERANGE) return Error::wrap("getcwd", Error::sys(errno));
    buf.resize(buf.size() * 2);
  }
}

Result<void> mkdir(const std::string& path, mode_t mode) {
  if (holdsNul(path)) return Error::path("mkdir", path, EINVAL);
  // The process umask still clears bits from mode.
  if (retryEintr([&] { return ::mkdirat(AT_FDCWD, path.c_str(), mode); }) != 0) {
    return Error::path("mkdir", path, errno);
  }
  return {};
}

Result<Fd> openAt(int dirfd, const char* path, int flags, mode_t mode) {
  int fd = retryEintr([&] { return ::openat(dirfd, path, flags | O_CLOEXEC, mode); });
  if (fd < 0) return Error::sys(errno);
  return Fd(fd);
}

Result<Fd> openInRoot(int root, const char* rel, int flags, mode_t mode) {
  // Zeroed first, since openat2 rejects values it does not expect. For the same reason mode must
  // stay 0 unless flags create a file; otherwise the call fails with EINVAL.
  struct open_how how = {};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = mode;
  how.resolve = kInRoot;
  for (int attempt = 0;; ++attempt) {
    long fd = retryEintr([&] { return ::syscall(SYS_openat2, root, rel, &how, sizeof how); });
    if (fd >= 0) return Fd(static_cast<int>(fd));
    // EAGAIN from a scoped walk only says "a rename raced a '..' step, look
    // again": bounded, so that a rename storm cannot hold the hook forever.
    if (!(errno == EAGAIN && attempt < kScopedRetries)) return Error::sys(errno);
  }
}

Result<void> mkdirAt(int dirfd, const char* path, mode_t mode) {
  if (retryEintr([&] { return ::mkdirat(dirfd, path, mode); }) != 0) return Error::sys(errno);
  return {};
}

Result<std::string> readlinkFd(int fd) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = retryEintr([&] { return ::readlinkat(fd, "", buf.data(), buf.size()); });
    if (n < 0) return Error::sys(errno);
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);  // possibly truncated: grow and read again
  }
}

Result<void> chownFd(int fd, uid_t uid, gid_t gid) {
  // The empty path with AT_EMPTY_PATH is needed for O_PATH handles, which plain fchown refuses
  // with EBADF.
  if (retryEintr([&] { return ::fchownat(fd, "", uid, gid, AT_EMPTY_PATH); }) != 0) {
    return Error::sys(errno);
  }
  return {};
}

Result<struct stat> statAt(int dirfd, const char* path, int flags) {
  struct stat st;
  if (retryEintr([&] { return ::fstatat(dirfd, path, &st, flags); }) != 0) {
    return Error::sys(errno);
  }
  return st;
}

Result<struct stat> fstatFd(int fd) {
  struct stat st;
  if (retryEintr([&] { return ::fstat(fd, &st); }) != 0) return Error::sys(errno);
  return st;
}

Result<bool> onReadOnlyMount(int fd) {
  struct statfs fs;
  if (retryEintr([&] { return ::fstatfs(fd, &fs); }) != 0) return Error::sys(errno);
  return (fs.f_flags & ST_RDONLY) != 0;
}

Result<size_t> read(int fd, std::string_view name, void* buf, size_t len) {
  ssize_t n = retryEintr([&] { return ::read(fd, buf, len); });
  if (n < 0) return Error::path("read", name, errno);
  // A count below len is a success too, so a caller that wants everything must read on until 0.
  return static_cast<size_t>(n);
}

Result<std::string> readToEnd(int fd, std::string_view name) {
  std::string content;
  // Not on the stack: a buffer of this size there would have every page
  // touched by the stack probes, at every start, while the kernel writes only
  // the pages that a read fills (base/readbuffer.h).
  ReadBuffer buf;
  for (;;) {
    auto n = read(fd, name, buf.data(), buf.size());
    if (!n) return std::move(n.error());
    if (*n == 0) return content;
    content.append(buf.data(), *n);
  }
}

Result<Fd> socket(int domain, int type, int protocol) {
  int fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return Error::sys(errno);
  return Fd(fd);
}

Result<size_t> sendToUnix(int fd, const char* path, std::string_view data, int flags) {
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  const size_t len = std::strlen(path);
  // The test is >= because the terminating NUL needs a byte as well; that byte comes from the
  // zeroed addr. The address length passed below counts it: for a path of 6 bytes it is the offset
  // of sun_path plus 7.
  if (len >= sizeof addr.sun_path) return Error::sys(ENAMETOOLONG);
  std::memcpy(addr.sun_path, path, len);
  ssize_t n = retryEintr([&] {
    return ::sendto(fd, data.data(), data.size(), flags, reinterpret_cast<struct sockaddr*>(&addr),
                    static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + len + 1));
  });
  if (n < 0) return Error::sys(errno);
  return static_cast<size_t>(n);
}

Result<size_t> getdents(int dirfd, std::string_view name, void* buf, size_t len) {
  // The kernel writes whole records of varying length, and fails with EINVAL when buf cannot hold
  // even the next one.
  long n = retryEintr([&] { return ::syscall(SYS_getdents64, dirfd, buf, len); });
  if (n < 0) return Error::path("readdirent", name, errno);
  return static_cast<size_t>(n);
}

Result<void> unshareFs() {
  // Needed before setnsMount() in a process with several threads: the kernel refuses to move a
  // thread into a mount namespace while it shares its root and cwd with another.
  if (::unshare(CLONE_FS) != 0) return Error::sys(errno);
  return {};
}

Result<void> setnsMount(int nsfd) {
  // On success the thread's root and cwd also change to the root of the new namespace, so relative
  // paths then start from there.
  if (::setns(nsfd, CLONE_NEWNS) != 0) return Error::sys(errno);
  return {};
}

Result<Fd> openTreeClone(int dirfd, const char* path) {
  // The copy is attached nowhere and lasts only as long as its descriptor, unless moveMountOnto()
  // attaches it first.
  int fd = ::open_tree(dirfd, path, OPEN_TREE_CLONE | AT_RECURSIVE | OPEN_TREE_CLOEXEC);
  if (fd < 0) return Error::sys(errno);
  return Fd(fd);
}

Result<void> mountSetReadOnly(int treefd) {
  struct mount_attr attr = {};
  // attr_clr stays 0, so the other attributes of the mounts are kept.
  attr.attr_set = MOUNT_ATTR_RDONLY;
  // The size tells the kernel which layout is meant. Should a newer header enlarge the struct, the
  // build stops here.
  static_assert(sizeof attr == MOUNT_ATTR_SIZE_VER0);
  if (::mount_setattr(treefd, "", AT_EMPTY_PATH | AT_RECURSIVE, &attr, sizeof attr) != 0) {
    return Error::sys(errno);
  }
  return {};
}

Result<void> moveMountOnto(int treefd, int targetfd) {
  // Both ends are given as open handles with empty paths, so no name is looked up again at this
  // point. Once attached, the tree stays mounted after treefd is closed.
  if (::move_mount(treefd, "", targetfd, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) !=
      0) {
    return Error::sys(errno);
  }
  return {};
}

}  // namespace mervane::sys
