// mervane-node's commands run on a temporary root, with stand-in containerd,
// ctr, dockerd and systemctl programs (node/cli/testdata/standin) first on PATH:
// files before, the runs, files after, byte for byte.
#include "node/cli/command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "node/cli/install.h"
#include "node/routes/engine.h"
#include "node/routes/layout.h"
#include "node/routes/route_parts.h"
#include "node/system/exec.h"
#include "node/system/record.h"
#include "node/system/transaction.h"
#include "tests/support/node_standins.h"
#include "tests/support/privileged.h"
#include "tests/support/tree.h"

// The rows leave out the checks they do not make.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace mervane::node {
namespace {

namespace fs = std::filesystem;
using testsupport::cdiText;
using testsupport::put;
using testsupport::TempDir;

std::optional<std::string> slurp(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces every "{name}" in text by its value.
std::string expand(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : values) {
    std::string p = "{" + name + "}";
    for (size_t at = 0; (at = text.find(p, at)) != std::string::npos; at += value.size())
      text.replace(at, p.size(), value);
  }
  return text;
}

// A node under a temporary directory: its paths, the installed hook and
// wrapper, the package's CDI file, the stand-ins first on PATH.
class Node {
 public:
  Node() {
    paths_.containerdConfig = root("/etc/containerd/config.toml");
    paths_.baseSpec = root("/etc/containerd/mervane-base-spec.json");
    paths_.dockerConfig = root("/etc/docker/daemon.json");
    paths_.record = root("/var/lib/mervane/node.json");
    paths_.cdiDirs = {root("/etc/cdi"), root("/var/run/cdi")};
    paths_.hooksDirs = {root("/usr/share/containers/oci/hooks.d")};
    paths_.bundle = root("/run/nvidia-bundle");
    paths_.hook = root("/usr/libexec/oci/hooks.d/mervane");
    paths_.runcWrapper = root("/usr/libexec/mervane/mervane-runc");
    paths_.readyFile = root("/etc/kubernetes/node-feature-discovery/features.d/mervane");
    for (const auto& exe : {paths_.hook, paths_.runcWrapper}) {
      put(exe, "#!/bin/sh\n");
      ::chmod(exe.c_str(), 0755);
    }
    put(root("/etc/cdi/mervane.json"),
        R"({"cdiVersion": "0.6.0", "kind": "mervane.dev/bundle", "devices": [{"name": "all",
            "containerEdits": {"hooks": [{"hookName": "createRuntime", "path": ")" +
            paths_.hook + R"("}]}}]})");
  }
  std::string root(const std::string& path) const { return dir_.path() + path; }
  const NodePaths& paths() const { return paths_; }

  // The node as the installer image's mervane-node sees it: its own files
  // under <root>/image/opt/mervane, the node's prefix <root>/opt/mervane, a
  // systemd that runs, a bundle.
  void asInstaller() {
    paths_.prefix = root("/image/opt/mervane");
    paths_.hook = paths_.prefix + "/libexec/oci/hooks.d/mervane";
    paths_.nodePrefix = root("/opt/mervane");
    paths_.systemd = root("/run/systemd/system");
    paths_.readyFile = root("/etc/kubernetes/node-feature-discovery/features.d/mervane");
    put(paths_.prefix + "/sbin/mervane-node", "node v2\n");
    put(paths_.hook, "hook v2\n");
    put(paths_.prefix + "/share/cdi/mervane.json", cdiText(root("/opt/mervane")));
    fs::remove(root("/etc/cdi/mervane.json"));
    fs::create_directories(paths_.systemd);
    fs::create_directories(paths_.bundle);
  }

  struct Run {
    int status;
    std::string out, err;
  };
  Run run(const std::vector<std::string>& args) const {
    std::ostringstream out, err;
    Io io{out, err};
    int status = runCommand(args, paths_, io);
    return {status, out.str(), err.str()};
  }

  // Every regular file and symlink under the root's etc/ but the package's
  // files: path -> content ("-> target" for a link).
  std::map<std::string, std::string> etc() const {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root("/etc"))) {
      std::string p = e.path().string().substr(dir_.path().size());
      if (p == "/etc/cdi/mervane.json") continue;
      if (e.is_symlink()) {
        files[p] = "-> " + fs::read_symlink(e.path()).string();
      } else if (e.is_regular_file()) {
        files[p] = slurp(e.path()).value_or("?");
      }
    }
    return files;
  }

 private:
  TempDir dir_;
  NodePaths paths_;
};

// The stand-ins first on PATH, their knobs set, and containerd's trial
// stood in by the stand-in containerd's answer, for one test.
class StandIns : public testsupport::NodeStandIns {
 public:
  explicit StandIns(const std::map<std::string, std::string>& env = {})
      : NodeStandIns(MERVANE_NODE_STANDINS, env) {}
};

constexpr const char* kCommented = R"(# Owned by the platform team: do not replace this file.
# Reviewed 2026-11-02.
version = 2

[plugins]
  # The CRI plugin: images, networks.
  [plugins."io.containerd.grpc.v1.cri"]
    sandbox_image = "registry.example/pause:3.9"   # pinned
    [plugins."io.containerd.grpc.v1.cri".cni]
      bin_dir = "/usr/lib/cni"
      conf_dir = "/etc/cni/net.d"
  [plugins."io.containerd.internal.v1.opt"]
    path = "/var/lib/containerd/opt"
)";

// One step of a row: files written (by "another program"), then a command
// run, and what it must show.
struct Step {
  std::map<std::string, std::string> write;  // path under root -> text ({root} replaced)
  std::vector<std::string> args;
  int status = 0;
  std::vector<std::string> says;              // in stdout or stderr, {root} replaced
  std::map<std::string, std::string> has;     // path -> text its content holds
  std::map<std::string, std::string> hasNot;  // path -> text its content lacks
  std::vector<std::string> saysNot;           // in neither stdout nor stderr
};

// A containerd release, and the configuration version of the row's files
// under it. In the row's texts, {version} is that version, {cri} the plugin
// of its CRI settings; {runc} the default runtime's table that a handler
// edit copies where imports replace a section whole (containerd 1.x), and
// {sandboxer} the default runtime's sandboxer that containerd 2 shows (a key
// of version 3 files only).
struct Under {
  const char* containerd;
  int version;
};
constexpr Under k17{"1.7.24", 2};
constexpr Under k21v2{"2.1.9", 2};
constexpr Under k21v3{"2.1.9", 3};

std::map<std::string, std::string> placeholders(const Under& u, const std::string& root) {
  bool two = u.containerd[0] >= '2';
  std::string cri = u.version >= 3 ? "io.containerd.cri.v1.runtime" : "io.containerd.grpc.v1.cri";
  return {{"root", root},
          {"version", std::to_string(u.version)},
          {"cri", cri},
          {"runc",
           two ? ""
               : "[plugins.\"" + cri +
                     "\".containerd.runtimes.runc]\nruntime_type = \"io.containerd.runc.v2\"\n"},
          {"sandboxer", two && u.version >= 3 ? "sandboxer = \"podsandbox\"\n" : ""}};
}

struct Row {
  const char* name;
  std::map<std::string, std::string> files;  // before: path under root -> text
  std::map<std::string, std::string> links;  // path under root -> target
  std::map<std::string, std::string> env;    // the stand-ins' knobs ({root} replaced)
  std::vector<Step> steps;
  // After the last step: path -> text, kSame, kGone or kSpecWithHook. Every
  // other file under etc/ must be as the row or its last step wrote it.
  std::map<std::string, std::string> after;
  // The releases and configuration versions the row runs under, each in a
  // node of its own.
  std::vector<Under> under = {k17};
};

constexpr const char* kSame = "\x01same";  // as the row or its last step wrote it
constexpr const char* kGone = "\x01gone";
constexpr const char* kSpecWithHook = "\x01spec";  // a base spec that runs the hook

// containerd 2.1.9's own `containerd config default`, reduced to the
// settings that matter here (literal strings and indentation as it writes
// them), its CDI directories under the test's root.
constexpr const char* kDefault21 = R"(version = 3
root = '/var/lib/containerd'
state = '/run/containerd'
imports = []

[plugins]
  [plugins.'io.containerd.cri.v1.images']
    snapshotter = 'overlayfs'

    [plugins.'io.containerd.cri.v1.images'.pinned_images]
      sandbox = 'registry.k8s.io/pause:3.10'

  [plugins.'io.containerd.cri.v1.runtime']
    enable_cdi = true
    cdi_spec_dirs = ['{root}/etc/cdi', '{root}/var/run/cdi']

    [plugins.'io.containerd.cri.v1.runtime'.containerd]
      default_runtime_name = 'runc'

      [plugins.'io.containerd.cri.v1.runtime'.containerd.runtimes]
        [plugins.'io.containerd.cri.v1.runtime'.containerd.runtimes.runc]
          runtime_type = 'io.containerd.runc.v2'
          base_runtime_spec = ''
          sandboxer = 'podsandbox'

          [plugins.'io.containerd.cri.v1.runtime'.containerd.runtimes.runc.options]
            SystemdCgroup = false

    [plugins.'io.containerd.cri.v1.runtime'.cni]
      bin_dirs = ['/usr/lib/cni', '/opt/cni/bin']
      conf_dir = '/etc/cni/net.d'
)";

// Debian forky's /etc/containerd/config.toml for containerd 2.1.9: still
// version 2, which containerd 2 migrates at each start.
constexpr const char* kForky = R"(version = 2

[plugins]
  [plugins."io.containerd.grpc.v1.cri"]
    [plugins."io.containerd.grpc.v1.cri".cni]
      bin_dir = "/usr/lib/cni"
      conf_dir = "/etc/cni/net.d"
  [plugins."io.containerd.internal.v1.opt"]
    path = "/var/lib/containerd/opt"
)";

// An operator's version 3 file: runc's options and a pinned sandbox image
// here, CDI switched off in a drop-in.
constexpr const char* kOperator3 = R"(version = 3
imports = ["{root}/etc/containerd/conf.d/*.toml"]

[plugins."io.containerd.cri.v1.images".pinned_images]
  sandbox = "registry.example/pause:3.10"   # pinned

[plugins."io.containerd.cri.v1.runtime".containerd.runtimes.runc.options]
  SystemdCgroup = true
)";
constexpr const char* kOperator3Cdi = R"(# CDI off until the devices are reviewed.
[plugins."io.containerd.cri.v1.runtime"]
  enable_cdi = false
)";

// The node's CDI directories as containerd 2's defaults (it has /etc/cdi and
// /var/run/cdi).
constexpr const char* kNodeCdiDirs = "{root}/etc/cdi:{root}/var/run/cdi";

const std::string kConfig = "/etc/containerd/config.toml";
// "version = 2" with containerd-cdi enabled.
constexpr const char* kEnabledCdi =
    "version = 2\n\n[plugins.\"io.containerd.grpc.v1.cri\"]\nenable_cdi = true\n"
    "cdi_spec_dirs = [\"/etc/cdi\", \"/var/run/cdi\", \"{root}/etc/cdi\"]\n";
const std::string kSpec = "/etc/containerd/mervane-base-spec.json";
const std::string kDaemon = "/etc/docker/daemon.json";

std::vector<Row> rows() {
  return {
      {"an operator's commented file: only the route's lines, then given back byte for byte",
       {{kConfig, kCommented}},
       {},
       {},
       {{{},
         {"enable", "containerd-handler"},
         0,
         {"set plugins.\"io.containerd.grpc.v1.cri\".containerd"},
         {{kConfig, std::string(kCommented) +
                        "\n[plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.runc]\n"
                        "runtime_type = \"io.containerd.runc.v2\"\n"
                        "[plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.mervane]\n"
                        "runtime_type = \"io.containerd.runc.v2\"\n"
                        "base_runtime_spec = \"{root}/etc/containerd/mervane-base-spec.json\"\n"},
          {kSpec, "\"createRuntime\""}},
         {}},
        {{},
         {"enable", "containerd-cdi"},
         0,
         {"set plugins.\"io.containerd.grpc.v1.cri\".enable_cdi"},
         {{kConfig,
           "  [plugins.\"io.containerd.grpc.v1.cri\"]\n"
           "    sandbox_image = \"registry.example/pause:3.9\"   # pinned\n"
           "    enable_cdi = true\n"}},
         {}},
        {{}, {"disable", "--all"}, 0, {"removed {root}/etc/containerd/mervane-base-spec.json"}}},
       {{kConfig, kSame}, {kSpec, kGone}}},

      {"a CRI drop-in under a conf.d/* pattern: the edit goes there, no backup beside it",
       {{kConfig, "version = {version}\nimports = [\"{root}/etc/containerd/conf.d/*\"]\n"},
        {"/etc/containerd/conf.d/10-cri.toml",
         "version = {version}\n[plugins.\"{cri}\"]\n  enable_unprivileged_ports = true\n"}},
       {},
       {},
       {{{},
         {"enable", "containerd-handler"},
         0,
         {"(the old file: "
          "{root}/var/lib/mervane/backups{root}/etc/containerd/conf.d/10-cri.toml."},
         {{"/etc/containerd/conf.d/10-cri.toml", "runtimes.mervane]"}},
         {{kConfig, "runtimes.mervane"}}},
        {{}, {"enable", "containerd-handler"}, 0, {"containerd-handler: already enabled"}},
        {{},
         {"disable", "containerd-handler"},
         0,
         {"removed {root}/etc/containerd/mervane-base-spec.json"}}},
       {{kConfig, kSame}, {"/etc/containerd/conf.d/10-cri.toml", kSame}, {kSpec, kGone}},
       {k17}},

      {"a drop-in without a version line, as containerd reads it",
       {{kConfig, "version = 2\nimports = [\"{root}/etc/containerd/conf.d/*.toml\"]\n"},
        {"/etc/containerd/conf.d/cri.toml",
         "[plugins.\"io.containerd.grpc.v1.cri\"]\n  sandbox_image = \"p:1\"\n"}},
       {},
       {},
       {{{},
         {"enable", "containerd-cdi"},
         0,
         {"conf.d/cri.toml: set plugins.\"io.containerd.grpc.v1.cri\".enable_cdi"}},
        {{},
         {"disable", "containerd-cdi"},
         0,
         {"restored plugins.\"io.containerd.grpc.v1.cri\".enable_cdi"}}},
       {{kConfig, kSame}, {"/etc/containerd/conf.d/cri.toml", kSame}}},

      {"a handler the operator moved into config.toml: disable refuses while the handler is in "
       "effect, and the record keeps the route",
       {{kConfig, "version = {version}\nimports = [\"cri.toml\"]\n"},
        {"/etc/containerd/cri.toml", "version = {version}\n[plugins.\"{cri}\"]\n"}},
       {},
       {},
       {{{}, {"enable", "containerd-handler"}, 0, {}},
        // The operator copies the handler into config.toml.
        {{{kConfig,
           "version = {version}\n[plugins.\"{cri}\".containerd.runtimes.mervane]\n"
           "runtime_type = \"io.containerd.runc.v2\"\n"
           "base_runtime_spec = \"{root}/etc/containerd/mervane-base-spec.json\"\n"}},
         {"disable", "containerd-handler"},
         1,
         {"nothing was written", "still reports the handler mervane"}},
        {{}, {"check"}, 1, {"containerd-handler: enabled"}}},
       {{kSpec, kSpecWithHook},
        {"/etc/containerd/cri.toml",
         "version = {version}\n[plugins.\"{cri}\"]\n\n{runc}"
         "[plugins.\"{cri}\".containerd.runtimes.mervane]\nruntime_type = "
         "\"io.containerd.runc.v2\"\n{sandboxer}base_runtime_spec = "
         "\"{root}/etc/containerd/mervane-base-spec.json\"\n"},
        {kConfig, kSame}},
       {k17, k21v2, k21v3}},

      {"an operator's key beside the route's: SystemdCgroup kept, the handler goes",
       {{kConfig, "version = 2\n[plugins.\"io.containerd.grpc.v1.cri\"]\n"}},
       {},
       {},
       {{{}, {"enable", "containerd-handler"}, 0, {}},
        {{{kConfig,
           "version = 2\n[plugins.\"io.containerd.grpc.v1.cri\"]\n"
           "[plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.runc]\n"
           "runtime_type = \"io.containerd.runc.v2\"\n"
           "[plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.runc.options]\n"
           "SystemdCgroup = true\n"
           "[plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.mervane]\n"
           "runtime_type = \"io.containerd.runc.v2\"\n"
           "base_runtime_spec = \"{root}/etc/containerd/mervane-base-spec.json\"\n"}},
         {"disable", "containerd-handler"},
         0,
         {"restored plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.mervane",
          "left plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.runc as it is"},
         {{kConfig, "SystemdCgroup = true"}},
         {{kConfig, "runtimes.mervane"}}}},
       {{kSpec, kGone},
        {kConfig,
         "version = 2\n[plugins.\"io.containerd.grpc.v1.cri\"]\n"
         "[plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.runc]\n"
         "runtime_type = \"io.containerd.runc.v2\"\n"
         "[plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.runc.options]\n"
         "SystemdCgroup = true\n"}}},

      {"another runtime beside Docker's: kept, the route's runtime goes",
       {{kDaemon, "{\n  \"log-level\": \"warn\"\n}\n"}},
       {},
       {},
       {{{},
         {"enable", "docker-runtime"},
         0,
         {},
         {{kDaemon, "\"log-level\": \"warn\",\n  \"runtimes\": {"}}},
        {{{kDaemon,
           "{\n  \"log-level\": \"warn\",\n  \"runtimes\": {\n    \"mervane\": {\n"
           "      \"path\": \"{root}/usr/libexec/mervane/mervane-runc\"\n    },\n"
           "    \"other\": {\"path\": \"/usr/bin/crun\"}\n  }\n}\n"}},
         {"disable", "docker-runtime"},
         0,
         {"left runtimes as it is"}}},
       {{kDaemon,
         "{\n  \"log-level\": \"warn\",\n  \"runtimes\": {\n"
         "    \"other\": {\"path\": \"/usr/bin/crun\"}\n  }\n}\n"}}},

      {"a symlinked config.toml: edited where it leads, the link stays",
       {{"/etc/cm/config.toml", kCommented}},
       {{kConfig, "../cm/config.toml"}},
       {},
       {{{},
         {"enable", "containerd-cdi"},
         0,
         {"(the old file: {root}/var/lib/mervane/backups{root}/etc/cm/config.toml."},
         {{"/etc/cm/config.toml", "enable_cdi = true"}}},
        {{}, {"disable", "containerd-cdi"}, 0, {}}},
       {{kConfig, "-> ../cm/config.toml"}, {"/etc/cm/config.toml", kSame}}},

      {"no config.toml: containerd's defaults; enable makes the smallest file, disable "
       "removes it",
       {},
       {},
       {},
       {{{},
         {"enable", "containerd-cdi"},
         0,
         {"created {root}/etc/containerd/config.toml"},
         {{kConfig, kEnabledCdi}}},
        {{}, {"disable", "containerd-cdi"}, 0, {"removed {root}/etc/containerd/config.toml"}}},
       {{kConfig, kGone}}},

      {"a relative pattern is found from /, as containerd under systemd finds it",
       {{kConfig, "version = 2\nimports = [\"conf.d/*.toml\"]\n"},
        {"/etc/containerd/conf.d/cri.toml",
         "version = 2\n[plugins.\"io.containerd.grpc.v1.cri\"]\n"}},
       {},
       {},
       {{{},
         {"enable", "containerd-cdi"},
         0,
         {"config.toml: set plugins.\"io.containerd.grpc.v1.cri\""}},
        {{}, {"disable", "containerd-cdi"}, 0, {}}},
       {{"/etc/containerd/conf.d/cri.toml", kSame}, {kConfig, kSame}}},

      {"the owner moves between two enables: both files recorded, both undone",
       {{kConfig, "version = 2\n[plugins.\"io.containerd.grpc.v1.cri\"]\n"}},
       {},
       {},
       {{{}, {"enable", "containerd-cdi"}, 0, {}},
        {{{kConfig, "version = 2\nimports = [\"cri.toml\"]\n"},
          {"/etc/containerd/cri.toml", "version = 2\n[plugins.\"io.containerd.grpc.v1.cri\"]\n"}},
         {"enable", "containerd-handler"},
         0,
         {"cri.toml: set"}},
        {{}, {"disable", "--all"}, 0, {"removed {root}/etc/containerd/mervane-base-spec.json"}}},
       {{kConfig, "version = 2\nimports = [\"cri.toml\"]\n"},
        {"/etc/containerd/cri.toml", "version = 2\n[plugins.\"io.containerd.grpc.v1.cri\"]\n"},
        {kSpec, kGone}}},

      {"a file changed between read and replace: refused, every file as it was",
       {{kConfig, kCommented}},
       {},
       {{"STANDIN_TOUCH", "{root}/etc/containerd/config.toml"}},
       {{{},
         {"enable", "containerd-handler"},
         1,
         {"changed since mervane-node read it", "every file is as it was before this run"}}},
       {{kConfig, std::string(kCommented) + "# touched\n"},
        {"/etc/containerd/config.toml.touched", ""},
        {kSpec, kGone}},
       {k17, k21v2}},

      {"disable --all on a broken config.toml: Docker's route stays too",
       {{kConfig, "version = 2\n"}, {kDaemon, "{}\n"}},
       {},
       {},
       {{{}, {"enable", "containerd-cdi"}, 0, {}},
        {{}, {"enable", "docker-cdi"}, 0, {}},
        {{{kConfig, "version = 2\n[plugins\n"}},
         {"disable", "--all"},
         1,
         {"disable containerd-cdi:", "every file is as it was before this run"},
         {{kDaemon, "\"cdi\": true"}}},
        {{{kConfig, kEnabledCdi}}, {"disable", "--all"}, 0, {}}},
       {{kConfig, "version = 2\n"}, {kDaemon, "{}\n"}}},

      {"containerd 2.1's own default file (version 3): the handler's table alone, CDI on "
       "already",
       {{kConfig, kDefault21}},
       {},
       {{"STANDIN_CDI_DIRS", kNodeCdiDirs}},
       {{{},
         {"enable", "containerd-handler"},
         0,
         {"set plugins.\"io.containerd.cri.v1.runtime\".containerd.runtimes.mervane"},
         {{kConfig, std::string(kDefault21) +
                        "\n[plugins.\"io.containerd.cri.v1.runtime\".containerd.runtimes.mervane]\n"
                        "runtime_type = \"io.containerd.runc.v2\"\n"
                        "sandboxer = \"podsandbox\"\n"
                        "base_runtime_spec = \"{root}/etc/containerd/mervane-base-spec.json\"\n"}}},
        {{}, {"enable", "containerd-cdi"}, 0, {"containerd-cdi: already enabled"}},
        {{},
         {"check"},
         1,
         {"(version 3)", "containerd-handler: enabled", "containerd-cdi: enable_cdi = true"},
         {},
         {},
         {"unsupported", "containerd-handler: not set up"}},
        {{}, {"disable", "--all"}, 0, {"removed {root}/etc/containerd/mervane-base-spec.json"}}},
       {{kConfig, kSame}, {kSpec, kGone}},
       {k21v3}},

      {"containerd 2: the handler in a drop-in of its own that a pattern of config.toml finds",
       {{kConfig, "version = {version}\nimports = [\"{root}/etc/containerd/conf.d/*.toml\"]\n"},
        {"/etc/containerd/conf.d/10-cri.toml",
         "version = {version}\n[plugins.\"{cri}\"]\n  enable_unprivileged_ports = true\n"}},
       {},
       {},
       {{{},
         {"enable", "containerd-handler"},
         0,
         {"created {root}/etc/containerd/conf.d/mervane.toml"},
         {{"/etc/containerd/conf.d/mervane.toml",
           "version = {version}\n\n[plugins.\"{cri}\".containerd.runtimes.mervane]\n"}}},
        {{}, {"enable", "containerd-handler"}, 0, {"containerd-handler: already enabled"}},
        {{}, {"check"}, 1, {"containerd-handler: enabled"}},
        {{}, {"disable", "--all"}, 0, {"removed {root}/etc/containerd/conf.d/mervane.toml"}}},
       {{kConfig, kSame},
        {"/etc/containerd/conf.d/10-cri.toml", kSame},
        {"/etc/containerd/conf.d/mervane.toml", kGone},
        {kSpec, kGone}},
       {k21v2, k21v3}},

      {"an operator's version 3 file with imports: CDI set where it was turned off, the handler in "
       "a drop-in of its own",
       {{kConfig, kOperator3}, {"/etc/containerd/conf.d/20-cdi.toml", kOperator3Cdi}},
       {},
       {},
       {{{},
         {"enable", "containerd-cdi"},
         0,
         {"conf.d/20-cdi.toml: set plugins.\"io.containerd.cri.v1.runtime\".enable_cdi"},
         {{"/etc/containerd/conf.d/20-cdi.toml", "  enable_cdi = true\n"}}},
        {{},
         {"enable", "containerd-handler"},
         0,
         {"created {root}/etc/containerd/conf.d/mervane.toml"},
         // runc's options, from config.toml, go with the copy of runc.
         {{"/etc/containerd/conf.d/mervane.toml", "SystemdCgroup = true"}},
         {{"/etc/containerd/conf.d/20-cdi.toml", "runtimes.mervane"}}},
        {{}, {"check"}, 1, {"CRI section from {root}/etc/containerd/conf.d/mervane.toml"}},
        {{}, {"disable", "--all"}, 0, {}}},
       {{kConfig, kSame},
        {"/etc/containerd/conf.d/20-cdi.toml", kSame},
        {"/etc/containerd/conf.d/mervane.toml", kGone},
        {kSpec, kGone}},
       {k21v3}},

      {"Debian forky's own file (version 2) on containerd 2.1.9: version 2 keys, checked as 3",
       {{kConfig, kForky}},
       {},
       {{"STANDIN_CDI_DIRS", kNodeCdiDirs}},
       {{{},
         {"enable", "containerd-handler"},
         0,
         {"config.toml: set plugins.\"io.containerd.grpc.v1.cri\".containerd"},
         {{kConfig, "[plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.mervane]\n"}},
         {{kConfig, "runtimes.runc"}}},
        {{},
         {"enable", "containerd-cdi"},
         0,
         {"containerd-cdi: containerd 2.1.9+unknown has CDI on by default (enable_cdi = true, "
          "{root}/etc/cdi in cdi_spec_dirs): nothing to change"},
         {},
         {{kConfig, "enable_cdi"}}},
        {{},
         {"check"},
         1,
         {"(version 2)", "containerd-handler: enabled", "enable_cdi = true (containerd's default)"},
         {},
         {},
         {"unsupported"}},
        {{}, {"disable", "--all"}, 0, {}}},
       {{kConfig, kSame}, {kSpec, kGone}},
       {k21v2}},

      {"no config.toml on containerd 2: check names no version of a file that is not there; "
       "enable writes the smallest version 3 file with the handler",
       {},
       {},
       {{"STANDIN_CDI_DIRS", kNodeCdiDirs}},
       {{{},
         {"check"},
         1,
         {"no {root}/etc/containerd/config.toml: containerd runs on its defaults"},
         {},
         {},
         {"(version 3)", "(version 2)"}},
        {{},
         {"enable", "containerd-handler"},
         0,
         {"created {root}/etc/containerd/config.toml"},
         {{kConfig,
           "version = "
           "3\n\n[plugins.\"io.containerd.cri.v1.runtime\".containerd.runtimes.mervane]\n"}}},
        {{}, {"enable", "containerd-cdi"}, 0, {"has CDI on by default"}},
        {{}, {"disable", "--all"}, 0, {"removed {root}/etc/containerd/config.toml"}}},
       {{kConfig, kGone}, {kSpec, kGone}},
       {k21v3}},

      {"a configuration version mervane-node does not know: unsupported, never not set up",
       {{kConfig, "version = {version}\n"}},
       {},
       {},
       {{{}, {"check"}, 1, {"unsupported: "}, {}, {}, {"containerd-handler: not set up"}},
        {{}, {"enable", "containerd-handler"}, 1, {"unsupported: "}},
        {{}, {"enable", "containerd-cdi"}, 1, {"unsupported: "}}},
       {{kConfig, kSame}},
       {{"1.7.24", 1}, {"1.7.24", 3}, {"2.1.9", 1}, {"2.1.9", 4}, {"3.0.0", 3}, {"1.5.9", 2}}},

      // The shapes operators have (issue of the mixed versions, the missing
      // import, the operator's lines in the handler's table), each judged
      // by containerd's trial.
      {"containerd 2, a version 3 config.toml importing the operator's version 2 drop-in: the "
       "handler goes into a version 2 drop-in, so that no key of the operator's is dropped",
       {{kConfig, "version = 3\nimports = [\"{root}/etc/containerd/conf.d/*.toml\"]\n"},
        {"/etc/containerd/conf.d/10-operator.toml",
         "version = 2\n[plugins.\"io.containerd.grpc.v1.cri\"]\n"
         "restrict_oom_score_adj = true\nmax_container_log_line_size = 12345\n"}},
       {},
       // No candidate where conf.d/*.toml (or any pattern under etc/) could read it.
       {{"STANDIN_NO_CANDIDATE_UNDER", "{root}/etc"}},
       {{{},
         {"enable", "containerd-handler"},
         0,
         {"created {root}/etc/containerd/conf.d/mervane.toml"},
         {{"/etc/containerd/conf.d/mervane.toml",
           "version = 2\n\n[plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.mervane]"}},
         {{"/etc/containerd/conf.d/mervane.toml", "sandboxer"}},
         {"Ignoring unknown key"}},
        {{},
         {"disable", "containerd-handler"},
         0,
         {"removed {root}/etc/containerd/conf.d/mervane.toml"}}},
       {{kConfig, kSame}, {"/etc/containerd/conf.d/10-operator.toml", kSame}, {kSpec, kGone}},
       {k21v3}},

      {"containerd 2, Debian's version 2 config.toml importing a version 3 drop-in: check names "
       "config.toml's ignored CRI table",
       {{kConfig, "version = 2\nimports = [\"{root}/etc/containerd/conf.d/*.toml\"]\n" +
                      std::string(kForky).substr(std::string_view("version = 2\n").size())},
        {"/etc/containerd/conf.d/50-runtime.toml",
         "version = 3\n[plugins.\"io.containerd.cri.v1.runtime\"]\nenable_cdi = true\n"}},
       {},
       {},
       {{{},
         {"check"},
         1,
         {"{root}/etc/containerd/config.toml: plugins.\"io.containerd.grpc.v1.cri\".cni",
          "containerd ignores"}}},
       {{kConfig, kSame}, {"/etc/containerd/conf.d/50-runtime.toml", kSame}},
       {k21v2}},

      {"a missing import: enable refuses, check names it",
       {{kConfig, "version = {version}\nimports = [\"{root}/etc/containerd/gone.toml\"]\n"}},
       {},
       {},
       {{{}, {"enable", "containerd-handler"}, 1, {"{root}/etc/containerd/gone.toml"}},
        {{}, {"check"}, 1, {"{root}/etc/containerd/gone.toml"}}},
       {{kConfig, kSame}},
       {k17, k21v2, k21v3}},

      {"an operator's line in the handler's table: disable takes the table whole, names the "
       "line, and leaves no runtimes table without the default runtime",
       {{kConfig,
         "version = 2\n[plugins.\"io.containerd.grpc.v1.cri\"]\n"
         "sandbox_image = \"registry.example/pause:3.9\"\n"}},
       {},
       {},
       {{{}, {"enable", "containerd-handler"}, 0, {}},
        {{{kConfig,
           "version = 2\n[plugins.\"io.containerd.grpc.v1.cri\"]\n"
           "sandbox_image = \"registry.example/pause:3.9\"\n\n"
           "[plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.runc]\n"
           "runtime_type = \"io.containerd.runc.v2\"\n"
           "[plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.mervane]\n"
           "runtime_type = \"io.containerd.runc.v2\"\n"
           "base_runtime_spec = \"{root}/etc/containerd/mervane-base-spec.json\"\n"
           "pod_annotations = [\"mervane.dev/*\"]\n"}},
         {"disable", "containerd-handler"},
         0,
         {"removed plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.mervane."
          "pod_annotations = [\"mervane.dev/*\"] with the handler's table"},
         {},
         {{kConfig, "runtimes.mervane"}}},
        {{}, {"check"}, 1, {"containerd-handler: not set up"}}},
       {{kSpec, kGone},
        {kConfig,
         "version = 2\n[plugins.\"io.containerd.grpc.v1.cri\"]\n"
         "sandbox_image = \"registry.example/pause:3.9\"\n"}}},

      {"an operator's sed adds SystemdCgroup after every BinaryName = \"runc\": disable still "
       "takes the handler out, and the record goes",
       {{kConfig,
         "version = 2\n[plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.runc]\n"
         "runtime_type = \"io.containerd.runc.v2\"\n"
         "[plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.runc.options]\n"
         "BinaryName = \"runc\"\n"}},
       {},
       {},
       {{{}, {"enable", "containerd-handler"}, 0, {}},
        {{{kConfig,
           "version = 2\n[plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.runc]\n"
           "runtime_type = \"io.containerd.runc.v2\"\n"
           "[plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.runc.options]\n"
           "BinaryName = \"runc\"\nSystemdCgroup = true\n"
           "[plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.mervane]\n"
           "runtime_type = \"io.containerd.runc.v2\"\n"
           "base_runtime_spec = \"{root}/etc/containerd/mervane-base-spec.json\"\n"
           "[plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.mervane.options]\n"
           "BinaryName = \"runc\"\nSystemdCgroup = true\n"}},
         {"disable", "containerd-handler"},
         0,
         {"SystemdCgroup = true with the handler's table"},
         {{kConfig, "SystemdCgroup = true"}},
         {{kConfig, "runtimes.mervane"}}},
        {{}, {"disable", "containerd-handler"}, 0, {"not enabled by mervane-node"}}},
       {{kSpec, kGone},
        {kConfig,
         "version = 2\n[plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.runc]\n"
         "runtime_type = \"io.containerd.runc.v2\"\n"
         "[plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.runc.options]\n"
         "BinaryName = \"runc\"\nSystemdCgroup = true\n"}}},

      {"an enabled handler that the running containerd does not report: check names it, the "
       "restart its fix",
       {{kConfig, "version = 2\n"}},
       {},
       {{"STANDIN_RUNNING_HANDLERS", "runc"}, {"STANDIN_DAEMON_STARTED", "later"}},
       {{{}, {"enable", "containerd-handler"}, 0, {}},
        {{},
         {"check"},
         1,
         {"but the running containerd does not report the handler mervane",
          "fix: systemctl restart containerd"}}},
       {{kSpec, kSpecWithHook},
        {kConfig,
         "version = 2\n\n[plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.runc]\n"
         "runtime_type = \"io.containerd.runc.v2\"\n"
         "[plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.mervane]\n"
         "runtime_type = \"io.containerd.runc.v2\"\n"
         "base_runtime_spec = \"{root}/etc/containerd/mervane-base-spec.json\"\n"}}},

      {"Docker 28 has CDI on by default: check says so, enable docker-cdi changes nothing",
       {},
       {},
       {{"STANDIN_DOCKER_VERSION", "28.2.2"}},
       {{{},
         {"check"},
         1,
         {"docker-cdi: on (Docker's default"},
         {},
         {},
         {"features.cdi is not set\n"}},
        {{},
         {"enable", "docker-cdi"},
         0,
         {"Docker 28.2.2+dfsg1 has CDI on by default (features.cdi is not set): nothing to change"},
         {},
         {},
         {"restart"}},
        {{}, {"disable", "docker-cdi"}, 0, {"not enabled by mervane-node"}},
        // An operator's features.cdi = false is the operator's to turn on.
        {{{kDaemon, "{\"features\": {\"cdi\": false}}\n"}},
         {"enable", "docker-cdi"},
         0,
         {"set features.cdi"},
         {{kDaemon, "\"cdi\": true"}}}},
       {{kDaemon, "{\"features\": {\"cdi\": true}}\n"}}},

      {"docker-runtime leaves an operator's runtime mervane as it is",
       {{kDaemon, "{\"runtimes\": {\"mervane\": {\"path\": \"/opt/other\"}}}\n"}},
       {},
       {},
       {{{},
         {"enable", "docker-runtime"},
         1,
         {"{root}/etc/docker/daemon.json already has runtimes.mervane ({\"path\":\"/opt/other\"}): "
          "mervane-node leaves it as it is"}}},
       {{kDaemon, kSame}}},

      {"a docker-runtime route removed by hand is reported",
       {},
       {},
       {},
       {{{}, {"enable", "docker-runtime"}, 0, {"created {root}/etc/docker/daemon.json"}},
        {{{kDaemon, "{}\n"}},
         {"check"},
         1,
         {"mervane-node enabled docker-runtime, but {root}/etc/docker/daemon.json has no "
          "runtime "
          "mervane"}}},
       {{kDaemon, "{}\n"}}},
  };
}

TEST(Command, RowsOfFilesBeforeRunsAndFilesAfter) {
  for (const Row& row : rows())
    for (const Under& u : row.under) {
      SCOPED_TRACE(std::string(row.name) + " (containerd " + u.containerd + ", version " +
                   std::to_string(u.version) + ")");
      Node node;
      auto values = placeholders(u, node.root(""));
      auto r = [&](const std::string& text) { return expand(text, values); };
      for (const auto& [path, text] : row.files) put(node.root(path), r(text));
      for (const auto& [path, target] : row.links) {
        fs::create_directories(fs::path(node.root(path)).parent_path());
        fs::create_symlink(target, node.root(path));
      }
      std::map<std::string, std::string> env = {{"STANDIN_CONTAINERD_VERSION", u.containerd}};
      for (const auto& [k, v] : row.env) env[k] = r(v);
      StandIns standIns(env);
      auto want = node.etc();
      for (const Step& step : row.steps) {
        for (const auto& [path, text] : step.write) {
          put(node.root(path), r(text));
          want[path] = r(text);
        }
        auto run = node.run(step.args);
        std::string both = run.out + run.err;
        std::string cmd;
        for (const auto& a : step.args) cmd += " " + a;
        EXPECT_EQ(run.status, step.status) << cmd << "\n" << both;
        for (const auto& s : step.says)
          EXPECT_NE(both.find(r(s)), std::string::npos) << cmd << ": " << r(s) << "\n" << both;
        for (const auto& s : step.saysNot)
          EXPECT_EQ(both.find(r(s)), std::string::npos) << cmd << ": " << r(s) << "\n" << both;
        for (const auto& [path, text] : step.has) {
          auto now = slurp(node.root(path));
          EXPECT_TRUE(now && now->find(r(text)) != std::string::npos)
              << cmd << ": " << path << " lacks:\n"
              << r(text) << "\nit holds:\n"
              << now.value_or("(none)");
        }
        for (const auto& [path, text] : step.hasNot) {
          auto now = slurp(node.root(path));
          EXPECT_TRUE(now && now->find(r(text)) == std::string::npos)
              << cmd << ": " << path << " holds " << text << ":\n"
              << now.value_or("(none)");
        }
      }
      auto after = node.etc();
      for (const auto& [path, text] : row.after) {
        std::string t = text;
        if (t == kGone) {
          want.erase(path);
        } else if (t == kSame) {
          EXPECT_TRUE(want.contains(path)) << path;
        } else if (t == kSpecWithHook) {
          EXPECT_NE(after[path].find("\"createRuntime\""), std::string::npos) << after[path];
          want[path] = after[path];
        } else {
          want[path] = r(t);
        }
      }
      EXPECT_EQ(after, want);
      // The journal is gone after every run.
      EXPECT_FALSE(fs::exists(node.root("/var/lib/mervane/node.journal")));
    }
}

TEST(Command, ARecordThatCannotBeWrittenPutsEveryFileBack) {
  Node node;
  put(node.root(kConfig), kCommented);
  // The record leads into a directory that is not there: its write fails
  // after the configuration and the base spec are written.
  fs::create_directories(node.root("/var/lib/mervane"));
  fs::create_symlink("gone/node.json", node.root("/var/lib/mervane/node.json"));
  StandIns standIns;
  auto before = node.etc();
  auto run = node.run({"enable", "containerd-handler"});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("every file is as it was before this run"), std::string::npos) << run.err;
  EXPECT_EQ(node.etc(), before);
  EXPECT_FALSE(fs::exists(node.root("/var/lib/mervane/node.journal")));
}

// A run killed between its first file and its record: the next run puts the
// files back before it does anything else.
TEST(Command, ARunKilledMidwayIsPutBackByTheNext) {
  Node node;
  put(node.root(kConfig), kCommented);
  auto before = node.etc();
  {
    StandIns standIns;
    ASSERT_EQ(node.run({"enable", "containerd-handler"}).status, 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setenv("STANDIN_KILL", node.root("/kills:4").c_str(), 1);
      // disable: dumps before (the default runtime), in the trials of the
      // files as they are and of the candidate, and of the written
      // configuration: killed at that one.
      node.run({"disable", "containerd-handler"});
      ::_exit(0);
    }
    int status;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the run was not killed: " << status;
  }
  ASSERT_TRUE(fs::exists(node.root("/var/lib/mervane/node.journal")));
  StandIns standIns;
  auto next = node.run({"disable", "containerd-handler"});
  EXPECT_EQ(next.status, 0) << next.out << next.err;
  EXPECT_NE(next.out.find("a run of mervane-node was cut short: putting back the files it changed"),
            std::string::npos)
      << next.out;
  EXPECT_NE(next.out.find("put back " + node.root(kConfig)), std::string::npos) << next.out;
  EXPECT_EQ(node.etc(), before);
  EXPECT_FALSE(fs::exists(node.root("/var/lib/mervane/node.journal")));
  EXPECT_FALSE(fs::exists(node.root("/var/lib/mervane/node.json")));
}

}  // namespace
}  // namespace mervane::node

namespace mervane::node {
namespace {

// Many runs at once, of every route, enabling and disabling, repeated:
// they take their turns, so that afterwards the record holds exactly the
// routes whose keys the files hold, and disable --all gives the files back.
TEST(Command, ConcurrentRunsKeepTheRecordTrue) {
  Node node;
  put(node.root(kConfig), kCommented);
  put(node.root(kDaemon), "{\n  \"log-level\": \"warn\"\n}\n");
  StandIns standIns;
  auto before = node.etc();
  const std::vector<std::string> routes = {"containerd-handler", "containerd-cdi", "docker-cdi",
                                           "docker-runtime"};
  // Whether the route's keys are in its file now.
  auto inFiles = [&](const std::string& route) {
    std::string config = slurp(node.root(kConfig)).value_or("");
    std::string daemon = slurp(node.root(kDaemon)).value_or("");
    if (route == "containerd-handler") return config.find("runtimes.mervane]") != std::string::npos;
    if (route == "containerd-cdi") return config.find("enable_cdi = true") != std::string::npos;
    if (route == "docker-cdi") return daemon.find("\"cdi\": true") != std::string::npos;
    return daemon.find("\"mervane\"") != std::string::npos;
  };
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<pid_t> children;
    for (int i = 0; i < 8; ++i) {
      // Each route twice; in odd rounds one of each pair disables.
      std::string verb = (round % 2 == 1 && i % 2 == 1) ? "disable" : "enable";
      std::string route = routes[static_cast<size_t>(i / 2)];
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        auto run = node.run({verb, route});
        ::_exit(run.status);
      }
      children.push_back(pid);
    }
    for (pid_t pid : children) {
      int status;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    auto record = readRecord(node.paths().record);
    ASSERT_TRUE(record) << record.error().message();
    for (const auto& route : routes) {
      EXPECT_EQ(record->routes.contains(route), inFiles(route)) << route;
    }
    EXPECT_FALSE(fs::exists(node.root("/var/lib/mervane/node.journal")));
  }
  auto all = node.run({"disable", "--all"});
  EXPECT_EQ(all.status, 0) << all.out << all.err;
  EXPECT_EQ(node.etc(), before);
}

}  // namespace
}  // namespace mervane::node

namespace mervane::node {
namespace {

// --restart restarts every daemon the run changed, each whatever became of
// the one before, and reports each. It needs systemd's directory under /run,
// made here in the test's own /run.
TEST(CommandRestart, RestartsEachDaemonAndReportsEach) {
  MERVANE_REQUIRE_PRIVILEGED();
  fs::create_directories("/run/systemd/system");
  Node node;
  put(node.root(kConfig), "version = 2\n");
  put(node.root(kDaemon), "{}\n");
  std::string log = node.root("/restarts");
  StandIns standIns({{"STANDIN_LOG", log}, {"STANDIN_FAIL", "containerd.service"}});
  ASSERT_EQ(node.run({"enable", "containerd-cdi"}).status, 0);
  ASSERT_EQ(node.run({"enable", "docker-cdi"}).status, 0);
  auto run = node.run({"disable", "--all", "--restart"});
  fs::remove_all("/run/systemd");
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("systemctl restart containerd: Job for containerd.service failed. (the "
                         "configuration is changed: restart containerd yourself)"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.out.find("restarted docker"), std::string::npos) << run.out;
  EXPECT_EQ(slurp(log), "containerd.service\ndocker.service\n");
  // The files stay as disable left them: a failed restart does not undo it.
  EXPECT_EQ(slurp(node.root(kConfig)), "version = 2\n");
}

// ---- install and uninstall, on the node's root "/" (no chroot), with the
// stand-ins. The restart and the check after it, against a real containerd
// restarted through systemd, are the installer's end-to-end test's.

// What install refuses before it changes anything.
TEST(Install, RefusesBeforeChangingAnything) {
  struct Case {
    const char* name;
    std::function<void(Node&)> setUp;
    std::vector<std::string> args;
    int status;
    std::string says;
    std::string missing = "";  // the systemd unit the node lacks
  };
  const Case cases[] = {
      {"no --host-root", {}, {"install"}, 2, "install: --host-root DIR is needed"},
      {"an unknown argument",
       {},
       {"install", "--host-root", "/", "--now"},
       2,
       "install: unknown argument --now"},
      {"--host-root twice",
       {},
       {"--host-root", "/", "install", "--host-root", "/"},
       2,
       "--host-root needs a directory, once"},
      {"not run from the image",
       [](Node& n) { fs::remove(n.paths().prefix + "/share/cdi/mervane.json"); },
       {"install", "--host-root", "/"},
       1,
       "/share/cdi/mervane.json: no such file or directory (install copies the installer "
       "image's files"},
      {"no systemd",
       [](Node& n) { fs::remove_all(n.paths().systemd); },
       {"install", "--host-root", "/"},
       1,
       "the node does not run systemd"},
      {"containerd run by another service",
       {},
       {"install", "--host-root", "/"},
       1,
       "systemd has no containerd.service on the node (LoadState not-found)",
       "containerd.service"},
      {"no bundle",
       [](Node& n) { fs::remove_all(n.paths().bundle); },
       {"install", "--host-root", "/"},
       1,
       "the node has no driver bundle at"},
      {"another installation's CDI file",
       [](Node& n) { put(n.root("/etc/cdi/mervane.json"), cdiText("/usr")); },
       {"install", "--host-root", "/"},
       1,
       "belongs to another installation of mervane (it does not run"},
      {"a host root that is not there",
       {},
       {"install", "--host-root", "/nonexistent/root"},
       1,
       "--host-root /nonexistent/root: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node node;
    node.asInstaller();
    put(node.root(kConfig), kCommented);
    if (c.setUp) c.setUp(node);
    auto before = node.etc();
    StandIns standIns({{"STANDIN_LOG", node.root("/restarts")}, {"STANDIN_MISSING", c.missing}});
    auto run = node.run(c.args);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(node.root("/opt/mervane")));
    EXPECT_EQ(node.etc(), before);
    EXPECT_FALSE(fs::exists(node.root("/restarts")));
  }
}

// The files and the route go in (committed), the restart is asked of
// systemd; when it fails the node gets no ready label, and the next run,
// with nothing left to change, still restarts.
TEST(Install, PlacesTheFilesAndTheRouteAndLabelsOnlyARestartedNode) {
  Node node;
  node.asInstaller();
  put(node.root(kConfig), kCommented);
  std::string log = node.root("/restarts");
  StandIns standIns({{"STANDIN_LOG", log}, {"STANDIN_FAIL", "containerd.service"}});
  auto run = node.run({"install", "--host-root", "/", "--wait"});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  for (const auto& f : {"/opt/mervane/sbin/mervane-node",
                        "/opt/mervane/libexec/oci/hooks.d/mervane", "/etc/cdi/mervane.json"}) {
    EXPECT_NE(run.out.find(std::string("installed ") + node.root(f)), std::string::npos) << run.out;
  }
  EXPECT_EQ(slurp(node.root("/opt/mervane/sbin/mervane-node")), "node v2\n");
  EXPECT_EQ(fs::status(node.root("/opt/mervane/libexec/oci/hooks.d/mervane")).permissions(),
            fs::perms(0755));
  EXPECT_EQ(fs::status(node.root("/etc/cdi/mervane.json")).permissions(), fs::perms(0644));
  // The handler runs the hook where install put it, not the image's.
  auto baseSpec = slurp(node.root("/etc/containerd/mervane-base-spec.json"));
  ASSERT_TRUE(baseSpec);
  EXPECT_NE(baseSpec->find(node.root("/opt/mervane/libexec/oci/hooks.d/mervane")),
            std::string::npos);
  EXPECT_EQ(baseSpec->find(node.paths().hook), std::string::npos);
  EXPECT_NE(slurp(node.root(kConfig))->find("runtimes.mervane"), std::string::npos);
  EXPECT_NE(run.err.find("install: the node is not ready: containerd did not restart"),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(fs::exists(node.paths().readyFile));
  EXPECT_EQ(run.out.find("waiting until stopped"), std::string::npos) << run.out;

  auto config = slurp(node.root(kConfig));
  // Changed "later" than any containerd on this machine started: the
  // restart that failed is still pending, whatever else runs here.
  fs::last_write_time(node.root(kConfig),
                      fs::last_write_time(node.root(kConfig)) + std::chrono::hours(1));
  auto again = node.run({"install", "--host-root", "/"});
  EXPECT_EQ(again.status, 1) << again.out << again.err;
  EXPECT_NE(again.out.find(node.root("/opt/mervane/sbin/mervane-node") + ": unchanged"),
            std::string::npos)
      << again.out;
  EXPECT_NE(again.out.find("containerd-handler: already enabled"), std::string::npos);
  EXPECT_EQ(slurp(node.root(kConfig)), config);
  EXPECT_EQ(slurp(log), "containerd.service\ncontainerd.service\n");
  EXPECT_FALSE(fs::exists(node.paths().readyFile));

  // A node an earlier run made ready loses its label when it is not.
  ASSERT_TRUE(writeReadyFile(node.paths().readyFile));
  auto third = node.run({"install", "--host-root", "/"});
  EXPECT_EQ(third.status, 1);
  EXPECT_NE(third.err.find("containerd did not restart (the ready label is taken off)"),
            std::string::npos)
      << third.err;
  EXPECT_FALSE(fs::exists(node.paths().readyFile));
}

// A new image replaces only what differs, each file in one rename; a run
// that fails after it puts the old executable back.
TEST(Install, ReplacesOnlyWhatDiffersAndPutsItBackOnFailure) {
  Node node;
  node.asInstaller();
  std::vector<InstallFile> files;
  {
    auto read = readInstallFiles(node.paths());
    ASSERT_TRUE(read) << read.error().message();
    files = *read;
  }
  std::string state = node.root("/var/lib/mervane");
  {
    auto tx = Transaction::begin(state, nullptr);
    ASSERT_TRUE(tx);
    auto placed = placeInstallFiles(files, *tx);
    ASSERT_TRUE(placed) << placed.error().message();
    ASSERT_TRUE(tx->commit());
  }
  std::string hook = node.root("/opt/mervane/libexec/oci/hooks.d/mervane");
  std::string exe = node.root("/opt/mervane/sbin/mervane-node");
  auto inode = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  auto hookInode = inode(hook), exeInode = inode(exe);
  files[1].content = "hook v3\n";
  {
    auto tx = Transaction::begin(state, nullptr);
    ASSERT_TRUE(tx);
    auto placed = placeInstallFiles(files, *tx);
    ASSERT_TRUE(placed) << placed.error().message();
    EXPECT_EQ(*placed,
              (std::vector<std::string>{exe + ": unchanged", "installed " + hook,
                                        node.root("/etc/cdi/mervane.json") + ": unchanged"}));
    EXPECT_EQ(slurp(hook), "hook v3\n");
    EXPECT_NE(inode(hook), hookInode);
    EXPECT_EQ(inode(exe), exeInode);
    ASSERT_TRUE(tx->rollback());
  }
  EXPECT_EQ(slurp(hook), "hook v2\n");
  EXPECT_EQ(fs::status(hook).permissions(), fs::perms(0755));
}

TEST(Install, NotReadyUnlessTheRunningContainerdHasTheHandler) {
  namespace json = boost::json;
  auto report = [](json::object containerd, std::vector<Problem> problems = {}) {
    Report r;
    r.doc["containerd"] = std::move(containerd);
    r.problems = std::move(problems);
    return r;
  };
  json::object ready{{"restart_pending", false},
                     {"routes", json::object{{"containerd-handler", true}}}};
  json::object pending = ready;
  pending["restart_pending"] = true;
  json::object stopped = ready;
  stopped.erase("restart_pending");
  json::object noHandler = ready;
  noHandler["routes"] = json::object{{"containerd-handler", false}};
  struct Case {
    const char* name;
    Report report;
    std::optional<std::string> why;
  };
  const Case cases[] = {
      {"ready", report(ready), std::nullopt},
      {"a problem of Docker's alone", report(ready, {{"docker", "its file", "", ""}}),
       std::nullopt},
      {"restart pending", report(pending),
       "containerd runs with its configuration from before the change"},
      {"containerd not running", report(stopped), "containerd does not run"},
      {"no handler", report(noHandler),
       "containerd's configuration has no working handler mervane"},
      {"the bundle",
       report(ready, {{"bundle", "every container that asks for the bundle fails", "", ""}}),
       "bundle: every container that asks for the bundle fails"},
      {"the hook", report(ready, {{"hook", "x is not installed", "", ""}}),
       "hook: x is not installed"},
      {"no containerd entry", Report{}, "containerd: not checked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(notReady(c.report), c.why);
  }
}

// uninstall: the label first, then the route (the configuration byte for
// byte as before install), the restart, then the files; a second run finds
// nothing to do.
TEST(Uninstall, TakesTheLabelTheRouteAndTheFilesDown) {
  Node node;
  node.asInstaller();
  put(node.root(kConfig), kCommented);
  std::string log = node.root("/restarts");
  StandIns standIns({{"STANDIN_LOG", log}, {"STANDIN_FAIL", "containerd.service"}});
  ASSERT_EQ(node.run({"install", "--host-root", "/"}).status, 1);
  ASSERT_TRUE(writeReadyFile(node.paths().readyFile));
  put(node.root("/opt/mervane/share/operator-notes"), "kept\n");
  ::unsetenv("STANDIN_FAIL");
  auto run = node.run({"uninstall", "--host-root", "/", "--label-grace", "0"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(slurp(node.root(kConfig)), kCommented);
  EXPECT_FALSE(fs::exists(node.root("/etc/containerd/mervane-base-spec.json")));
  EXPECT_FALSE(fs::exists(node.paths().readyFile));
  EXPECT_FALSE(fs::exists(node.root("/etc/cdi/mervane.json")));
  EXPECT_FALSE(fs::exists(node.root("/opt/mervane/sbin")));
  EXPECT_FALSE(fs::exists(node.root("/opt/mervane/libexec")));
  EXPECT_EQ(slurp(node.root("/opt/mervane/share/operator-notes")), "kept\n");
  EXPECT_EQ(slurp(log), "containerd.service\ncontainerd.service\n");
  size_t label = run.out.find("label off: removed " + node.paths().readyFile);
  size_t restarted = run.out.find("restarted containerd");
  size_t removed = run.out.find("removed " + node.root("/opt/mervane/libexec/oci/hooks.d/mervane"));
  EXPECT_LT(label, restarted) << run.out;
  EXPECT_LT(restarted, removed) << run.out;
  EXPECT_NE(run.out.find("taken down"), std::string::npos) << run.out;

  auto again = node.run({"uninstall", "--host-root", "/"});
  EXPECT_NE(again.out.find("no ready label"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("containerd-handler: not enabled by mervane-node, nothing to undo"),
            std::string::npos)
      << again.out;
  EXPECT_EQ(slurp(node.root(kConfig)), kCommented);
}

TEST(Uninstall, Usage) {
  Node node;
  node.asInstaller();
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"uninstall"},
           {"uninstall", "--host-root", "/", "--label-grace", "soon"},
           {"uninstall", "--host-root", "/", "--label-grace", "-1"},
           {"uninstall", "--host-root", "/", "--label-grace"},
           {"--host-root", "/", "dance"}}) {
    auto run = node.run(args);
    EXPECT_EQ(run.status, 2) << run.err;
  }
}

}  // namespace
}  // namespace mervane::node

namespace mervane::node {
namespace {

TEST(Command, VersionAndHelpAreWordsOfTheCommand) {
  Node node;
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string out;  // what stdout starts with
  };
  const Row rows[] = {
      {{"--version"}, 0, "mervane-node "},
      {{"version"}, 0, "mervane-node "},
      {{"-h"}, 0, "usage: mervane-node"},
      {{"--help"}, 0, "usage: mervane-node"},
      {{"--versions"}, 2, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args.front());
    auto run = node.run(row.args);
    EXPECT_EQ(run.status, row.status) << run.out << run.err;
    EXPECT_TRUE(run.out.starts_with(row.out)) << run.out;
    if (row.status == 0) {
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(run.out.find("unknown"), std::string::npos) << run.out;
    }
  }
  // The version is the project's, digits and dots.
  auto v = node.run({"--version"}).out;
  EXPECT_TRUE(v.size() > 14 && std::isdigit(static_cast<unsigned char>(v[13]))) << v;
}

}  // namespace
}  // namespace mervane::node

namespace mervane::node {
namespace {

// Every member `check --json` writes is one the manual page lists: the
// members of the document, of each entry in it, and of the objects in its
// lists (a route's or a kernel call's name is data, not a member).
TEST(Command, CheckJsonMembersAreTheManualPagesMembers) {
  Node node;
  StandIns standIns;
  auto run = node.run({"check", "--json"});
  auto doc = boost::json::parse(run.out);
  ASSERT_TRUE(doc.is_object()) << run.out << run.err;
  auto page = slurp(MERVANE_NODE_MANPAGE);
  ASSERT_TRUE(page);
  std::set<std::string> members;
  std::function<void(const boost::json::value&, int)> walk = [&](const boost::json::value& v,
                                                                 int depth) {
    if (v.is_array()) {
      for (const auto& e : v.as_array()) walk(e, depth);
      return;
    }
    if (!v.is_object() || depth > 3) return;
    for (const auto& m : v.as_object()) {
      members.insert(std::string(m.key()));
      if (m.key() != "routes" && m.key() != "calls") walk(m.value(), depth + 1);
    }
  };
  walk(doc, 0);
  ASSERT_TRUE(members.contains("trial")) << run.out;
  for (const auto& m : members)
    EXPECT_NE(page->find("**" + m + "**"), std::string::npos) << "not in the manual page: " << m;
}

// Every directory, link and file under the node's root, but mervane-node's
// own state (record, lock, backups): "d PATH", "l PATH -> TARGET" or
// "f PATH\nTEXT".
std::set<std::string> treeOf(const std::string& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string p = e.path().string().substr(root.size());
    if (p.starts_with("/var/lib/mervane")) continue;
    if (e.is_symlink()) {
      out.insert("l " + p + " -> " + fs::read_symlink(e.path()).string());
    } else if (e.is_directory()) {
      out.insert("d " + p);
    } else {
      out.insert("f " + p + "\n" + slurp(e.path()).value_or("?"));
    }
  }
  return out;
}

// The ways in of node/routes/layout.h through the command: the layout on
// the first line, the route in the file that containerd reads it from, the
// file it is started with untouched, the restart of the layout's unit;
// disable gives every file and directory back, byte for byte.
TEST(CommandLayouts, EachWayInSetsUpAndGivesBack) {
  const std::string k3s = "/var/lib/rancher/k3s/agent/etc/containerd";
  const std::string rke2 = "/var/lib/rancher/rke2/agent/etc/containerd";
  const std::string base3 =
      "# File generated by k3s. DO NOT EDIT. Use config-v3.toml.tmpl instead.\n"
      "version = 3\n"
      "imports = [\"{root}" +
      k3s +
      "/config-v3.toml.d/*.toml\"]\n\n"
      "[plugins.\"io.containerd.cri.v1.runtime\".containerd.runtimes.runc]\n"
      "  runtime_type = \"io.containerd.runc.v2\"\n";
  const std::string base2 =
      "# File generated by {kind}. DO NOT EDIT. Use config.toml.tmpl instead.\n"
      "version = 2\n\n"
      "[plugins.\"io.containerd.grpc.v1.cri\".containerd]\n"
      "  default_runtime_name = \"runc\"\n\n"
      "[plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.runc]\n"
      "  runtime_type = \"io.containerd.runc.v2\"\n";
  const std::string operatorTemplate =
      "{{ template \"base\" . }}\n"
      "# The operator's own runtime.\n"
      "[plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.standin]\n"
      "  runtime_type = \"io.containerd.runc.v2\"\n";
  auto rendered = [](std::string tmpl, const std::string& base) {
    return tmpl.replace(0, std::string("{{ template \"base\" . }}").size(), base);
  };
  const std::string operatorRendered = rendered(operatorTemplate, expand(base2, {{"kind", "k3s"}}));
  struct Row {
    const char* name;
    const char* release;
    std::vector<std::string> options;
    std::map<std::string, std::string> files;  // under the root, before
    std::string binDir;                        // where the layout's programs are
    std::string firstLine;
    std::string routeFile;
    std::vector<std::string> routeHas;  // lines of the route file after enable
    std::string unit;                   // restarted
    // Enabled in this order, then disabled (more than one: disable --all).
    std::vector<std::string> routes = {"containerd-handler"};
  };
  const std::string v3Handler =
      "[plugins.\"io.containerd.cri.v1.runtime\".containerd.runtimes.mervane]";
  const std::string v2Handler =
      "[plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.mervane]";
  // The node's CDI directory, which containerd's defaults lack.
  const std::string v3Cdi = "[plugins.\"io.containerd.cri.v1.runtime\"]";
  const std::string cdiDirs =
      "cdi_spec_dirs = [\"/etc/cdi\", \"/var/run/cdi\", \"{root}/etc/cdi\"]";
  const std::vector<Row> rows = {
      {"k3s, the drop-in its rendered file imports",
       "2.1.9",
       {"--containerd-unit", "k3s", "--containerd-config", "{root}" + k3s + "/config.toml",
        "--containerd-socket", "{root}/run/k3s/containerd/containerd.sock"},
       {{k3s + "/config.toml", base3}},
       "/var/lib/rancher/k3s/data/current/bin",
       "containerd of k3s (k3s.service), {root}" + k3s +
           "/config.toml, {root}/run/k3s/containerd/containerd.sock: the route in the drop-in "
           "{root}" +
           k3s + "/config-v3.toml.d/mervane.toml (version 3)",
       k3s + "/config-v3.toml.d/mervane.toml",
       {"version = 3", v3Handler},
       "k3s"},
      {"RKE2 without imports: a template of mervane-node's own",
       "1.7.24",
       {"--containerd-unit", "rke2-agent.service", "--containerd-config",
        "{root}" + rke2 + "/config.toml"},
       {{rke2 + "/config.toml", expand(base2, {{"kind", "rke2"}})}},
       "/var/lib/rancher/rke2/bin",
       "containerd of RKE2 (rke2-agent.service), {root}" + rke2 +
           "/config.toml, /run/k3s/containerd/containerd.sock: the route in the template {root}" +
           rke2 + "/config.toml.tmpl (version 2, new)",
       rke2 + "/config.toml.tmpl",
       {"{{ template \"base\" . }}", v2Handler},
       "rke2-agent"},
      {"k3s on containerd 1.7 with an operator's template: its lines kept",
       "1.7.24",
       {"--containerd-unit", "k3s-agent", "--containerd-config", "{root}" + k3s + "/config.toml"},
       {{k3s + "/config.toml", operatorRendered}, {k3s + "/config.toml.tmpl", operatorTemplate}},
       "/var/lib/rancher/k3s/data/current/bin",
       "containerd of k3s (k3s-agent.service), {root}" + k3s +
           "/config.toml, /run/k3s/containerd/containerd.sock: the route in the template {root}" +
           k3s + "/config.toml.tmpl (version 2, the operator's)",
       k3s + "/config.toml.tmpl",
       {"{{ template \"base\" . }}", v2Handler, "# The operator's own runtime.",
        "[plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.standin]"},
       "k3s-agent"},
      {"Debian's containerd 2.2: conf.d/mervane.toml, config.toml untouched",
       "2.2.0",
       {},
       {{"/etc/containerd/config.toml", "version = 2\n"}},
       "",
       "Debian's containerd (no unit), {root}/etc/containerd/config.toml, "
       "/run/containerd/containerd.sock: the route in {root}/etc/containerd/conf.d/mervane.toml "
       "({root}/etc/containerd/config.toml untouched)",
       "/etc/containerd/conf.d/mervane.toml",
       {"version = 2", v2Handler},
       "containerd"},
      {"containerd-cdi on k3s' drop-in (containerd 2, version 3)",
       "2.1.9",
       {"--containerd-unit", "k3s", "--containerd-config", "{root}" + k3s + "/config.toml"},
       {{k3s + "/config.toml", base3}},
       "/var/lib/rancher/k3s/data/current/bin",
       "containerd of k3s (k3s.service), {root}" + k3s +
           "/config.toml, /run/k3s/containerd/containerd.sock: the route in the drop-in {root}" +
           k3s + "/config-v3.toml.d/mervane.toml (version 3)",
       k3s + "/config-v3.toml.d/mervane-cdi.toml",
       {"version = 3", v3Cdi, cdiDirs},
       "k3s",
       {"containerd-cdi"}},
      // Each in a file of its own: the first one's take-down leaves the
      // other's file and the directory they share.
      {"both routes in k3s' drop-in, taken down by disable --all",
       "2.1.9",
       {"--containerd-unit", "k3s", "--containerd-config", "{root}" + k3s + "/config.toml"},
       {{k3s + "/config.toml", base3}},
       "/var/lib/rancher/k3s/data/current/bin",
       "containerd of k3s (k3s.service), {root}" + k3s +
           "/config.toml, /run/k3s/containerd/containerd.sock: the route in the drop-in {root}" +
           k3s + "/config-v3.toml.d/mervane.toml (version 3)",
       k3s + "/config-v3.toml.d/mervane-cdi.toml",
       {"version = 3", cdiDirs},
       "k3s",
       {"containerd-cdi", "containerd-handler"}},
  };
  const Layout saved = nodeLayout();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Node node;
    const std::map<std::string, std::string> at = {{"root", node.root("")}};
    StandIns standIns({{"STANDIN_CONTAINERD_VERSION", row.release},
                       {"STANDIN_CONFD", node.root("/etc/containerd/conf.d")}});
    for (const auto& [path, text] : row.files) put(node.root(path), expand(text, at));
    if (!row.binDir.empty()) {
      fs::create_directories(node.root(row.binDir));
      for (const char* program : {"containerd", "ctr"}) {
        fs::create_symlink(std::string(MERVANE_NODE_STANDINS) + "/" + program,
                           node.root(row.binDir + "/" + program));
      }
    }
    std::vector<std::string> options;
    for (const auto& o : row.options) options.push_back(expand(o, at));
    auto with = [&](std::vector<std::string> args) {
      args.insert(args.end(), options.begin(), options.end());
      return args;
    };
    // mervane-node's state directory, and the ones above it, are there.
    fs::create_directories(node.root("/var/lib"));
    const auto before = treeOf(node.root(""));
    const std::string config =
        expand(row.options.empty() ? "{root}/etc/containerd/config.toml" : row.options[3], at);
    const auto configBefore = slurp(config);

    for (const auto& name : row.routes) {
      auto on = node.run(with({"enable", name}));
      ASSERT_EQ(on.status, 0) << name << "\n" << on.out << on.err;
      EXPECT_EQ(on.out.substr(0, on.out.find('\n')), expand(row.firstLine, at)) << on.out;
      EXPECT_NE(on.out.find("restart " + row.unit + " to apply: systemctl restart " + row.unit),
                std::string::npos)
          << on.out;
    }
    auto route = slurp(node.root(row.routeFile));
    ASSERT_TRUE(route);
    for (const auto& line : row.routeHas) {
      EXPECT_NE(route->find(expand(line, at) + "\n"), std::string::npos) << line << " in\n"
                                                                         << *route;
    }
    EXPECT_EQ(slurp(config), configBefore) << "the file containerd is started with is untouched";
    for (const auto& name : row.routes) {
      auto again = node.run(with({"enable", name}));
      EXPECT_EQ(again.status, 0) << again.err;
    }
    EXPECT_EQ(slurp(node.root(row.routeFile)), route) << "a second enable changes nothing";

    auto off = node.run(with({"disable", row.routes.size() == 1 ? row.routes[0] : "--all"}));
    ASSERT_EQ(off.status, 0) << off.out << off.err;
    EXPECT_EQ(treeOf(node.root("")), before) << off.out;
    EXPECT_EQ(off.out.find("left "), std::string::npos) << off.out;
  }
  useLayout(saved);
}

// containerd-cdi where the route would go into a template: its keys are
// the CRI section's own, a table the base defines, which lines after the
// base cannot reopen; so the route is refused with the reason, or changes
// nothing where the base (or containerd's defaults) already has CDI on for
// the node's CDI directory (the route is then enabled as it stands), as on
// a drop-in where containerd's defaults have it; on containerd 1.6, which
// has no CDI, it is refused. Every file and directory
// stays as it was, and disable finds nothing to undo.
TEST(CommandLayouts, ContainerdCdiWhereItCannotOrNeedNotChangeAFile) {
  const std::string k3s = "/var/lib/rancher/k3s/agent/etc/containerd";
  const std::string rke2 = "/var/lib/rancher/rke2/agent/etc/containerd";
  const std::string base2 =
      "# File generated by k3s. DO NOT EDIT. Use config.toml.tmpl instead.\n"
      "version = 2\n\n"
      "[plugins.\"io.containerd.grpc.v1.cri\"]\n"
      "  stream_server_address = \"127.0.0.1\"\n"
      "{cdi}\n"
      "[plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.runc]\n"
      "  runtime_type = \"io.containerd.runc.v2\"\n";
  const std::string base3 =
      "# File generated by k3s. DO NOT EDIT. Use config-v3.toml.tmpl instead.\n"
      "version = 3\n\n"
      "[plugins.\"io.containerd.cri.v1.runtime\"]\n"
      "  enable_selinux = false\n\n"
      "[plugins.\"io.containerd.cri.v1.runtime\".containerd.runtimes.runc]\n"
      "  runtime_type = \"io.containerd.runc.v2\"\n";
  const std::string base3Imports =
      "# File generated by k3s. DO NOT EDIT. Use config-v3.toml.tmpl instead.\n"
      "version = 3\n"
      "imports = [\"{root}" +
      k3s +
      "/config-v3.toml.d/*.toml\"]\n\n"
      "[plugins.\"io.containerd.cri.v1.runtime\".containerd.runtimes.runc]\n"
      "  runtime_type = \"io.containerd.runc.v2\"\n";
  struct Case {
    const char* name;
    const char* release;
    std::string dir;       // the distribution's containerd directory
    std::string rendered;  // its config.toml ({root}, {cdi} replaced)
    std::string cdi;       // the base's CDI lines
    std::map<std::string, std::string> env;
    int status;
    std::string says;
    std::string undo = "containerd-cdi: not enabled by mervane-node, nothing to undo";
  };
  const Case cases[] = {
      {"containerd 1.7 (version 2), a base without CDI: refused",
       "1.7.24",
       rke2,
       base2,
       "",
       {},
       1,
       "mervane-node: enable containerd-cdi: {root}" + rke2 +
           "/config.toml.tmpl: plugins.\"io.containerd.grpc.v1.cri\".enable_cdi: a key of the "
           "base's table plugins.\"io.containerd.grpc.v1.cri\", which a template's lines cannot "
           "reopen; set it in the distribution's own configuration instead"},
      {"containerd 1.7 (version 2), a base with CDI on for the node's directory: nothing to change",
       "1.7.24",
       k3s,
       base2,
       "  enable_cdi = true\n  cdi_spec_dirs = [\"{root}/etc/cdi\"]\n",
       {},
       0,
       "containerd-cdi: already enabled",
       "config.toml.tmpl holds no route of mervane-node: nothing to undo"},
      {"containerd 2 (version 3), CDI on by default for the node's directory: nothing to change",
       "2.1.9",
       k3s,
       base3,
       "",
       {{"STANDIN_CDI_DIRS", kNodeCdiDirs}},
       0,
       "containerd-cdi: containerd 2.1.9+unknown has CDI on by default (enable_cdi = true, "
       "{root}/etc/cdi in cdi_spec_dirs): nothing to change",
       "config-v3.toml.tmpl holds no route of mervane-node: nothing to undo"},
      {"containerd 2 on k3s' drop-in, CDI on by default for the node's directory: nothing to "
       "change",
       "2.1.9",
       k3s,
       base3Imports,
       "",
       {{"STANDIN_CDI_DIRS", kNodeCdiDirs}},
       0,
       "containerd-cdi: containerd 2.1.9+unknown has CDI on by default (enable_cdi = true, "
       "{root}/etc/cdi in cdi_spec_dirs): nothing to change",
       "containerd-cdi: nothing left to undo"},
      {"containerd 2 (version 3), the node's directory not among containerd's: refused",
       "2.1.9",
       k3s,
       base3,
       "",
       {},
       1,
       "plugins.\"io.containerd.cri.v1.runtime\".cdi_spec_dirs: a key of the base's table "
       "plugins.\"io.containerd.cri.v1.runtime\", which a template's lines cannot reopen"},
      {"containerd 1.6: no CDI, refused",
       "1.6.20",
       k3s,
       base2,
       "",
       {},
       1,
       "mervane-node: enable containerd-cdi: containerd 1.6.20~ds1 has no CDI (containerd 1.7 "
       "and later have it): use mervane-node enable containerd-handler"},
  };
  const Layout saved = nodeLayout();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node node;
    std::map<std::string, std::string> at = {{"root", node.root("")}};
    at["cdi"] = expand(c.cdi, at);
    put(node.root(c.dir + "/config.toml"), expand(c.rendered, at));
    const std::string bin =
        c.dir == k3s ? "/var/lib/rancher/k3s/data/current/bin" : "/var/lib/rancher/rke2/bin";
    fs::create_directories(node.root(bin));
    for (const char* program : {"containerd", "ctr"}) {
      fs::create_symlink(std::string(MERVANE_NODE_STANDINS) + "/" + program,
                         node.root(bin + "/" + program));
    }
    fs::create_directories(node.root("/var/lib"));
    std::map<std::string, std::string> env = {{"STANDIN_CONTAINERD_VERSION", c.release}};
    for (const auto& [k, v] : c.env) env[k] = expand(v, at);
    StandIns standIns(env);
    const std::vector<std::string> options = {
        "--containerd-unit", c.dir == k3s ? "k3s" : "rke2-server", "--containerd-config",
        node.root(c.dir + "/config.toml")};
    auto with = [&](std::vector<std::string> args) {
      args.insert(args.end(), options.begin(), options.end());
      return args;
    };
    const auto before = treeOf(node.root(""));
    auto on = node.run(with({"enable", "containerd-cdi"}));
    EXPECT_EQ(on.status, c.status) << on.out << on.err;
    EXPECT_NE((on.out + on.err).find(expand(c.says, at)), std::string::npos)
        << expand(c.says, at) << "\n"
        << on.out << on.err;
    EXPECT_EQ(on.out.find("restart "), std::string::npos) << on.out;
    EXPECT_EQ(treeOf(node.root("")), before) << on.out << on.err;
    auto off = node.run(with({"disable", "containerd-cdi"}));
    EXPECT_EQ(off.status, 0) << off.out << off.err;
    EXPECT_NE(off.out.find(c.undo), std::string::npos) << off.out;
    EXPECT_EQ(treeOf(node.root("")), before) << off.out << off.err;
  }
  useLayout(saved);
}

// The directories only, of treeOf.
std::set<std::string> dirsOf(const std::set<std::string>& tree) {
  std::set<std::string> out;
  for (const auto& e : tree) {
    if (e.starts_with("d ")) out.insert(e);
  }
  return out;
}

// A run that fails after an earlier step of it made a directory leaves the
// node's directories as they were: install's (its prefix, the label's),
// whose route then fails as another program writes config.toml; and the
// drop-in directory of a k3s node, whose route is written, with the record
// of the run failing after it.
TEST(CommandLayouts, AFailedRunLeavesTheDirectoriesAsTheyWere) {
  const std::string k3s = "/var/lib/rancher/k3s/agent/etc/containerd";
  struct Case {
    const char* name;
    bool installer;
    std::map<std::string, std::string> files;  // under the root, {root} replaced
    std::vector<std::string> args;             // {root} replaced
    std::map<std::string, std::string> env;    // {root} replaced
    std::string touched;                       // the file another program changes, if any
  };
  const Case cases[] = {
      {"install, whose route fails after its files are placed",
       true,
       {{kConfig, kCommented}},
       {"install", "--host-root", "/"},
       {{"STANDIN_TOUCH", "{root}" + kConfig}, {"STANDIN_LOG", "{root}/restarts"}},
       kConfig},
      {"enable on k3s' drop-in, the record failing after the route is written",
       false,
       {{k3s + "/config.toml",
         "version = 3\nimports = [\"{root}" + k3s +
             "/config-v3.toml.d/*.toml\"]\n\n"
             "[plugins.\"io.containerd.cri.v1.runtime\".containerd.runtimes.runc]\n"
             "  runtime_type = \"io.containerd.runc.v2\"\n"}},
       {"enable", "containerd-handler", "--containerd-unit", "k3s", "--containerd-config",
        "{root}" + k3s + "/config.toml"},
       {{"STANDIN_CONTAINERD_VERSION", "2.1.9"}},
       ""},
  };
  const Layout saved = nodeLayout();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node node;
    if (c.installer) node.asInstaller();
    const std::map<std::string, std::string> at = {{"root", node.root("")}};
    for (const auto& [path, text] : c.files) put(node.root(path), expand(text, at));
    fs::create_directories(node.root("/var/lib/mervane"));
    if (!c.installer) {
      const std::string bin = "/var/lib/rancher/k3s/data/current/bin";
      fs::create_directories(node.root(bin));
      for (const char* program : {"containerd", "ctr"}) {
        fs::create_symlink(std::string(MERVANE_NODE_STANDINS) + "/" + program,
                           node.root(bin + "/" + program));
      }
      // The record leads into a directory that is not there.
      fs::create_symlink("gone/node.json", node.root("/var/lib/mervane/node.json"));
    }
    std::map<std::string, std::string> env;
    for (const auto& [k, v] : c.env) env[k] = expand(v, at);
    StandIns standIns(env);
    auto before = treeOf(node.root(""));
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(expand(a, at));
    auto run = node.run(args);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.err.find("every file is as it was before this run"), std::string::npos)
        << run.err;
    auto after = treeOf(node.root(""));
    EXPECT_EQ(dirsOf(after), dirsOf(before)) << run.out << run.err;
    if (!c.touched.empty()) {
      // Another program's edit stays; nothing else changed.
      auto touched = slurp(node.root(c.touched));
      ASSERT_TRUE(touched);
      EXPECT_TRUE(touched->ends_with("# touched\n")) << *touched;
      std::erase_if(after, [&](const std::string& e) {
        return e.starts_with("f " + c.touched + "\n") || e.starts_with("f " + c.touched + ".");
      });
      std::erase_if(before,
                    [&](const std::string& e) { return e.starts_with("f " + c.touched + "\n"); });
    }
    EXPECT_EQ(after, before) << run.out << run.err;
    EXPECT_FALSE(fs::exists(node.root("/var/lib/mervane/node.journal")));
  }
  useLayout(saved);
}

// A layout mervane-node does not set up: containerd's routes and install
// refused with the reason before anything is written; check says it first
// and goes on; Docker's routes need no containerd.
TEST(CommandLayouts, AnUnknownLayoutIsRefusedWithTheReason) {
  Node node;
  StandIns standIns;
  const auto before = node.etc();
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string says;  // on stderr (refused), else the first line of stdout
  };
  const std::string k0s = "containerd on this node is k0s's (--containerd-unit k0sworker.service)";
  const Row rows[] = {
      {{"enable", "containerd-handler"}, 1, "mervane-node: enable: " + k0s},
      {{"disable", "--all"}, 1, "mervane-node: disable: " + k0s},
      {{"check"}, 1, "containerd: " + k0s},
  };
  for (const auto& row : rows) {
    std::vector<std::string> args = row.args;
    args.insert(args.end(), {"--containerd-unit", "k0sworker"});
    SCOPED_TRACE(args.front());
    auto run = node.run(args);
    EXPECT_EQ(run.status, row.status) << run.out << run.err;
    const std::string& where = row.args.front() == "check" ? run.out : run.err;
    EXPECT_TRUE(where.starts_with(row.says)) << where;
    EXPECT_EQ(node.etc(), before);
  }
}
}  // namespace
}  // namespace mervane::node
