// mountInContainerNS: one host object attached read-only inside the container.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace mervane {

// Makes src visible, read-only and recursively, at dst beneath rootfs in the
// mount namespace of process pid. Returns no error only when the copy is
// attached there.
Result<void> mountInContainerNS(std::uint32_t pid, std::string_view src, std::string_view rootfs,
                                std::string_view dst);

}  // namespace mervane
