// Checks for fuzz targets: a failed property aborts, so libFuzzer keeps the
// input as a crash artifact.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#define FUZZ_CHECK(cond) FUZZ_CHECK_MSG(cond, std::string_view())

#define FUZZ_CHECK_MSG(cond, text)                                                          \
  do {                                                                                      \
    if (!(cond)) {                                                                          \
      const auto& fuzzHeld_ = (text); /* a temporary lives on */                            \
      std::string_view fuzzText_(fuzzHeld_);                                                \
      std::fprintf(stderr, "%s:%d: property failed: %s\n%.*s\n", __FILE__, __LINE__, #cond, \
                   static_cast<int>(fuzzText_.size()), fuzzText_.data());                   \
      std::abort();                                                                         \
    }                                                                                       \
  } while (0)

namespace fuzzcheck {

// True when text holds no control byte (C0 or DEL): it prints as one line.
inline bool isOneLine(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace fuzzcheck
