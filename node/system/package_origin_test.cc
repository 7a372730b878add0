/*
 * Holds the parsing and the wording behind the reinstall advice to sample text. The first two
 * tests walk tables of dpkg-query lines and apt-cache policy texts, and the third gives
 * reinstallTarget fixed values, so none of them depends on which packages the machine has. The
 * last calls installFix, whose target does depend on the machine, and so compares two of its
 * results with each other.
 */
#include "node/system/package_origin.h"

#include <gtest/gtest.h>

#include <string>

namespace mervane::node {
namespace {

TEST(InstalledPackage, TakesAnInstalledPackageOnly) {
  struct Case {
    const char* name;
    const char* query;
    std::optional<std::string> version, arch;
  };
  // The "never installed" row ends in two spaces because the query format still prints its
  // separators when version and architecture are empty.
  const Case cases[] = {
      {"installed", "installed 0.1.0~deb13 arm64", "0.1.0~deb13", "arm64"},
      {"removed, conffiles kept", "config-files 0.1.0~deb12 amd64", std::nullopt, std::nullopt},
      {"half installed", "half-installed 0.1.0~deb12 amd64", std::nullopt, std::nullopt},
      {"never installed", "not-installed  ", std::nullopt, std::nullopt},
      {"no line", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = installedPackage(c.query);
    // An ASSERT, so that the dereferences of c.version and c.arch below are reached only when the
    // row expects a package.
    ASSERT_EQ(got.has_value(), c.version.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->version, *c.version) << c.name;
      EXPECT_EQ(got->architecture, *c.arch) << c.name;
    }
  }
}

TEST(InstalledFromRepository, ReadsTheInstalledVersionsSources) {
  struct Case {
    const char* name;
    const char* policy;
    bool repository;
  };
  // A source line belongs to the version row above it. In the "newer version" case the https line
  // stands before the "***" row, and in the "older version" case the file: line follows a later
  // version row; neither counts for the installed version.
  const Case cases[] = {
      {"from the repository",
       "mervane:\n  Installed: 0.1.0~deb12\n  Candidate: 0.1.0~deb12\n  Version table:\n"
       " *** 0.1.0~deb12 500\n        500 http://127.0.0.1:8080 bookworm/main amd64 Packages\n"
       "        100 /var/lib/dpkg/status\n",
       true},
      {"from a file",
       "mervane:\n  Installed: 0.1.0~deb12\n  Candidate: 0.1.0~deb12\n  Version table:\n"
       " *** 0.1.0~deb12 100\n        100 /var/lib/dpkg/status\n",
       false},
      // The repository offers another version than the one installed.
      {"a file, a newer version in the repository",
       "mervane:\n  Installed: 0.1.0~deb12\n  Candidate: 0.2.0~deb12\n  Version table:\n"
       "     0.2.0~deb12 500\n        500 https://apt.example.org/mervane bookworm/main amd64 "
       "Packages\n *** 0.1.0~deb12 100\n        100 /var/lib/dpkg/status\n",
       false},
      {"a file, an older version in the repository",
       "mervane:\n  Installed: 0.2.0~deb12\n  Candidate: 0.2.0~deb12\n  Version table:\n"
       " *** 0.2.0~deb12 100\n        100 /var/lib/dpkg/status\n     0.1.0~deb12 500\n"
       "        500 file:/srv/mervane bookworm/main amd64 Packages\n",
       false},
      {"a local repository",
       " *** 0.1.0~deb12 500\n        500 file:/srv/mervane bookworm/main "
       "amd64 Packages\n        100 /var/lib/dpkg/status\n",
       true},
      {"not installed",
       "mervane:\n  Installed: (none)\n  Candidate: 0.1.0~deb12\n"
       "  Version table:\n     0.1.0~deb12 500\n        500 http://h bookworm/main "
       "amd64 Packages\n",
       false},
      {"no output", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(installedFromRepository(c.policy), c.repository) << c.name;
}

TEST(ReinstallTarget, NamesThePackageOrItsFile) {
  InstalledPackage p{"0.1.0~deb13", "arm64"};
  EXPECT_EQ(reinstallTarget(p, true), "mervane");
  EXPECT_EQ(reinstallTarget(p, false), "./dist/mervane_0.1.0~deb13_arm64.deb");
  // Not installed: any release's package of this version for this machine.
  std::string none = reinstallTarget(std::nullopt, true);
  // With no package installed the repository flag, true here, makes no difference: the target is
  // still a file. The "*" is literal text in the result, and rfind from position 0 tests for a
  // prefix.
  EXPECT_EQ(none.rfind(std::string("./dist/mervane_") + MERVANE_VERSION + "~deb*_", 0), 0u) << none;
  EXPECT_TRUE(none.ends_with("_amd64.deb") || none.ends_with("_arm64.deb")) << none;
}

TEST(InstallFix, PutsTheOptionsBeforeTheTarget) {
  std::string plain = installFix();
  ASSERT_EQ(plain.rfind("apt-get install --reinstall ", 0), 0u) << plain;
  std::string target = plain.substr(std::string("apt-get install --reinstall ").size());
  // The target is cut from the plain command, so the test holds whether this machine yields the
  // package name or a file.
  EXPECT_EQ(installFix("-o Dpkg::Options::=--force-confnew"),
            "apt-get install --reinstall -o Dpkg::Options::=--force-confnew " + target);
}

}  // namespace
}  // namespace mervane::node
