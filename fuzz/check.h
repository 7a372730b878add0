// Checks for fuzz targets: a failed property aborts, so libFuzzer keeps the
// input as a crash artifact.
#pragma once

#include <cstddef>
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

// Decodes one UTF-8 character at s[i]; 0 when none starts there.
inline size_t utf8At(std::string_view s, size_t i, char32_t* cp) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t len = c < 0x80                   ? 1
               : (c >= 0xC2 && c <= 0xDF) ? 2
               : (c >= 0xE0 && c <= 0xEF) ? 3
               : (c >= 0xF0 && c <= 0xF4) ? 4
                                          : 0;
  if (len == 0 || i + len > s.size()) return 0;
  char32_t v = len == 1 ? c : c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    v = (v << 6) | (d & 0x3F);
  }
  if ((len == 3 && (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF))) ||
      (len == 4 && (v < 0x10000 || v > 0x10FFFF))) {
    return 0;
  }
  *cp = v;
  return len;
}

// True when the whole of s is valid UTF-8.
inline bool validUtf8(std::string_view s) {
  char32_t cp;
  for (size_t i = 0, len; i < s.size(); i += len) {
    len = utf8At(s, i, &cp);
    if (len == 0) return false;
  }
  return true;
}

}  // namespace fuzzcheck
