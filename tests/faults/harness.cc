/*
 * Sets up a container's files and process for tests, and builds the texts they feed in or compare
 * against. The constructor writes config.json and the root filesystem before starting the process;
 * state() then pairs that process's pid with the bundle path. Both JSON texts escape their strings
 * through jsonString, while quoteBytes uses a different, byte-wise escaping.
 */
#include "tests/faults/harness.h"

#include <filesystem>
#include <cstdio>
#include <stdexcept>

namespace mervane::testing {
namespace {

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  // Unsigned, so bytes from 0x80 up don't compare below 0x20 and pass through unchanged.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

Container::Container(const std::string& dir, const std::vector<Entry>& rootfsTree)
    : bundle_(dir + "/bundle"), rootfs_(dir + "/rootfs") {
  buildTree(bundle_, {{"config.json", Kind::File,
                       R"({"ociVersion":"1.3.0","root":{"path":)" + jsonString(rootfs_) + "}}"}});
  buildTree(rootfs_, rootfsTree);
  proc_ = std::make_unique<ContainerProcess>();
}

// Call before stop(), which empties the proc_ that pid() dereferences.
std::string Container::state(const std::string& id) const {
  return R"({"ociVersion":"1.3.0","id":)" + jsonString(id) + R"(,"status":"creating","pid":)" +
         std::to_string(pid()) + R"(,"bundle":)" + jsonString(bundle_) + "}";
}

void makeDriverBundle(const std::vector<Entry>& entries) {
  // Clears entries left by an earlier call; a missing directory is no error here.
  std::filesystem::remove_all(kDriverBundle);
  buildTree(kDriverBundle, entries);
}

std::string quoteBytes(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // Looks only at a lead byte and its successor: C3 A9 throws, but C3 before 'A' or at the end
    // becomes \xc3.
    if (c >= 0xC2 && c <= 0xF4 && i + 1 < text.size() &&
        (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
      throw std::invalid_argument("quoteBytes: valid UTF-8 sequence");
    }
    const char* esc = nullptr;
    switch (c) {
      case '"':
        esc = "\\\"";
        break;
      case '\\':
        esc = "\\\\";
        break;
      case '\a':
        esc = "\\a";
        break;
      case '\b':
        esc = "\\b";
        break;
      case '\f':
        esc = "\\f";
        break;
      case '\n':
        esc = "\\n";
        break;
      case '\r':
        esc = "\\r";
        break;
      case '\t':
        esc = "\\t";
        break;
      case '\v':
        esc = "\\v";
        break;
    }
    if (esc != nullptr) {
      out += esc;
    } else if (c < 0x20 || c >= 0x7F) {
      char buf[8];
      // Two digits keep the leading zero: byte 0x01 gives \x01.
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace mervane::testing
