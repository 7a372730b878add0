// ensureTarget: the mount point of one bind, created confined beneath the
// container's root filesystem.
//
// Confined resolution: dst is resolved beneath the root filesystem directory
// (the confinement root), which acts as "/" for every symbolic link and ".."
// met beneath it. The kernel confines every single lookup, creation and open
// itself (openat2 with RESOLVE_IN_ROOT|RESOLVE_NO_MAGICLINKS relative to a
// handle of the confinement root; mkdirat relative to a handle of the parent
// obtained that way), so a link that changes between two operations cannot
// lead outside. The confinement root and the directories above it are looked
// up and created by plain path.
//
// Acts in the mount namespace of the calling thread. Every handle it opens
// carries O_CLOEXEC and is closed before it returns (except the root handle
// that ensureTargetPlace hands back).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "mountns/owner.h"

namespace mervane {

// Makes sure a mount point exists at dst beneath rootfs: a directory when
// isDir, else a file. It only adds, never removes, and writes no data.
//
//  1. Parent chain: each missing directory from the topmost one down is
//     created with mode 0755 (less the umask). A directory of the chain is
//     looked up following links; after its creation it is looked up again
//     without following the last link and accepted if it is a directory.
//     When the creation itself failed, a directory found there now (made by
//     someone else) is accepted too.
//  2. isDir: mkdir 0755 without following a final link; anything already
//     there (directory, file, link, even dangling) is success.
//  3. File: looked up following a final link, without opening the object:
//     - missing: created empty, 0644 less the umask (O_WRONLY|O_CREAT|
//       O_EXCL, plus O_NONBLOCK|O_NOCTTY). O_EXCL never opens an object that
//       appeared since the lookup: on "exists" the object at the name is
//       looked up once more without following it, and counts as existing
//       (below) on that handle. A dangling final link is read and its
//       target created the same way, confined, when the target's directory
//       exists (at most 40 links, then "too many levels of symbolic
//       links");
//     - a regular file: counts as existing, never opened; it fails with
//       "read-only file system" when the lookup's handle lies on a
//       read-only mount or file system (fstatfs, ST_RDONLY), as a
//       write-open there would;
//     - a FIFO, socket or device: counts as existing, never opened (a FIFO
//       would block the open, a device must not be opened by the hook);
//     Both are decided on the handle of that one lookup: the name is not
//     resolved again.
//     - a directory: fails "is a directory".
//     A new handle is closed at once; the close's failure is returned.
//  4. Ownership: each directory that this call created beneath the root (in
//     the chain or at the target) gets owner's ids before anything is
//     created in it, when owner names any: chown acts on the handle of the
//     confined lookup right after the creation (O_PATH|O_DIRECTORY|
//     O_NOFOLLOW, fchownat AT_EMPTY_PATH), never on a path, so a link put in
//     its place meanwhile fails the lookup instead of being followed.
//     Directories that already existed, the root filesystem and the
//     directories above it, and created files are never chowned (a file is
//     a mount point, covered by the mount).
// Lookups, creations and opens are repeated on EINTR; the close is not.
//
// Errors, where <target> is rootfs and dst joined, %q-quoted:
//  - "create parent of <target>: mkdir <dir>: <text>", <dir> the directory
//    of the chain that failed ("not a directory" for an existing
//    non-directory, else the creation's error);
//  - "create parent of <target>: chown <dir>: <text>", the chown of a
//    created directory of the chain failed;
//  - "create target dir <target>: mkdir <target path>: <text>";
//  - "create target dir <target>: chown <target path>: <text>", the created
//    target directory could not be looked up again or chowned;
//  - "create target file <target>: open <target path>: <text>";
//  - "close <target path>: <text>", not wrapped.
Result<void> ensureTarget(std::string_view rootfs, std::string_view dst, bool isDir,
                          const DirOwner& owner = {});

// The place of a mount point beneath its confinement root.
struct ConfinedPlace {
  Fd root;          // O_PATH handle of the confinement root
  std::string rel;  // the place relative to it, lexically clean ("." for the root)
};

// ensureTarget, handing back the place it made so that the attach resolves
// it beneath the same root handle, without opening the root again.
Result<ConfinedPlace> ensureTargetPlace(std::string_view rootfs, std::string_view dst, bool isDir,
                                        const DirOwner& owner = {});

// An O_PATH handle of the place itself, by confined resolution, a link in
// its last element not followed (the object to attach a mount onto). The
// error is the bare system error.
Result<Fd> openPlace(const ConfinedPlace& place);

}  // namespace mervane
