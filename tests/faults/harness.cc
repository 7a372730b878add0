#include "tests/faults/harness.h"

#include <filesystem>
#include <stdexcept>

namespace mervane::testing {
namespace {

std::string jsonString(const std::string& s) {
  std::string out = "\"";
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

std::string Container::state(const std::string& id) const {
  return R"({"ociVersion":"1.3.0","id":)" + jsonString(id) + R"(,"status":"creating","pid":)" +
         std::to_string(pid()) + R"(,"bundle":)" + jsonString(bundle_) + "}";
}

void makeDriverBundle(const std::vector<Entry>& entries) {
  std::filesystem::remove_all(kDriverBundle);
  buildTree(kDriverBundle, entries);
}

std::string quoteAscii(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c >= 0x7F) throw std::invalid_argument("quoteAscii: non-ASCII text");
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace mervane::testing
