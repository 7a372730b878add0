/*
 * Tests the place, conflict, log and import rules on literal JSON, log text and path lists. No
 * daemon is started and no file is read: the import test answers existence from a set in memory.
 * Expected vectors are compared whole, so order and repeats count as well as content.
 */
#include "node/system/trial_places.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <set>

namespace mervane::node {
namespace {

namespace json = boost::json;

TEST(TrialPlaces, FromTheDump) {
  auto dump = json::parse(R"({
    "root": "/var/lib/containerd", "state": "/run/containerd",
    "grpc": {"address": "/run/containerd/containerd.sock"},
    "ttrpc": {"address": ""},
    "debug": {"address": "/run/containerd/debug/debug.sock"},
    "plugins": {
      "io.containerd.nri.v1.nri": {"socket_path": "/var/run/nri/nri.sock"},
      "io.containerd.snapshotter.v1.overlayfs": {"root_path": "/data/snapshots/"},
      "io.containerd.internal.v1.opt": {"path": "/opt/containerd"},
      "io.containerd.grpc.v1.cri": {"cni": {"conf_dir": "/etc/cni/net.d"}}
    }})")
                  .as_object();
  TrialPlaces p = trialPlaces(dump);
  // The gRPC socket's directory equals the state directory and appears once, the empty ttrpc
  // address adds nothing, and /data/snapshots/ loses its trailing slash. The CNI directory must
  // not show up here, only in ensure.
  EXPECT_EQ(p.own, (std::vector<std::string>{"/data/snapshots", "/opt/containerd",
                                             "/run/containerd", "/run/containerd/debug",
                                             "/var/lib/containerd", "/var/run/nri"}));
  EXPECT_EQ(p.ensure, (std::vector<std::string>{"/etc/cni/net.d"}));
  // A dump that failed still covers the node's default places.
  EXPECT_EQ(trialPlaces(json::object{}).own,
            (std::vector<std::string>{"/run/containerd", "/var/lib/containerd"}));
}

TEST(TrialPlaces, ConflictsWithWhatMustStay) {
  // The order matters to the expected messages: /etc holds the first two entries, and the reason
  // names the first, /etc/containerd. In that same row /run/x is passed over before /etc is
  // refused.
  std::vector<std::string> keep{"/etc/containerd", "/etc/containerd/config.toml",
                                "/usr/bin/containerd"};
  struct Row {
    const char* name;
    std::vector<std::string> places;
    std::optional<std::string> want;
  } rows[] = {
      {"none", {"/run/containerd", "/var/lib/containerd"}, std::nullopt},
      {"a sibling by prefix only", {"/etc/containerd2"}, std::nullopt},
      {"the configuration's directory",
       {"/etc/containerd"},
       "the daemon's directory /etc/containerd holds /etc/containerd"},
      {"above it", {"/run/x", "/etc"}, "the daemon's directory /etc holds /etc/containerd"},
      {"the binary's", {"/usr/bin"}, "the daemon's directory /usr/bin holds /usr/bin/containerd"},
      {"the root", {"/"}, "the daemon's directory / cannot be the trial's own"},
  };
  for (const auto& r : rows) EXPECT_EQ(placeConflict(r.places, keep), r.want) << r.name;
}

TEST(DaemonLog, LinesKeysImportsAndTheCriPlugin) {
  // Adjacent literals join into one string, so only \n ends a log line: there are six here,
  // however the source is wrapped.
  std::string log =
      "time=\"t\" level=info msg=\"starting containerd\"\n"
      "time=\"t\" level=warning msg=\"Ignoring unknown key in TOML for plugin\" error=\"strict "
      "mode\" "
      "key=restrict_oom_score_adj plugin=io.containerd.grpc.v1.cri\n"
      "time=\"t\" level=warning msg=\"Ignoring unknown key in TOML for plugin\" key=\"a b\" "
      "plugin=\"x\"\n"
      "time=\"t\" level=warning msg=\"failed to load plugin io.containerd.grpc.v1.cri\" "
      "error=\"failed "
      "to load base OCI spec from file: /b.json: open /b.json: no such file or directory\"\n"
      "containerd: failed to load TOML: /etc/containerd/gone.toml: open /etc/containerd/gone.toml: "
      "no "
      "such file or directory\n"
      "time=\"t\" level=info msg=\"containerd successfully booted in 0.03s\"\n";
  DaemonLog d = readDaemonLog(log);
  // The two info lines are left out; the two ignored keys, the plugin failure and the unprefixed
  // exit line remain.
  EXPECT_EQ(d.lines.size(), 4u);
  // The order is sorted, not logged. The quoted key "a b" keeps its space, and plugin may stand
  // before or after key in the line.
  EXPECT_EQ(d.ignoredKeys, (std::vector<std::string>{
                               "io.containerd.grpc.v1.cri restrict_oom_score_adj", "x a b"}));
  // The base spec is no import: only a configuration file that failed to load.
  EXPECT_EQ(d.openFailed, (std::vector<std::string>{"/etc/containerd/gone.toml"}));
  // That warning has no id field, so the plugin is recognised by its name in the message.
  EXPECT_TRUE(d.criFailed);
  // Booting and a failed CRI plugin are independent: one log can report both.
  EXPECT_TRUE(d.booted);
  DaemonLog quiet = readDaemonLog("time=\"t\" level=info msg=\"loading plugin\"\n");
  EXPECT_TRUE(quiet.lines.empty());
  EXPECT_FALSE(quiet.criFailed);
  EXPECT_FALSE(quiet.booted);
}

// The rows cover a bare value, escaped quotes, a key that is the tail of another, a quote that is
// never closed (the rest of the line is the value) and an absent key.
TEST(DaemonLog, LogFields) {
  struct Row {
    const char* line;
    const char* key;
    std::optional<std::string> want;
  } rows[] = {
      {"level=warning msg=x", "level", "warning"},
      {"a=1 msg=\"say \\\"hi\\\" now\" b=2", "msg", "say \"hi\" now"},
      {"xkey=1 key=2", "key", "2"},
      {"msg=\"unterminated", "msg", "unterminated"},
      {"level=info", "key", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(logField(r.line, r.key), r.want) << r.line;
}

TEST(MissingImports, ByTheCandidateView) {
  std::set<std::string> there{"/etc/containerd/a.toml", "/etc/containerd/conf.d/b.toml"};
  auto exists = [&](const std::string& p) { return there.contains(p); };
  // Relative imports are joined to the configuration's directory before the lookup, so
  // conf.d/b.toml is found and conf.d/c.toml is reported by its full path. The pattern is skipped
  // without a lookup. Results keep the order of the imports, which is why gone.toml comes first.
  EXPECT_EQ(
      missingImportsOf({"/etc/containerd/a.toml", "/etc/containerd/gone.toml", "conf.d/b.toml",
                        "conf.d/c.toml", "/etc/containerd/conf.d/*.toml"},
                       "/etc/containerd", exists),
      (std::vector<std::string>{"/etc/containerd/gone.toml", "/etc/containerd/conf.d/c.toml"}));
}

}  // namespace
}  // namespace mervane::node
