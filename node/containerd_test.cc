/*
 * Checks how containerd's configuration is read and which edits are derived from it. The edit
 * tests take two documents: that of the file to be edited, which decides how much has to be
 * written, and the effective configuration, mostly kDump, which supplies the values to copy. The
 * result is a list of keys and wanted values, compared through keyText and JSON equality; none of
 * it is applied to a document here. The last test writes real files into a temporary directory
 * instead, and checks which of them an edit of the CRI section has to go to.
 */
#include "node/containerd.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>

#include "tests/support/tree.h"

namespace mervane::node {
namespace {

namespace json = boost::json;
using testsupport::TempDir;

// json::parse throws on malformed text, so a mistyped literal fails the calling test instead of
// passing as an empty document.
json::object obj(std::string_view text) { return json::parse(text).as_object(); }

// EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and so need a void
// function. A version that gives no release is reported, and the test goes on with a default one.
ContainerdRelease release(const char* version) {
  auto r = containerdRelease(parseVersion(version));
  EXPECT_TRUE(r) << version;
  return r ? *r : ContainerdRelease{};
}

// The containerd lines hold two versions, and the first counts: 1.6.20~ds1, not the package's
// 1.6.20~ds1-1+deb12u3. The text keeps its suffix but stops before a space or comma. The "v2" in a
// module path or at the end of a line has no minor part, so it is passed over; with nothing else
// there, the result is 0, 0 and an empty text.
TEST(ParseVersion, TakesTheFirstDottedVersion) {
  struct Row {
    const char* out;
    int major, minor;
    const char* text;
  };
  for (const auto& row : std::vector<Row>{
           {"containerd github.com/containerd/containerd 1.6.20~ds1 1.6.20~ds1-1+deb12u3\n", 1, 6,
            "1.6.20~ds1"},
           {"containerd github.com/containerd/containerd/v2 1.7.24~ds1 1.7.24~ds1-10\n", 1, 7,
            "1.7.24~ds1"},
           {"Docker version 20.10.24+dfsg1, build 5d6db84\n", 20, 10, "20.10.24+dfsg1"},
           {"Docker version 26.1.5+dfsg1, build a72d7cd\n", 26, 1, "26.1.5+dfsg1"},
           {"no version here v2\n", 0, 0, ""},
       }) {
    Version v = parseVersion(row.out);
    EXPECT_EQ(v.major, row.major) << row.out;
    EXPECT_EQ(v.minor, row.minor) << row.out;
    EXPECT_EQ(v.text, row.text) << row.out;
  }
  // The major number decides first: 2.0 is at least 1.7 although its minor 0 is below 7. The patch
  // number plays no part.
  EXPECT_TRUE(parseVersion("1.7.0").atLeast(1, 7));
  EXPECT_FALSE(parseVersion("1.6.9").atLeast(1, 7));
  EXPECT_TRUE(parseVersion("2.0.0").atLeast(1, 7));
}

// The dump's runtimes: every field written, most of them zero.
constexpr const char* kDump = R"({"plugins": {"io.containerd.grpc.v1.cri": {
  "enable_cdi": false, "cdi_spec_dirs": ["/etc/cdi", "/var/run/cdi"],
  "containerd": {"default_runtime_name": "runc", "runtimes": {"runc": {
    "runtime_type": "io.containerd.runc.v2", "base_runtime_spec": "", "pod_annotations": [],
    "privileged_without_host_devices": false, "cni_max_conf_num": 0,
    "options": {"SystemdCgroup": true, "BinaryName": ""}}}}}}})";

TEST(HandlerWants, CopiesTheDefaultRuntimeWithTheBaseSpec) {
  const std::string baseSpec = "/etc/containerd/mervane-base-spec.json";
  // What remains of runc in kDump once the zero values are gone: the empty list, the false, the 0
  // and the empty BinaryName drop out, SystemdCgroup stays, and the base spec's path takes the
  // place of the empty one.
  json::value handler = json::parse(
      R"({"runtime_type": "io.containerd.runc.v2", "options": {"SystemdCgroup": true},
          "base_runtime_spec": "/etc/containerd/mervane-base-spec.json"})");
  // A file with runtimes of its own gets the one table.
  auto own = handlerWants(
      obj(R"({"plugins": {"io.containerd.grpc.v1.cri": {"containerd": {"runtimes": {}}}}})"),
      obj(kDump), baseSpec, release("1.7.24"), kLayout2);
  ASSERT_TRUE(own) << own.error().message();
  // The owner's runtimes table is empty, yet its presence is enough for the short edit. The size
  // is asserted because the next lines index the list.
  ASSERT_EQ(own->size(), 1u);
  EXPECT_EQ(keyText((*own)[0].first),
            "plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.mervane");
  EXPECT_EQ((*own)[0].second, handler);
  // A file without: the whole list, so that the default runtime stays.
  auto none =
      handlerWants(obj(R"({"version": 2})"), obj(kDump), baseSpec, release("1.7.24"), kLayout2);
  ASSERT_TRUE(none);
  ASSERT_EQ(none->size(), 1u);
  EXPECT_EQ(keyText((*none)[0].first), "plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes");
  // The copied runc has lost its zero values as well. JSON objects compare equal whatever the
  // order of their members, so the order in this literal does not matter.
  EXPECT_EQ(
      (*none)[0].second,
      json::parse(
          R"({"runc": {"runtime_type": "io.containerd.runc.v2", "options": {"SystemdCgroup": true}},
                            "mervane": )" +
          json::serialize(handler) + "}"));
  // The default is named crun, but the effective list does not have it, so there is no table to
  // copy and an error must come back.
  auto missing =
      handlerWants(obj("{}"), obj(R"({"plugins": {"io.containerd.grpc.v1.cri": {"containerd":
                              {"default_runtime_name": "crun", "runtimes": {}}}}})"),
                   baseSpec, release("1.7.24"), kLayout2);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "containerd's default runtime crun is not configured");
}

TEST(CdiWants, AddsTheDirectoryOnlyWhenMissing) {
  // kDump already lists /etc/cdi, so enable_cdi is the one key wanted.
  auto wants = cdiWants(obj(kDump), "/etc/cdi", kLayout2, kLayout2);
  ASSERT_EQ(wants.size(), 1u);
  EXPECT_EQ(keyText(wants[0].first), "plugins.\"io.containerd.grpc.v1.cri\".enable_cdi");
  // The wanted value is the whole list, with the existing directory first: setting a key replaces
  // its value, so a list of /etc/cdi alone would lose /opt/cdi.
  auto other = cdiWants(
      obj(R"({"plugins": {"io.containerd.grpc.v1.cri": {"cdi_spec_dirs": ["/opt/cdi"]}}})"),
      "/etc/cdi", kLayout2, kLayout2);
  ASSERT_EQ(other.size(), 2u);
  EXPECT_EQ(other[1].second, json::parse(R"(["/opt/cdi", "/etc/cdi"])"));
}

TEST(BaseSpecWithHook, AddsTheHookOnce) {
  const std::string hook = "/usr/libexec/oci/hooks.d/mervane";
  auto withHook = baseSpecWithHook(
      R"({"ociVersion": "1.0.2-dev", "hooks": {"prestart": [{"path": "/x"}]}})", hook);
  ASSERT_TRUE(withHook) << withHook.error().message();
  EXPECT_TRUE(specHasHook(*withHook, hook));
  // Compared as text, so member order counts too: the prestart hook stays in place and
  // createRuntime follows it.
  EXPECT_EQ(json::serialize(*withHook),
            R"({"ociVersion":"1.0.2-dev","hooks":{"prestart":[{"path":"/x"}],)"
            R"("createRuntime":[{"path":"/usr/libexec/oci/hooks.d/mervane"}]}})");
  // Feeding the result back in must change nothing, or a repeated run would list the hook twice.
  auto again = baseSpecWithHook(json::serialize(*withHook), hook);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *withHook);
  // The same path under prestart does not count as the hook being there.
  EXPECT_FALSE(specHasHook(
      obj(R"({"hooks": {"prestart": [{"path": "/usr/libexec/oci/hooks.d/mervane"}]}})"), hook));
  EXPECT_FALSE(baseSpecWithHook("not json", hook));
}

// The temporary stream closes at the end of the statement, so the text is in the file before
// anything reads it. It creates no directories; those must exist beforehand.
void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(ReadContainerdConfig, FindsTheFileWhoseCriSectionCounts) {
  TempDir dir;
  std::string main = dir / "config.toml";
  struct Row {
    const char* name;
    // The text of config.toml; when empty, the file is not written at all.
    std::string main;
    std::vector<std::pair<std::string, std::string>> files;
    // Where no file has the CRI section, as in the first and last rows, config.toml itself is
    // expected.
    std::string owner;
    std::vector<std::string> missing;
  };
  // In the fourth row the pattern gives d/1.toml and d/2.toml, then comes b.toml, then c.toml,
  // which b.toml imports. The CRI section is in d/1.toml, b.toml and c.toml, so c.toml, merged
  // last, is the owner; d/2.toml has another plugin's section and does not count.
  std::vector<Row> rows = {
      {"no file: containerd's defaults", "", {}, main, {}},
      {"config.toml alone", "version = 2\n[plugins.\"io.containerd.grpc.v1.cri\"]\n", {}, main, {}},
      {"an import with the CRI section wins",
       "version = 2\nimports = [\"a.toml\"]\n[plugins.\"io.containerd.grpc.v1.cri\"]\nenable_cdi = "
       "true\n",
       {{"a.toml", "version = 2\n[plugins.\"io.containerd.grpc.v1.cri\".containerd]\n"}},
       dir / "a.toml",
       {}},
      {"the last of several, through a pattern and an import's import",
       "version = 2\nimports = [\"" + (dir / "d") + "/*.toml\", \"b.toml\"]\n",
       {{"d/1.toml", "[plugins.\"io.containerd.grpc.v1.cri\"]\n"},
        {"b.toml", "imports = [\"c.toml\"]\n[plugins.\"io.containerd.grpc.v1.cri\"]\n"},
        {"c.toml", "[plugins.\"io.containerd.grpc.v1.cri\"]\n"},
        {"d/2.toml", "[plugins.x]\n"}},
       dir / "c.toml",
       {}},
      {"an import that is not there",
       "version = 2\nimports = [\"gone.toml\"]\n",
       {},
       main,
       {dir / "gone.toml"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one directory, so the files of the row before must go. remove_all takes the
    // directory itself too; create_directories brings it back together with d.
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir / "d");
    if (!row.main.empty()) write(main, row.main);
    for (const auto& [name, text] : row.files) write(dir / name, text);
    auto cfg = readContainerdConfig(main);
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->mainExists, !row.main.empty());
    EXPECT_EQ(cfg->criOwner(kLayout2), row.owner);
    EXPECT_EQ(cfg->missing, row.missing);
  }
  // The header left open is on the second line, and the error has to start with the file's full
  // path and that line.
  write(main, "version = 2\n[plugins\n");
  auto broken = readContainerdConfig(main);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with(main + ": line 2")) << broken.error().message();
}

}  // namespace
}  // namespace mervane::node
