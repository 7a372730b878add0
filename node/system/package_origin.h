// Where the installed mervane package came from, for the fixes that tell an
// operator to install it again. A package from a configured apt repository
// is installed again by name; one installed from a file is installed again
// from the file that scripts/package.sh leaves in the checkout's dist/,
// named with the installed version and architecture (or, with no package
// installed, with this build's version and any release's suffix).
//
// Asks dpkg-query for the installed version and `apt-cache policy mervane`
// which sources offer it (both read-only, each with a time limit); a source
// named by a URI is a repository, dpkg's own status file is not. When either is missing,
// fails or takes too long, the package counts as installed from a file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mervane::node {

struct InstalledPackage {
  std::string version;       // e.g. 0.1.0~deb12
  std::string architecture;  // e.g. amd64
};

// The format kDpkgQueryFormat gives dpkg-query -W for the package:
// "<status> <version> <architecture>".
inline constexpr const char* kDpkgQueryFormat = "${db:Status-Status} ${Version} ${Architecture}";

// The package in dpkg-query's line, when its status is "installed";
// nullopt otherwise (not installed, removed with its conffiles kept, half
// installed, no line).
std::optional<InstalledPackage> installedPackage(std::string_view query);

// Whether `apt-cache policy mervane`'s text offers the installed version
// (the "***" row) from a source named by a URI, not only from dpkg's status
// file.
bool installedFromRepository(std::string_view policy);

// What apt-get installs again: "mervane" when fromRepository, else the
// file in the checkout's dist/ (./dist/mervane_<version>_<arch>.deb).
std::string reinstallTarget(const std::optional<InstalledPackage>& installed, bool fromRepository);

// The command that installs the package on this node again, with apt-get's
// options (e.g. "-o Dpkg::Options::=--force-confnew"): "apt-get install
// --reinstall [OPTIONS] TARGET", TARGET found out once per process.
std::string installFix(std::string_view aptOptions = {});

}  // namespace mervane::node
