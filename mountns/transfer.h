// mountInContainerNS: one host object attached read-only inside the container.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "mountns/target.h"

namespace mervane {

// Makes src visible, read-only and recursively, at dst beneath rootfs in the
// mount namespace of process pid. Returns no error only when the copy is
// attached there.
//
// In the own mount namespace: the status of src (a final link followed),
// so that a missing source fails before anything else; then, as
// withContainerMountNS's hostStep, a detached copy of the mount tree at src
// (open_tree, mounts beneath included), its type taken from its handle (a
// directory gets a directory mount point, anything else a file: the object
// attached decides, not the path looked up again), made read-only on every
// mount (mount_setattr). Inside the container's namespace: ensureTarget (the
// directories it creates get owner's ids, see mountns/target.h), then the
// copy is attached (move_mount) onto the place found by confined resolution,
// a link in its last element not followed. The copy's handle is closed once,
// after the namespace passage, whatever happened; an unattached copy
// vanishes with it. Nothing is undone on failure.
//
// Errors (causes are bare system error texts):
//  - "stat source <src %q>: <text>" (nothing else was done; or, after
//    open_tree, the status of the copy's handle could not be taken);
//  - "open_tree <src %q>: <text>";
//  - "mount_setattr ro: <text>";
//  - ensureTarget's errors, unchanged;
//  - "move_mount to <rootfs and dst joined, %q>: <text>";
//  - withContainerMountNS's own errors, unchanged.
Result<void> mountInContainerNS(std::uint32_t pid, std::string_view src, std::string_view rootfs,
                                std::string_view dst, const DirOwner& owner = {});

}  // namespace mervane
