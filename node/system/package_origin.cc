#include "node/system/package_origin.h"

#include <vector>

#include "node/system/exec.h"

#ifndef MERVANE_VERSION
#error "MERVANE_VERSION must name the project's version (node/CMakeLists.txt)"
#endif

namespace mervane::node {
namespace {

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  for (s = trim(s); !s.empty(); s = trim(s)) {
    auto end = s.find_first_of(" \t");
    out.push_back(s.substr(0, end));
    if (end == std::string_view::npos) break;
    s.remove_prefix(end);
  }
  return out;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The architecture dpkg gives this build's machine.
constexpr const char* kArchitecture =
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#else
    "*";
#endif

constexpr int kToolSeconds = 10;

}  // namespace

std::optional<InstalledPackage> installedPackage(std::string_view query) {
  auto w = words(query);
  if (w.size() != 3 || w[0] != "installed") return std::nullopt;
  return InstalledPackage{std::string(w[1]), std::string(w[2])};
}

bool installedFromRepository(std::string_view policy) {
  // The version table: a version row ("***" marks the installed one, then
  // the version and its priority), each followed by its sources' rows
  // (a priority, then a URI or a path, then the suite and index).
  bool inInstalled = false;
  for (std::string_view line : lines(policy)) {
    auto w = words(line);
    if (w.empty()) continue;
    if (w[0] == "***") {
      inInstalled = true;
      continue;
    }
    if (!inInstalled) continue;
    bool sourceRow = w.size() >= 2 && allDigits(w[0]) &&
                     (w[1].front() == '/' || w[1].find(':') != std::string_view::npos);
    if (!sourceRow) break;  // the next version's row, or the end of the table
    // A repository's source is a URI (http://, file:/, ...); dpkg's status
    // file, which lists what is installed, is a plain path.
    if (w[1].find(':') != std::string_view::npos) return true;
  }
  return false;
}

std::string reinstallTarget(const std::optional<InstalledPackage>& installed, bool fromRepository) {
  if (installed && fromRepository) return "mervane";
  if (!installed) {
    return std::string("./dist/mervane_") + MERVANE_VERSION + "~deb*_" + kArchitecture + ".deb";
  }
  std::string arch = installed->architecture.empty() ? kArchitecture : installed->architecture;
  return "./dist/mervane_" + installed->version + "_" + arch + ".deb";
}

std::string installFix(std::string_view aptOptions) {
  static const std::string target = [] {
    std::optional<InstalledPackage> installed;
    if (haveProgram("dpkg-query")) {
      auto query =
          runProgram({"dpkg-query", "-W", "-f", kDpkgQueryFormat, "mervane"}, kToolSeconds);
      if (query && query->status == 0) installed = installedPackage(query->out);
    }
    bool fromRepository = false;
    if (installed && haveProgram("apt-cache")) {
      auto policy = runProgram({"apt-cache", "policy", "mervane"}, kToolSeconds);
      fromRepository = policy && policy->status == 0 && installedFromRepository(policy->out);
    }
    return reinstallTarget(installed, fromRepository);
  }();
  std::string fix = "apt-get install --reinstall ";
  if (!aptOptions.empty()) fix.append(aptOptions).append(" ");
  return fix + target;
}

}  // namespace mervane::node
