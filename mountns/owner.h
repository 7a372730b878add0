// DirOwner: who the directories the hook creates in a container belong to.
#pragma once

#include <cstdint>
#include <optional>

namespace mervane {

// The owner that every directory ensureTarget creates beneath the root
// filesystem is given: in a container with its own user namespace, the host
// ids that the container's uid 0 and gid 0 map to, so that the container's
// root may use the directories the hook made. An absent id is left as the
// creation made it (the hook's own); with neither, nothing is changed.
struct DirOwner {
  std::optional<std::uint32_t> uid = std::nullopt;
  std::optional<std::uint32_t> gid = std::nullopt;
};

}  // namespace mervane
