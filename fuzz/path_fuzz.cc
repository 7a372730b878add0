// Fuzz target: lexical path cleaning and joining (cleanPath, joinPath).
//
// Properties of c = cleanPath(x):
//  - idempotent: cleanPath(c) == c;
//  - no "//", no "." element, no trailing "/" unless c is "/", never empty;
//  - rooted exactly when x is; a rooted result holds no ".." element, a
//    relative one only leading ".." elements;
//  - elements keep their order: c's elements, minus leading "..", are a
//    subsequence of x's elements.
// And joinPath(a, b) is cleanPath(a + "/" + b) for non-empty a and b, the
// other one alone when one is empty, and empty when both are.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/path.h"
#include "fuzz/check.h"

namespace {

std::vector<std::string_view> elements(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

void checkClean(std::string_view x) {
  const std::string c = mervane::cleanPath(x);
  const std::string report = std::string(x) + " -> " + c;
  FUZZ_CHECK_MSG(!c.empty(), report);
  FUZZ_CHECK_MSG(mervane::cleanPath(c) == c, report);
  FUZZ_CHECK_MSG(c.find("//") == std::string::npos, report);
  FUZZ_CHECK_MSG(c == "/" || c.back() != '/', report);
  const bool rooted = !x.empty() && x.front() == '/';
  FUZZ_CHECK_MSG(rooted == (c.front() == '/'), report);
  auto elems = elements(c);
  bool leading = true;
  for (auto e : elems) {
    FUZZ_CHECK_MSG(e != "." || c == ".", report);
    if (e == "..") {
      FUZZ_CHECK_MSG(!rooted && leading, report);
    } else {
      leading = false;
    }
  }
  auto in = elements(x);
  size_t k = 0;
  for (auto e : elems) {
    if (e == ".." || c == ".") continue;
    while (k < in.size() && in[k] != e) ++k;
    FUZZ_CHECK_MSG(k < in.size(), report);
    ++k;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  checkClean(all);
  // A NUL byte (never part of a path) splits the input into two elements.
  size_t nul = all.find('\0');
  std::string_view a = all.substr(0, nul);
  std::string_view b = nul == std::string_view::npos ? std::string_view() : all.substr(nul + 1);
  const std::string j = mervane::joinPath(a, b);
  std::string want;
  if (!a.empty() && !b.empty()) {
    want = mervane::cleanPath(std::string(a) + "/" + std::string(b));
  } else if (!a.empty() || !b.empty()) {
    want = mervane::cleanPath(a.empty() ? b : a);
  }
  FUZZ_CHECK_MSG(j == want, std::string(a) + " + " + std::string(b) + " -> " + j);
  return 0;
}
