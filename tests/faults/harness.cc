#include "tests/faults/harness.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace mervane::testing {
namespace {

// mountinfo escapes blanks, tabs, newlines and backslashes as \ooo.
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 3), nullptr, 8)));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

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

std::vector<MountEntry> mountsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/mountinfo");
  if (!in) throw std::runtime_error("cannot read mountinfo of pid " + std::to_string(pid));
  std::vector<MountEntry> out;
  std::string line;
  while (std::getline(in, line)) {
    // Fields are separated by single blanks; names may hold any other byte
    // (vertical tab, form feed, carriage return), so no whitespace split.
    std::vector<std::string> f;
    for (size_t i = 0;;) {
      size_t j = line.find(' ', i);
      f.push_back(line.substr(i, j == std::string::npos ? std::string::npos : j - i));
      if (j == std::string::npos) break;
      i = j + 1;
    }
    if (f.size() < 7) throw std::runtime_error("short mountinfo line: " + line);
    MountEntry m;
    m.root = unescape(f[3]);
    m.point = unescape(f[4]);
    m.readOnly = f[5] == "ro" || f[5].starts_with("ro,");
    size_t sep = 6;
    while (sep < f.size() && f[sep] != "-") ++sep;
    if (sep + 1 < f.size()) m.fsType = f[sep + 1];
    m.line = line;
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<MountEntry> mountsBeneath(pid_t pid, const std::string& dir) {
  std::vector<MountEntry> out;
  for (auto& m : mountsOf(pid)) {
    if (m.point == dir || m.point.starts_with(dir + "/")) out.push_back(std::move(m));
  }
  return out;
}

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
