// containerd's configuration as containerd itself reads it, and the edits of
// its two routes: the runtime handler "mervane" (for a RuntimeClass) and CDI
// in its CRI plugin.
//
// containerd (1.6 and 1.7, configuration version 2) reads config.toml, then
// every file its `imports` name (relative to config.toml's directory, glob
// patterns expanded; an imported file's own imports after it), and merges
// each into what it read before, with one exception that matters here: a
// plugin's section in an imported file replaces that section as a whole. So
// the CRI plugin's settings are those of the last file that has the section,
// and an edit that is to take effect goes there.
#pragma once

#include <boost/json/object.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "node/document.h"

namespace mervane::node {

inline constexpr const char* kCriPlugin = "io.containerd.grpc.v1.cri";
inline constexpr const char* kHandlerName = "mervane";

// The CRI plugin's section, and keys within it.
Key criKey(std::initializer_list<std::string> rest = {});

// A program's version: the first "<major>.<minor>" in its --version text.
struct Version {
  int major = 0;
  int minor = 0;
  std::string text;  // the dotted version as printed ("1.6.20~ds1"), "" when none
  bool atLeast(int ma, int mi) const { return major > ma || (major == ma && minor >= mi); }
};
Version parseVersion(std::string_view versionOutput);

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
  // The file whose CRI section containerd uses.
  std::string criOwner() const;
  const boost::json::object& doc(const std::string& path) const;
};

// Reads config.toml at main and what it imports. A main file that is not
// there is an empty configuration (containerd's defaults). Errors: those of
// readFileIfExists and parseToml.
Result<ContainerdConfig> readContainerdConfig(const std::string& main);

// The configuration containerd would run with: `containerd --config <path>
// config dump`, read. Errors: "containerd config dump of <path>: <its last
// lines>" when containerd refuses the file.
Result<boost::json::object> containerdDump(const std::string& path);

// The version of the installed containerd. Errors: "run containerd: ...".
Result<Version> containerdVersion();

// A table with every empty string, zero, false, empty list and empty table
// taken out, recursively: containerd's dump writes every field, and a field
// left out of a runtime's table reads as that same zero value.
boost::json::value withoutZeroValues(const boost::json::value& v);

// What the document of the CRI section's owner needs for the handler: the
// runtime table "mervane", a copy of the effective default runtime's (from
// dump) with the base runtime spec baseSpec. Where the owner has no runtimes
// table of its own, the effective runtimes come with it: a runtimes table
// replaces containerd's list as a whole, and the default runtime must stay
// in it. Errors: "containerd's default runtime <name> is not configured".
Result<std::vector<std::pair<Key, boost::json::value>>> handlerWants(
    const boost::json::object& owner, const boost::json::object& dump, const std::string& baseSpec);

// What the owner needs for CDI: enable_cdi, and cdi_spec_dirs holding
// cdiDir (added to the effective list when it lacks it).
std::vector<std::pair<Key, boost::json::value>> cdiWants(const boost::json::object& dump,
                                                         const std::string& cdiDir);

// containerd's default OCI spec (the JSON `ctr oci spec` prints) with the
// hook added at createRuntime, once. Errors: "containerd's default spec:
// ...".
Result<boost::json::object> baseSpecWithHook(std::string_view defaultSpec, const std::string& hook);

// Whether a base runtime spec runs hook at createRuntime.
bool specHasHook(const boost::json::object& spec, const std::string& hook);

}  // namespace mervane::node
