// containerd's configuration as containerd itself reads it, and the edits of
// its two routes: the runtime handler "mervane" (for a RuntimeClass) and CDI
// in its CRI plugin.
//
// containerd reads config.toml, then every file its `imports` name (relative
// to config.toml's directory, glob patterns expanded; an imported file's own
// imports after it); there is no default import (containerd 2.1's
// `config default` says `imports = []`). How it merges them and where the
// CRI settings are depend on the release and the file's `version`:
//
//   containerd 1.6, 1.7  version 2; an imported file's plugin section
//                        replaces that section as a whole, so the CRI
//                        settings are those of the last file that has the
//                        section, and an edit that is to take effect goes
//                        there.
//   containerd 2         version 3 (its `config dump` always prints this
//                        layout), a version-2 or version-1 file migrated to
//                        it at each start; imports merge key by key, so the
//                        last file that sets a key wins, and a file naming
//                        one runtime leaves the others.
//
// The layouts are values (CriLayout), the releases' differences named gates
// (kContainerd*), so that no number of either is spelled out elsewhere.
#pragma once

#include <boost/json/object.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "node/documents/document.h"

namespace mervane::node {

inline constexpr const char* kHandlerName = "mervane";

// Where a configuration version keeps the CRI settings mervane-node edits:
// the runtimes (containerd.runtimes, containerd.default_runtime_name),
// enable_cdi and cdi_spec_dirs are all in one plugin's section.
struct CriLayout {
  int version;         // the file's `version = N`
  const char* plugin;  // that section: plugins."<plugin>"
};
inline constexpr CriLayout kLayout2{2, "io.containerd.grpc.v1.cri"};
inline constexpr CriLayout kLayout3{3, "io.containerd.cri.v1.runtime"};

// The CRI section of layout, and keys within it.
Key criKey(const CriLayout& layout, std::initializer_list<std::string> rest = {});
// key, a key of the CRI section in layout from, as layout to names it; any
// other key as it is.
Key inLayout(const Key& key, const CriLayout& from, const CriLayout& to);

// A release, "<major>.<minor>", where containerd's behaviour changes.
struct Gate {
  int major;
  int minor;
};
inline constexpr Gate kContainerdOldest{1, 6};   // the oldest mervane-node edits for
inline constexpr Gate kContainerdCdi{1, 7};      // CDI in the CRI plugin
inline constexpr Gate kContainerdLayout3{2, 0};  // version 3, key-by-key imports, CDI on
inline constexpr Gate kContainerdUnknown{3, 0};  // the first mervane-node does not know

// A program's version: the first "<major>.<minor>" in its --version text.
struct Version {
  int major = 0;
  int minor = 0;
  std::string text;  // the dotted version as printed ("1.6.20~ds1"), "" when none
  bool atLeast(int ma, int mi) const { return major > ma || (major == ma && minor >= mi); }
  bool atLeast(Gate g) const { return atLeast(g.major, g.minor); }
};
Version parseVersion(std::string_view versionOutput);

// What an installed containerd does with its configuration.
struct ContainerdRelease {
  Version version;
  const CriLayout* dump = &kLayout2;  // the layout of its `config dump`
  bool keyMerge = false;              // imports merge key by key (else a plugin's section whole)
  bool cdi = false;                   // has CDI in the CRI plugin
  bool cdiByDefault = false;          // enable_cdi is true unless a file says otherwise
  const CriLayout* layoutOfNew = &kLayout2;  // the layout of a config.toml it would be given
  bool missingImportFails = true;            // an import that names no file stops it (1.x;
                                             // 2.1.9's config dump reads on without it)
};
// Errors: "unsupported: containerd <v>: ..." for a release before 1.6 or
// from 3.0 on.
Result<ContainerdRelease> containerdRelease(const Version& version);

struct ConfigFile {
  std::string path;
  boost::json::object doc;
};

struct ContainerdConfig {
  std::string main;
  bool mainExists = false;
  boost::json::object mainDoc;
  std::vector<ConfigFile> imports;   // in the order containerd merges them
  std::vector<std::string> missing;  // imports entries that name no file
  // The file whose CRI settings (in layout) containerd uses: the last that
  // has the section. With key-by-key merging this is the file whose keys win.
  std::string criOwner(const CriLayout& layout) const;
  const boost::json::object& doc(const std::string& path) const;
};

// Reads config.toml at main and what it imports. A main file that is not
// there is an empty configuration (containerd's defaults). Errors: those of
// readFileIfExists and parseToml.
Result<ContainerdConfig> readContainerdConfig(const std::string& main);

// The layout of the files containerd reads for this config.toml: its
// `version` (none where it is not there: the release's own). Errors:
// "unsupported: <path>: ..." for version 1 (or none), a version the release
// does not read, or one mervane-node does not know.
Result<const CriLayout*> configLayout(const ContainerdConfig& config,
                                      const ContainerdRelease& release);

// The layout containerd reads the CRI settings of all its files in. Where
// imports merge key by key (containerd 2), `version` is merged as any key:
// the last file in the merge order that says one gives the whole its
// version, and a section of the other layout is then not migrated but
// ignored (a version 3 drop-in read last makes config.toml's version 2 CRI
// settings unknown keys, and a version 2 one read last turns a version 3
// whole into version 2, migrated). Elsewhere, config.toml's (main).
const CriLayout& effectiveLayout(const ContainerdConfig& config, const ContainerdRelease& release,
                                 const CriLayout& main);

// The files (config.toml or imports) whose version differs from the
// effective layout's, so that containerd ignores their CRI settings: each
// with its first CRI key, as "<file>: <key>".
std::vector<std::string> filesOfOtherLayout(const ContainerdConfig& config,
                                            const CriLayout& effective);

// The configuration containerd would run with: `containerd --config <path>
// config dump`, read; for a path that is not there, that of a file holding
// `version = <version>` alone (containerd's defaults). Errors: "containerd
// config dump of <path>: <its last lines>" when containerd refuses the file.
Result<boost::json::object> containerdDump(const std::string& path, int version = 2);

// The version of the installed containerd. Errors: "run containerd: ...".
Result<Version> containerdVersion();

// A table with every empty string, zero, false, empty list and empty table
// taken out, recursively: containerd's dump writes every field, and a field
// left out of a runtime's table reads as that same zero value.
boost::json::value withoutZeroValues(const boost::json::value& v);

// What the document of the CRI section's owner (in layout file) needs for
// the handler: the runtime table "mervane", a copy of the effective default
// runtime's (from dump, in release.dump's layout) with the base runtime spec
// baseSpec. Where imports replace a section whole (containerd 1.x) and the
// owner has no runtimes table of its own, the effective runtimes come with
// it: a runtimes table then replaces containerd's list as a whole, and the
// default runtime must stay in it. The keys are file's. Errors:
// "containerd's default runtime <name> is not configured".
Result<std::vector<std::pair<Key, boost::json::value>>> handlerWants(
    const boost::json::object& owner, const boost::json::object& dump, const std::string& baseSpec,
    const ContainerdRelease& release, const CriLayout& file);

// What the owner (in layout file) needs for CDI, from what dump shows:
// enable_cdi where it is not true, and cdi_spec_dirs holding cdiDir (added
// to the effective list) where it lacks it. Empty: CDI is on as it is.
std::vector<std::pair<Key, boost::json::value>> cdiWants(const boost::json::object& dump,
                                                         const std::string& cdiDir,
                                                         const CriLayout& dumpLayout,
                                                         const CriLayout& file);

// containerd's default OCI spec (the JSON `ctr oci spec` prints) with the
// hook added at createRuntime, once. Errors: "containerd's default spec:
// ...".
Result<boost::json::object> baseSpecWithHook(std::string_view defaultSpec, const std::string& hook);

// Whether a base runtime spec runs hook at createRuntime.
bool specHasHook(const boost::json::object& spec, const std::string& hook);

}  // namespace mervane::node
