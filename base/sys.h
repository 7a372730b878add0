// Thin wrappers over the Linux system calls mervane makes.
//
// Every wrapper that opens something adds O_CLOEXEC itself and hands back an
// owned Fd. Failures come back as the bare system error (Error::sys): callers
// put the operation word and path in front where their message needs one.
// Calls that the system may interrupt (lookups, creations, opens) are retried
// on EINTR here; close is never retried (see Fd).
//
// Namespaces and mounts act on the calling thread only (setns, unshare).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace mervane::sys {

// Repeats fn() while it fails with EINTR. fn returns -1 and sets errno on
// failure, as system calls do.
template <typename F>
auto retryEintr(F&& fn) -> decltype(fn()) {
  for (;;) {
    auto r = fn();
    if (r != -1 || errno != EINTR) return r;
  }
}

// openat(2) with O_CLOEXEC added.
Result<Fd> openAt(int dirfd, const char* path, int flags, mode_t mode = 0);

// openat2(2) with O_CLOEXEC added; `resolve` is a set of RESOLVE_* flags.
// With RESOLVE_IN_ROOT or RESOLVE_BENEATH the kernel fails with EAGAIN when a
// rename or mount anywhere raced a ".." step of the walk; such a call is
// repeated up to kScopedRetries times before the EAGAIN is returned.
inline constexpr int kScopedRetries = 128;
Result<Fd> openAt2(int dirfd, const char* path, std::uint64_t flags, std::uint64_t mode,
                   std::uint64_t resolve);

// mkdirat(2).
Result<void> mkdirAt(int dirfd, const char* path, mode_t mode);

// fchownat(2) of the object that fd refers to (AT_EMPTY_PATH, so an O_PATH
// handle serves); uid or gid (uid_t)-1 leaves that id as it is.
Result<void> chownFd(int fd, uid_t uid, gid_t gid);

// newfstatat(2); flags as for fstatat (0 follows a final link).
Result<struct stat> statAt(int dirfd, const char* path, int flags);

// fstat(2) of an open descriptor.
Result<struct stat> fstatFd(int fd);

// readlinkat(2), growing the buffer until the whole link text fits.
Result<std::string> readlinkAt(int dirfd, const char* path);

// read(2) into buf; returns the number of bytes read, 0 at the end.
Result<size_t> read(int fd, void* buf, size_t len);

// socket(2) with SOCK_CLOEXEC added to type.
Result<Fd> socket(int domain, int type, int protocol = 0);

// sendto(2) of data as one datagram to the AF_UNIX socket bound at path (a
// path that does not fit sockaddr_un fails with ENAMETOOLONG, nothing sent);
// returns the number of bytes sent.
Result<size_t> sendToUnix(int fd, const char* path, std::string_view data, int flags);

// getdents64(2) into buf; returns the number of bytes filled, 0 at the end.
Result<size_t> getdents(int dirfd, void* buf, size_t len);

// unshare(CLONE_FS): the calling thread gets its own root, cwd and umask.
Result<void> unshareFs();

// setns(fd, CLONE_NEWNS): moves the calling thread into that mount namespace.
Result<void> setnsMount(int nsfd);

// open_tree(2) with OPEN_TREE_CLONE|AT_RECURSIVE|OPEN_TREE_CLOEXEC: a detached
// copy of the mount tree at path (a final link followed).
Result<Fd> openTreeClone(int dirfd, const char* path);

// mount_setattr(2) on a tree handle, AT_EMPTY_PATH|AT_RECURSIVE, setting
// MOUNT_ATTR_RDONLY on every mount of the tree (struct mount_attr, 32 bytes).
Result<void> mountSetReadOnly(int treefd);

// move_mount(2) of a tree handle (MOVE_MOUNT_F_EMPTY_PATH) onto the object
// that targetfd refers to (MOVE_MOUNT_T_EMPTY_PATH).
Result<void> moveMountOnto(int treefd, int targetfd);

}  // namespace mervane::sys
