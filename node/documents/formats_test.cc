/*
 * Checks that configuration text keeps its content when read into a JSON tree and written out
 * again, and that unreadable text gives an error saying where. The TOML round trip compares trees,
 * which leaves the writer free in its layout; the JSON writer is compared as text, because
 * indentation and member order are part of its promise. The names passed to the parsers serve the
 * error messages: the text itself is handed over, and no file is opened.
 */
#include "node/documents/formats.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace mervane::node {
namespace {

namespace json = boost::json;

// Debian's own /etc/containerd/config.toml, and one with an operator's
// settings: what mervane-node reads and writes back.
constexpr const char* kDebianConfig = R"(version = 2

[plugins]
  [plugins."io.containerd.grpc.v1.cri"]
    [plugins."io.containerd.grpc.v1.cri".cni]
      bin_dir = "/usr/lib/cni"
      conf_dir = "/etc/cni/net.d"
  [plugins."io.containerd.internal.v1.opt"]
    path = "/var/lib/containerd/opt"
)";

// Has the forms the first sample lacks: lists, a boolean, a negative number, headers whose parent
// tables have no header of their own (registry.mirrors), and an array of tables, which becomes a
// list of objects.
constexpr const char* kOperatorConfig = R"(version = 2
imports = ["/etc/containerd/conf.d/*.toml"]
oom_score = -999

[plugins."io.containerd.grpc.v1.cri"]
  sandbox_image = "registry.example/pause:3.9"
  [plugins."io.containerd.grpc.v1.cri".registry.mirrors."docker.io"]
    endpoint = ["https://mirror.example"]
  [plugins."io.containerd.grpc.v1.cri".containerd.runtimes.runc.options]
    SystemdCgroup = true
    BinaryName = "/usr/sbin/runc"
  [[plugins."io.containerd.grpc.v1.cri".registry.configs."a".auths]]
    user = "x"
)";

TEST(Toml, ReadsAndWritesBackTheSameDocument) {
  for (const char* text : {kDebianConfig, kOperatorConfig}) {
    auto doc = parseToml(text, "config.toml");
    ASSERT_TRUE(doc) << doc.error().message();
    std::string written = writeToml(*doc);
    // What was written is parsed again and compared with the first tree, since the text may differ
    // in spacing and in the order of keys.
    auto again = parseToml(written, "written");
    ASSERT_TRUE(again) << again.error().message() << "\n" << written;
    EXPECT_EQ(*again, *doc) << written;
    // The form containerd's own files have: double quotes, no literal strings.
    EXPECT_EQ(written.find('\''), std::string::npos) << written;
  }
  // The round trip alone would not notice a value lost in the first reading, so this tree is
  // spelled out in full. The quoted name docker.io has to stay one key.
  auto doc = parseToml(kOperatorConfig, "config.toml");
  ASSERT_TRUE(doc);
  // toml++ keeps a table's keys in order of their names.
  EXPECT_EQ(
      json::serialize(*doc),
      R"({"imports":["/etc/containerd/conf.d/*.toml"],"oom_score":-999,)"
      R"("plugins":{"io.containerd.grpc.v1.cri":{"containerd":{"runtimes":{"runc":{"options":)"
      R"({"BinaryName":"/usr/sbin/runc","SystemdCgroup":true}}}},"registry":{"configs":{"a":)"
      R"({"auths":[{"user":"x"}]}},"mirrors":{"docker.io":{"endpoint":["https://mirror.example"]}}},)"
      R"("sandbox_image":"registry.example/pause:3.9"}},"version":2})");
}

TEST(Toml, NamesWhereATextIsNotToml) {
  // The duplicated table that a pasted snippet makes.
  auto r = parseToml(
      "version = 2\n[plugins.\"io.containerd.grpc.v1.cri\"]\nx = "
      "1\n[plugins.\"io.containerd.grpc.v1.cri\"]\n",
      "/etc/containerd/config.toml");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("/etc/containerd/config.toml: line 4, column "))
      << r.error().message();
  // The key as the file spells it.
  EXPECT_NE(r.error().message().find(
                "the table [plugins.\"io.containerd.grpc.v1.cri\"] is defined a second time"),
            std::string::npos)
      << r.error().message();
  // The date is valid TOML, so the error names the key, a.when, and not a line.
  auto date = parseToml("[a]\nwhen = 1979-05-27T07:32:00Z\n", "c.toml");
  ASSERT_FALSE(date);
  EXPECT_EQ(date.error().message(),
            "c.toml: a.when: a date or time, which mervane-node does not edit");
}

TEST(Json, ReadsObjectsAndWritesThemIndented) {
  auto doc = parseJsonObject(R"({"b": 1, "a": {"x": [1, "y"], "e": {}, "l": []}})", "daemon.json");
  ASSERT_TRUE(doc) << doc.error().message();
  // Members keep the order they were read in, b before a, and an empty object or list stays on one
  // line.
  EXPECT_EQ(
      writeJson(*doc),
      "{\n  \"b\": 1,\n  \"a\": {\n    \"x\": [\n      1,\n      \"y\"\n    ],\n    \"e\": {},\n"
      "    \"l\": []\n  }\n}\n");
  auto bad = parseJsonObject("{\n  \"a\": 1,\n  \"b\": \n}\n", "/etc/docker/daemon.json");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("/etc/docker/daemon.json: line 4: "))
      << bad.error().message();
  // A list is valid JSON, so there is no place in the text to point to and the message has no
  // line.
  auto list = parseJsonObject("[]", "d.json");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "d.json: not a JSON object");
}

}  // namespace
}  // namespace mervane::node
