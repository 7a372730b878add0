// Thin wrappers over the Linux system calls mervane makes.
//
// Every wrapper that opens something adds O_CLOEXEC itself and hands back an
// owned Fd. Calls that the system may interrupt (lookups, creations, opens)
// are retried on EINTR here; close is never retried (see Fd).
//
// Two kinds of failure text:
//  - Calls on a whole path (open, lstat, readlink, mkdir, ...) and reads of a
//    named descriptor fail with "<op> <path>: <system error text>"
//    (Error::path), the errno kept. Such a path may come from outside (a
//    bundle path, a root filesystem path from config.json) and may hold a NUL
//    byte, which the kernel would read only up to the NUL, so acting on
//    another, shorter name: these calls refuse it with EINVAL instead, as the
//    kernel refuses a name it cannot take.
//  - Calls relative to a directory handle (the ...At and ...Fd forms, the
//    confined lookups) fail with the bare system error (Error::sys): the
//    name they get is not what a message should show, so callers name the
//    place.
//
// Namespaces and mounts act on the calling thread only (setns, unshare).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <optional>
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

// open(2) of path with O_CLOEXEC added; fails with "open <path>: ...".
Result<Fd> open(const std::string& path, int flags);

// lstat(2) of path; fails with "lstat <path>: ...".
Result<struct stat> lstat(const std::string& path);

// stat(2) of path, a final link followed; fails with "stat <path>: ...".
Result<struct stat> stat(const std::string& path);

// readlink(2) of path, growing the buffer until the whole link text fits;
// fails with "readlink <path>: ...".
Result<std::string> readlink(const std::string& path);

// readlink(2) of path as a test of its type too: the link text when path is
// a link, nullopt when it is not (the kernel's EINVAL: no error value is made
// for it); other failures as readlink's, "readlink <path>: ...".
Result<std::optional<std::string>> readlinkIfLink(const std::string& path);

// getcwd(2): the working directory as an absolute path, growing the buffer
// until it fits; fails with "getcwd: ..." (ENOENT when the directory was
// removed or lies outside the process's root).
Result<std::string> getcwd();

// mkdir(2) of path; fails with "mkdir <path>: ...".
Result<void> mkdir(const std::string& path, mode_t mode);

// read(2) into buf from fd, which messages call name; returns the number of
// bytes read, 0 at the end; fails with "read <name>: ...".
Result<size_t> read(int fd, std::string_view name, void* buf, size_t len);

// The rest of fd, however large, read with read(2) to its end; fails as
// read does.
Result<std::string> readToEnd(int fd, std::string_view name);

// getdents64(2) into buf from the directory fd, which messages call name;
// returns the number of bytes filled, 0 at the end; fails with
// "readdirent <name>: ...".
Result<size_t> getdents(int dirfd, std::string_view name, void* buf, size_t len);

// openat(2) with O_CLOEXEC added. Fails with the bare system error.
Result<Fd> openAt(int dirfd, const char* path, int flags, mode_t mode = 0);

// openat2(2) of rel confined to the directory root: rel is resolved as if
// root were "/" (RESOLVE_IN_ROOT: absolute links and ".." stay beneath root)
// and magic links such as /proc/<pid>/fd/<n> are refused
// (RESOLVE_NO_MAGICLINKS); O_CLOEXEC added. The kernel fails such a walk
// with EAGAIN when a rename or mount anywhere raced a ".." step; the call is
// repeated up to kScopedRetries times before the EAGAIN is returned. Fails
// with the bare system error (ENOSYS before Linux 5.6).
inline constexpr int kScopedRetries = 128;
Result<Fd> openInRoot(int root, const char* rel, int flags, mode_t mode = 0);

// mkdirat(2). Fails with the bare system error.
Result<void> mkdirAt(int dirfd, const char* path, mode_t mode);

// readlinkat(2) of the link that the O_PATH|O_NOFOLLOW handle fd refers to
// (an empty path), growing the buffer until the whole link text fits. Fails
// with the bare system error.
Result<std::string> readlinkFd(int fd);

// fchownat(2) of the object that fd refers to (AT_EMPTY_PATH, so an O_PATH
// handle serves); uid or gid (uid_t)-1 leaves that id as it is. Fails with
// the bare system error.
Result<void> chownFd(int fd, uid_t uid, gid_t gid);

// newfstatat(2); flags as for fstatat (0 follows a final link). Fails with
// the bare system error.
Result<struct stat> statAt(int dirfd, const char* path, int flags);

// fstat(2) of an open descriptor. Fails with the bare system error.
Result<struct stat> fstatFd(int fd);

// Whether the mount or file system that holds the object fd refers to is
// read-only (fstatfs(2), ST_RDONLY; an O_PATH handle serves). Nothing is
// opened. Fails with the bare system error.
Result<bool> onReadOnlyMount(int fd);

// socket(2) with SOCK_CLOEXEC added to type. Fails with the bare system
// error.
Result<Fd> socket(int domain, int type, int protocol = 0);

// sendto(2) of data as one datagram to the AF_UNIX socket bound at path (a
// path that does not fit sockaddr_un fails with ENAMETOOLONG, nothing sent);
// returns the number of bytes sent. Fails with the bare system error.
Result<size_t> sendToUnix(int fd, const char* path, std::string_view data, int flags);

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
