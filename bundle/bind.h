// bind: one planned injection of a host object into the container.
#pragma once

#include <string>
#include <vector>

namespace mervane {

struct bind {
  // Host path of the object: absolute, lexically clean, every symbolic link
  // resolved. It may lie outside the driver bundle.
  std::string src;
  // Absolute path inside the container at which the object becomes visible.
  std::string dst;

  bool operator==(const bind&) const = default;
};

// The ordered bind plan: library entries in byte order, then the tool.
using BindPlan = std::vector<bind>;

}  // namespace mervane
