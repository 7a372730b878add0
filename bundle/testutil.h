// Helpers shared by the bundle tests.
#pragma once

#include <string>
#include <string_view>

#include "tests/support/tree.h"

namespace mervane::testing {

// Replaces every "$T" in text with root: fixture rows name paths beneath a
// temporary directory that only exists at run time.
inline std::string subst(std::string_view text, const std::string& root) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == 'T') {
      out += root;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace mervane::testing
