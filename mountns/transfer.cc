#include "mountns/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "base/fd.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/sys.h"
#include "mountns/nsenter.h"
#include "mountns/target.h"

namespace mervane {

Result<void> mountInContainerNS(std::uint32_t pid, std::string_view src, std::string_view rootfs,
                                std::string_view dst, const DirOwner& owner) {
  const std::string source(src);
  auto statFailed = [&src](Error cause) {
    return Error::wrap("stat source " + quote(src), std::move(cause));
  };
  // A source that cannot be found fails here, before anything else is done.
  if (auto st = sys::statAt(AT_FDCWD, source.c_str(), 0); !st) {
    return statFailed(std::move(st.error()));
  }

  // The copy's handle outlives the namespace passage: made in the own
  // namespace, attached from the container's, closed after the way back.
  Fd tree;
  bool isDir = false;

  auto hostStep = [&]() -> Result<void> {
    auto t = sys::openTreeClone(AT_FDCWD, source.c_str());
    if (!t) return Error::wrap("open_tree " + quote(src), std::move(t.error()));
    tree = std::move(*t);
    // The type of the mount point is that of the copy itself, asked of its
    // handle: the path may name another object by now.
    auto st = sys::fstatFd(tree.get());
    if (!st) return statFailed(std::move(st.error()));
    isDir = S_ISDIR(st->st_mode);
    if (auto r = sys::mountSetReadOnly(tree.get()); !r) {
      return Error::wrap("mount_setattr ro", std::move(r.error()));
    }
    return {};
  };

  auto containerStep = [&]() -> Result<void> {
    auto place = ensureTargetPlace(rootfs, dst, isDir, owner);
    if (!place) return place.error();
    auto onto = openPlace(*place);
    Result<void> moved = onto ? sys::moveMountOnto(tree.get(), onto->get()) : onto.error();
    if (!moved) {
      return Error::wrap("move_mount to " + quote(joinPath(rootfs, dst)), std::move(moved.error()));
    }
    return {};
  };

  Result<void> result = withContainerMountNS(pid, hostStep, containerStep);
  tree.reset();
  return result;
}

}  // namespace mervane
