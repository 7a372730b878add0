#include "mountns/target.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "base/path.h"
#include "base/quote.h"
#include "base/sys.h"

namespace mervane {
namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;
// O_NONBLOCK and O_NOCTTY: should a FIFO or a terminal appear at the place
// between the lookup and the open, the open neither blocks nor makes it the
// controlling terminal.
constexpr int kFileFlags = O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY;

// dst split into its elements beneath the confinement root.
class Place {
 public:
  Place(std::string_view rootfs, std::string_view dst)
      : rootfs_(rootfs), dst_(dst), root_(cleanPath(rootfs)) {
    // Cleaning "/" + dst keeps every element beneath the root lexically; it
    // only forms names: each operation is still confined by the kernel.
    std::string abs = cleanPath(std::string("/").append(dst));
    rel_ = abs == "/" ? "." : abs.substr(1);
    if (rel_ != ".") {
      for (size_t i = 0; i <= rel_.size(); ++i) {
        if (i == rel_.size() || rel_[i] == '/') ends_.push_back(i);
      }
    }
  }

  const std::string& root() const { return root_; }
  const std::string& rel() const { return rel_; }
  std::string takeRel() { return std::move(rel_); }
  // Number of elements; 0 when dst names the root itself.
  size_t size() const { return ends_.size(); }
  // The first k elements, relative to the root.
  std::string prefix(size_t k) const { return rel_.substr(0, ends_[k - 1]); }
  // Element k (counting from 1).
  std::string elem(size_t k) const {
    size_t begin = k == 1 ? 0 : ends_[k - 2] + 1;
    return rel_.substr(begin, ends_[k - 1] - begin);
  }
  // The path that names the first k elements in messages.
  std::string pathOf(size_t k) const { return joinPath(root_, prefix(k)); }

  // The target path, for messages only: formed when a message needs it.
  std::string target() const { return joinPath(rootfs_, dst_); }
  // "<context> <target %q>: <cause>".
  Error failed(std::string_view context, Error cause) const {
    return Error::wrap(std::string(context) + " " + quote(target()), std::move(cause));
  }

 private:
  std::string_view rootfs_;
  std::string_view dst_;
  std::string root_;
  std::string rel_;
  std::vector<size_t> ends_;
};

bool isDirMode(const Result<struct stat>& st) { return st && S_ISDIR(st->st_mode); }

bool changesAny(const DirOwner& owner) { return owner.uid.has_value() || owner.gid.has_value(); }

// Gives a directory that was just created, held by dir, the owner's ids
// (an absent one stays as it is). The error is the bare system error.
Result<void> chownCreated(const Fd& dir, const DirOwner& owner) {
  return sys::chownFd(dir.get(), owner.uid ? *owner.uid : static_cast<uid_t>(-1),
                      owner.gid ? *owner.gid : static_cast<gid_t>(-1));
}

// The parent-chain procedure for the confinement root and the directories
// above it, by plain path. The root filesystem path comes from config.json
// and may hold a NUL byte: the plain-path calls (base/sys.h) refuse such a
// name rather than act on the shorter one above the root filesystem.
Result<void> makePlainDir(const std::string& path) {
  if (auto st = sys::stat(path); st) {
    if (S_ISDIR(st->st_mode)) return {};
    return Error::path("mkdir", path, ENOTDIR);
  }
  if (auto slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
    if (auto r = makePlainDir(path.substr(0, slash)); !r) return r;
  }
  auto made = sys::mkdir(path, kDirMode);
  if (made) return {};
  if (isDirMode(sys::lstat(path))) return {};
  return made.error();
}

// The confinement root's handle; when the root is missing it is made first,
// as the top of the parent chain.
Result<Fd> openRoot(const Place& p) {
  if (auto fd = sys::open(p.root(), O_PATH | O_DIRECTORY); fd) return fd;
  if (auto r = makePlainDir(p.root()); !r) return r.error();
  return sys::open(p.root(), O_PATH | O_DIRECTORY);
}

// The parent-chain procedure beneath the confinement root: makes the first k
// elements (k >= 1) exist as a directory and returns an O_PATH handle of it.
// A directory it creates gets owner's ids before the next level is made in it.
Result<Fd> makeConfinedDir(const Place& p, int root, size_t k, const DirOwner& owner) {
  const std::string prefix = p.prefix(k);
  auto dir = sys::openInRoot(root, prefix.c_str(), O_PATH | O_DIRECTORY);
  if (dir) return dir;
  // A kernel without openat2 (before 5.6), or a filter that hides it: say so,
  // rather than what the creation and the second lookup would make of it.
  if (dir.error().errnum() == ENOSYS) return Error::path("mkdir", p.pathOf(k), ENOSYS);
  if (dir.error().errnum() == ENOTDIR) {
    // ENOTDIR also comes when an element further up is no directory; only an
    // existing non-directory here is reported as such.
    if (auto any = sys::openInRoot(root, prefix.c_str(), O_PATH); any) {
      if (isDirMode(sys::fstatFd(any->get()))) return any;
      return Error::path("mkdir", p.pathOf(k), ENOTDIR);
    }
  }

  Fd parentHeld;
  int parent = root;
  if (k > 1) {
    auto up = makeConfinedDir(p, root, k - 1, owner);
    if (!up) return up;
    parentHeld = std::move(*up);
    parent = parentHeld.get();
  }

  // One element relative to a handle of a directory beneath the root: the
  // creation cannot leave the root, and no link in it is followed.
  const std::string name = p.elem(k);
  auto made = sys::mkdirAt(parent, name.c_str(), kDirMode);
  // Looked up again without following a final link, whether the creation
  // succeeded (the handle is needed for the next level) or failed (someone
  // else may have made the directory meanwhile). O_DIRECTORY with O_NOFOLLOW
  // succeeds only on a directory itself, never on a link.
  auto again = sys::openInRoot(parent, name.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY);
  if (again) {
    // Only a directory this call created changes owner. The handle is the
    // directory found at the name right after the creation, itself and no
    // link: a directory put in its place in between would lie beneath the
    // root all the same.
    if (made && changesAny(owner)) {
      if (auto r = chownCreated(*again, owner); !r) {
        return Error::path("chown", p.pathOf(k), r.error().errnum());
      }
    }
    return again;
  }
  if (!made) return Error::path("mkdir", p.pathOf(k), made.error().errnum());
  // Created, but something else stands there by now.
  return Error::path("mkdir", p.pathOf(k), again.error().errnum());
}

// The parent step for element count n: a handle of the parent directory, or
// of the root when the parent is the root itself.
Result<Fd> parentOf(const Place& p, const Fd& root, const DirOwner& owner) {
  if (p.size() <= 1) return Fd();
  return makeConfinedDir(p, root.get(), p.size() - 1, owner);
}

// A new file handle is closed at once; its close failure is the result.
Result<void> closeNew(Fd fd, const Place& p) {
  if (auto r = fd.close(); !r) return Error::path("close", p.target(), r.error().errnum());
  return {};
}

Result<void> ensureDir(const Place& p, const Fd& root, const DirOwner& owner) {
  auto parent = parentOf(p, root, owner);
  if (!parent) return p.failed("create parent of", std::move(parent.error()));
  const int at = parent->valid() ? parent->get() : root.get();
  const std::string name = p.size() == 0 ? "." : p.elem(p.size());
  // mkdirat never follows a link in the last element: an existing link, like
  // anything else already there, counts as existing.
  auto made = sys::mkdirAt(at, name.c_str(), kDirMode);
  if (!made) {
    if (made.error().isAlreadyExists()) return {};
    return p.failed("create target dir", Error::path("mkdir", p.target(), made.error().errnum()));
  }
  if (!changesAny(owner)) return {};
  // The new directory, looked up as the chain's are: itself, never a link.
  auto created = sys::openInRoot(at, name.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY);
  Result<void> owned = created ? chownCreated(*created, owner) : created.error();
  if (!owned) {
    return p.failed("create target dir", Error::path("chown", p.target(), owned.error().errnum()));
  }
  return {};
}

// The most links a file target's creation follows, as the kernel's own
// walk does (MAXSYMLINKS); one more fails with ELOOP.
constexpr int kMaxFinalLinks = 40;

// The name that a final link's text stands for, relative to the root: an
// absolute text from the root itself, a relative one from the directory that
// holds the link. The walk of that name is confined as the link's would be.
std::string linkTargetOf(const std::string& name, const std::string& text) {
  if (text.starts_with('/')) return text;
  const size_t slash = name.rfind('/');
  return slash == std::string::npos ? text : name.substr(0, slash + 1) + text;
}

// "create target file <target>: open <target>: <errno text>".
Error fileOpenFailed(const Place& p, int errnum) {
  return p.failed("create target file", Error::path("open", p.target(), errnum));
}

// What stands at the target already, asked of the handle of one lookup.
Result<void> acceptExisting(const Place& p, const Fd& found) {
  auto openFailed = [&p](int errnum) { return fileOpenFailed(p, errnum); };
  auto st = sys::fstatFd(found.get());
  if (!st) return openFailed(st.error().errnum());
  switch (st->st_mode & S_IFMT) {
    case S_IFREG: {
      // An existing file is already a mount point and is never opened: a
      // write-open would copy a lower-layer file up on overlayfs, and would
      // act on whatever stands at the name by then. A read-only mount (say,
      // a copy attached by an earlier run) still fails as a write-open would.
      auto readOnly = sys::onReadOnlyMount(found.get());
      if (!readOnly) return openFailed(readOnly.error().errnum());
      if (*readOnly) return openFailed(EROFS);
      return {};
    }
    case S_IFDIR:
      return openFailed(EISDIR);
    default:
      // FIFO, socket, character or block device: already a mount point.
      return {};
  }
}

Result<void> ensureFile(const Place& p, const Fd& root, const DirOwner& owner) {
  auto openFailed = [&p](int errnum) { return fileOpenFailed(p, errnum); };

  // The usual case, parent chain in place and nothing at the target, in one
  // call: O_EXCL creates a new file and never opens an existing object (nor
  // follows a final link), so it is the lookup and the creation together.
  auto created = sys::openInRoot(root.get(), p.rel().c_str(), kFileFlags | O_EXCL, kFileMode);
  if (created) return closeNew(std::move(*created), p);
  if (created.error().errnum() == ENOSYS) return openFailed(ENOSYS);  // no openat2 (before 5.6)
  // EEXIST: the parent chain is in place and something stands at the target.
  // Any other failure had no effect: go through the parent step, which
  // creates what is missing or reports what stands in the way.
  if (!created.error().isAlreadyExists()) {
    if (auto parent = parentOf(p, root, owner); !parent) {
      return p.failed("create parent of", std::move(parent.error()));
    }
  }

  // Every creation below is O_EXCL: whatever stands at a name by the time
  // of the open (put there since a lookup) is never opened. An existing
  // object is asked of the handle of one lookup, never by its name again.
  std::string name = p.rel();
  for (int links = 0;;) {
    // Look the target up, following a final link, without opening it.
    auto found = sys::openInRoot(root.get(), name.c_str(), O_PATH);
    if (found) return acceptExisting(p, *found);
    if (found.error().errnum() != ENOENT) return openFailed(found.error().errnum());
    // Missing, or a dangling link.
    auto fd = sys::openInRoot(root.get(), name.c_str(), kFileFlags | O_EXCL, kFileMode);
    if (fd) return closeNew(std::move(*fd), p);
    if (!fd.error().isAlreadyExists()) return openFailed(fd.error().errnum());
    // Something stands at the name itself: the object itself, not followed.
    auto at = sys::openInRoot(root.get(), name.c_str(), O_PATH | O_NOFOLLOW);
    if (!at) return openFailed(at.error().errnum());
    auto st = sys::fstatFd(at->get());
    if (!st) return openFailed(st.error().errnum());
    // Put in place since the lookup: an existing object, on this handle.
    if (!S_ISLNK(st->st_mode)) return acceptExisting(p, *at);
    // A dangling link: its target is made, confined beneath the root, as a
    // creation through the link would make it, but with O_EXCL.
    if (++links > kMaxFinalLinks) return openFailed(ELOOP);
    auto text = sys::readlinkFd(at->get());
    if (!text) return openFailed(text.error().errnum());
    name = linkTargetOf(name, *text);
  }
}

}  // namespace

Result<ConfinedPlace> ensureTargetPlace(std::string_view rootfs, std::string_view dst, bool isDir,
                                        const DirOwner& owner) {
  Place p(rootfs, dst);

  auto root = openRoot(p);
  if (!root) return p.failed("create parent of", std::move(root.error()));

  if (auto r = isDir ? ensureDir(p, *root, owner) : ensureFile(p, *root, owner); !r) {
    return r.error();
  }
  return ConfinedPlace{std::move(*root), p.takeRel()};
}

Result<void> ensureTarget(std::string_view rootfs, std::string_view dst, bool isDir,
                          const DirOwner& owner) {
  auto place = ensureTargetPlace(rootfs, dst, isDir, owner);
  if (!place) return place.error();
  return {};
}

Result<Fd> openPlace(const ConfinedPlace& place) {
  return sys::openInRoot(place.root.get(), place.rel.c_str(), O_PATH | O_NOFOLLOW);
}

}  // namespace mervane
