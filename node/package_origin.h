// Where the installed mervane package came from, for the fixes that tell an
// operator to install it again. A package from a configured apt repository
// is installed again by name; one installed from a file is installed again
// from the file that scripts/package.sh leaves in the checkout's dist/,
// named with the installed version and architecture (or, with no package
// installed, with this build's version and any release's suffix).
//
// Reads dpkg's status file and asks `apt-cache policy mervane` (read-only,
// with a time limit) which sources offer the installed version; any source
// but dpkg's status file is a repository. When apt-cache is missing, fails
// or takes too long, the package counts as installed from a file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mervane::node {

struct InstalledPackage {
  std::string version;       // e.g. 0.1.0~deb12
  std::string architecture;  // e.g. amd64
};

// The mervane stanza of dpkg's status text, when it is installed ("install
// ok installed"); nullopt otherwise.
std::optional<InstalledPackage> installedPackage(std::string_view status);

// Whether `apt-cache policy mervane`'s text offers the installed version
// (the "***" row) from a source other than /var/lib/dpkg/status.
bool installedFromRepository(std::string_view policy);

// What apt-get installs again: "mervane" when fromRepository, else the
// file in the checkout's dist/ (./dist/mervane_<version>_<arch>.deb).
std::string reinstallTarget(const std::optional<InstalledPackage>& installed, bool fromRepository);

// The command that installs the package on this node again, with apt-get's
// options (e.g. "-o Dpkg::Options::=--force-confnew"): "apt-get install
// --reinstall [OPTIONS] TARGET", TARGET found out once per process.
std::string installFix(std::string_view aptOptions = {});

}  // namespace mervane::node
