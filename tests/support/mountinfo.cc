#include "tests/support/mountinfo.h"

#include <fstream>
#include <stdexcept>

namespace mervane::testsupport {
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

}  // namespace mervane::testsupport
