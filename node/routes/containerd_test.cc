/*
 * Checks how a containerd version and a configuration turn into the keys and values a route wants
 * set. Version text goes through parseVersion to containerdRelease, and the release, together with
 * a CRI layout, steers handlerWants; cdiWants takes the layouts alone. Two constant dumps, one per
 * layout, give the runtimes and CDI settings in force. The tests of the release gates and of
 * readContainerdConfig write real files in a TempDir; the others work on literals.
 */
#include "node/routes/containerd.h"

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

// Returns a copy that outlives the parsed temporary. Text that is not JSON, or whose top level is
// not an object, throws and so fails the calling test.
json::object obj(std::string_view text) { return json::parse(text).as_object(); }

// Declared ahead because the release test below calls it before its definition.
void write(const std::string& path, const std::string& text);

ContainerdRelease release(const char* version) {
  auto r = containerdRelease(parseVersion(version));
  EXPECT_TRUE(r) << version;
  // EXPECT_TRUE does not leave the function, so a refused version must not be dereferenced here;
  // the caller goes on with a default release and the failure already recorded.
  return r ? *r : ContainerdRelease{};
}

TEST(ParseVersion, TakesTheFirstDottedVersion) {
  struct Row {
    const char* out;
    int major, minor;
    const char* text;
  };
  // The "v2" in the module path of the 1.7.24 row and in the last row has no dot, so it must not
  // pass for a version. The text keeps a suffix such as "~ds1" but ends before a space or a comma.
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
  // Major decides before minor: 2.0 is at least 1.7 although its minor 0 is below 7.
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
  // What kDump's runc entry must come down to: the fields at false, 0 or an empty list are left
  // out, SystemdCgroup stays, and base_runtime_spec holds the path passed in.
  json::value handler = json::parse(
      R"({"runtime_type": "io.containerd.runc.v2", "options": {"SystemdCgroup": true},
          "base_runtime_spec": "/etc/containerd/mervane-base-spec.json"})");
  // A file with runtimes of its own gets the one table.
  auto own = handlerWants(
      obj(R"({"plugins": {"io.containerd.grpc.v1.cri": {"containerd": {"runtimes": {}}}}})"),
      obj(kDump), baseSpec, release("1.7.24"), kLayout2);
  ASSERT_TRUE(own) << own.error().message();
  ASSERT_EQ(own->size(), 1u);
  EXPECT_EQ(keyText((*own)[0].first),
            "plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.mervane");
  EXPECT_EQ((*own)[0].second, handler);
  // A file without: the whole list, so that the default runtime stays.
  auto none =
      handlerWants(obj(R"({"version": 2})"), obj(kDump), baseSpec, release("1.7.24"), kLayout2);
  ASSERT_TRUE(none);
  ASSERT_EQ(none->size(), 1u);
  // The key stops one level higher, at runtimes, so the value has to carry runc beside mervane;
  // the mervane table alone would leave the default runtime out of the list.
  EXPECT_EQ(keyText((*none)[0].first), "plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes");
  EXPECT_EQ(
      (*none)[0].second,
      json::parse(
          R"({"runc": {"runtime_type": "io.containerd.runc.v2", "options": {"SystemdCgroup": true}},
                            "mervane": )" +
          json::serialize(handler) + "}"));
  // The default names crun but the runtimes table is empty, so there is nothing to copy: an error
  // that names the runtime, not a handler with made-up fields.
  auto missing =
      handlerWants(obj("{}"), obj(R"({"plugins": {"io.containerd.grpc.v1.cri": {"containerd":
                              {"default_runtime_name": "crun", "runtimes": {}}}}})"),
                   baseSpec, release("1.7.24"), kLayout2);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "containerd's default runtime crun is not configured");
}

// containerd 2's dump: the version 3 layout, runc's sandboxer set.
constexpr const char* kDump3 = R"({"version": 3, "plugins": {"io.containerd.cri.v1.runtime": {
  "enable_cdi": true, "cdi_spec_dirs": ["/etc/cdi", "/var/run/cdi"],
  "containerd": {"default_runtime_name": "runc", "runtimes": {"runc": {
    "runtime_type": "io.containerd.runc.v2", "base_runtime_spec": "", "sandboxer": "podsandbox",
    "options": {"SystemdCgroup": true, "BinaryName": ""}}}}}}})";

TEST(HandlerWants, OnContainerd2TheHandlerAloneInTheFilesLayoutAndItsKeys) {
  json::value handler = json::parse(
      R"({"runtime_type": "io.containerd.runc.v2", "sandboxer": "podsandbox",
          "options": {"SystemdCgroup": true}, "base_runtime_spec": "/b.json"})");
  for (const CriLayout* file : {&kLayout2, &kLayout3}) {
    SCOPED_TRACE(file->version);
    // The file has no runtimes table, yet one want is expected where 1.7.24 needed the whole list:
    // 2.1.9 merges by key, so runc survives without being repeated. The dump stays in version 3
    // layout while the wanted key follows the file's layout.
    auto wants =
        handlerWants(obj(R"({"version": 2})"), obj(kDump3), "/b.json", release("2.1.9"), *file);
    ASSERT_TRUE(wants) << wants.error().message();
    ASSERT_EQ(wants->size(), 1u);
    EXPECT_EQ((*wants)[0].first, criKey(*file, {"containerd", "runtimes", "mervane"}));
    // sandboxer is a key of version 3 files only.
    json::value want = handler;
    if (file->version == 2) want.as_object().erase("sandboxer");
    EXPECT_EQ((*wants)[0].second, want);
  }
}

TEST(ContainerdRelease, GatesAndTheLayoutOfEachFile) {
  // error is compared as a prefix, so a row may give just the start of a message. "{main}" in it
  // marks where the temporary path goes, which is known only at run time.
  struct Row {
    const char* containerd;
    const char* main;  // config.toml, "" for none
    int layout;        // 0: refused
    const char* error;
  };
  TempDir dir;
  std::string main = dir / "config.toml";
  for (const auto& row : std::vector<Row>{
           {"1.6.20", "version = 2\n", 2, ""},
           {"1.7.24", "", 2, ""},
           {"1.7.24", "version = 3\n", 0,
            "unsupported: {main}: version 3 is the configuration of containerd 2, and containerd "
            "1.7.24 does not read it: write it as version 2"},
           {"1.7.24", "oom_score = 0\n", 0, "unsupported: {main} has no version line"},
           {"2.1.9", "", 3, ""},
           {"2.1.9", "version = 2\n", 2, ""},
           {"2.1.9", "version = 3\n", 3, ""},
           {"2.1.9", "version = 1\n", 0, "unsupported: {main} is a version 1 configuration"},
           {"2.1.9", "version = 4\n", 0,
            "unsupported: {main}: configuration version 4: mervane-node edits versions 2 and 3"},
           {"2.1.9", "version = \"3\"\n", 0, "unsupported: {main}: version = \"3\""},
           {"3.0.0", "version = 3\n", 0,
            "unsupported: containerd 3.0.0: mervane-node edits the configuration of containerd "
            "1.6, 1.7 and 2"},
           {"1.5.9", "version = 2\n", 0, "unsupported: containerd 1.5.9"},
       }) {
    SCOPED_TRACE(std::string(row.containerd) + " " + row.main);
    // The rows share one path, so the file of the row before has to go first; otherwise a row with
    // no config.toml would read its predecessor's version. Removing a file that is not there is no
    // error.
    std::filesystem::remove(main);
    if (*row.main) write(main, row.main);
    std::string want = row.error;
    // 6 is the length of "{main}"; a message without it stays as written.
    if (auto at = want.find("{main}"); at != std::string::npos) want.replace(at, 6, main);
    auto r = containerdRelease(parseVersion(row.containerd));
    // A refused release ends the row: there is no release to ask for a layout, and the row must
    // expect a refusal (layout 0).
    if (!r) {
      EXPECT_EQ(row.layout, 0);
      EXPECT_TRUE(r.error().message().starts_with(want)) << r.error().message();
      continue;
    }
    // Reading has to succeed even for rows that are refused, such as version = 4: judging the
    // version is left to configLayout, which also knows the release.
    auto cfg = readContainerdConfig(main);
    ASSERT_TRUE(cfg) << cfg.error().message();
    auto layout = configLayout(*cfg, *r);
    if (row.layout == 0) {
      ASSERT_FALSE(layout);
      EXPECT_TRUE(layout.error().message().starts_with(want)) << layout.error().message();
    } else {
      ASSERT_TRUE(layout) << layout.error().message();
      EXPECT_EQ((*layout)->version, row.layout);
    }
  }
  // The dump's layout, the merging and CDI's default follow the release.
  EXPECT_EQ(release("1.7.24").dump, &kLayout2);
  EXPECT_FALSE(release("1.7.24").keyMerge);
  EXPECT_FALSE(release("1.6.20").cdi);
  EXPECT_EQ(release("2.1.9").dump, &kLayout3);
  EXPECT_TRUE(release("2.1.9").keyMerge);
  EXPECT_TRUE(release("2.1.9").cdiByDefault);
  // enable_cdi moves from the version 2 plugin section to the version 3 one, while a key outside
  // the CRI section, such as version, comes back unchanged.
  EXPECT_EQ(inLayout(criKey(kLayout2, {"enable_cdi"}), kLayout2, kLayout3),
            criKey(kLayout3, {"enable_cdi"}));
  EXPECT_EQ(inLayout(Key{"version"}, kLayout2, kLayout3), Key{"version"});
}

TEST(CdiWants, AddsTheDirectoryOnlyWhenMissing) {
  // kDump already lists /etc/cdi but has enable_cdi false, so the switch is the one thing wanted.
  auto wants = cdiWants(obj(kDump), "/etc/cdi", kLayout2, kLayout2);
  ASSERT_EQ(wants.size(), 1u);
  EXPECT_EQ(keyText(wants[0].first), "plugins.\"io.containerd.grpc.v1.cri\".enable_cdi");
  // With enable_cdi absent, the switch is wanted too, ahead of the directories. The list is wanted
  // whole, old entry first, because setting an array replaces it: "/etc/cdi" alone would drop
  // "/opt/cdi".
  auto other = cdiWants(
      obj(R"({"plugins": {"io.containerd.grpc.v1.cri": {"cdi_spec_dirs": ["/opt/cdi"]}}})"),
      "/etc/cdi", kLayout2, kLayout2);
  ASSERT_EQ(other.size(), 2u);
  EXPECT_EQ(other[1].second, json::parse(R"(["/opt/cdi", "/etc/cdi"])"));
  // containerd 2's defaults hold both; another directory goes in with the
  // file's keys.
  EXPECT_TRUE(cdiWants(obj(kDump3), "/etc/cdi", kLayout3, kLayout2).empty());
  // The current values are looked up in layout 3, the dump's, and the resulting key is written in
  // layout 2, the file's.
  auto moved = cdiWants(obj(kDump3), "/srv/cdi", kLayout3, kLayout2);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(keyText(moved[0].first), "plugins.\"io.containerd.grpc.v1.cri\".cdi_spec_dirs");
  EXPECT_EQ(moved[0].second, json::parse(R"(["/etc/cdi", "/var/run/cdi", "/srv/cdi"])"));
}

TEST(BaseSpecWithHook, AddsTheHookOnce) {
  const std::string hook = "/usr/libexec/oci/hooks.d/mervane";
  // The spec already has a prestart hook, which must survive; the new one goes into a
  // createRuntime list of its own.
  auto withHook = baseSpecWithHook(
      R"({"ociVersion": "1.0.2-dev", "hooks": {"prestart": [{"path": "/x"}]}})", hook);
  ASSERT_TRUE(withHook) << withHook.error().message();
  EXPECT_TRUE(specHasHook(*withHook, hook));
  EXPECT_EQ(json::serialize(*withHook),
            R"({"ociVersion":"1.0.2-dev","hooks":{"prestart":[{"path":"/x"}],)"
            R"("createRuntime":[{"path":"/usr/libexec/oci/hooks.d/mervane"}]}})");
  // Feeding the result back in must change nothing, so that a repeated run does not make the hook
  // fire twice.
  auto again = baseSpecWithHook(json::serialize(*withHook), hook);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *withHook);
  // The same path under prestart does not count, since the hook is looked for at the createRuntime
  // stage.
  EXPECT_FALSE(specHasHook(
      obj(R"({"hooks": {"prestart": [{"path": "/usr/libexec/oci/hooks.d/mervane"}]}})"), hook));
  EXPECT_FALSE(baseSpecWithHook("not json", hook));
}

// The temporary stream closes at the end of the statement, so the text is on disk before the next
// read. It creates no directories: the parent must exist.
void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(ReadContainerdConfig, FindsTheFileWhoseCriSectionCounts) {
  TempDir dir;
  std::string main = dir / "config.toml";
  // owner is the file whose CRI section is in force, and missing the imports that could not be
  // found. Both hold paths below the TempDir, hence strings built at run time.
  struct Row {
    const char* name;
    std::string main;
    std::vector<std::pair<std::string, std::string>> files;
    std::string owner;
    std::vector<std::string> missing;
  };
  // In the row with several imports, the order is d/1.toml, d/2.toml, b.toml, then c.toml, which
  // b.toml imports. d/2.toml has no CRI section, and c.toml comes last of those that do, so it is
  // the owner.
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
    // Clears the files of the row before, which a pattern or an import could otherwise pick up.
    // This removes the TempDir's directory too; the next line brings it back along with d, which
    // write needs.
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir / "d");
    if (!row.main.empty()) write(main, row.main);
    for (const auto& [name, text] : row.files) write(dir / name, text);
    auto cfg = readContainerdConfig(main);
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->mainExists, !row.main.empty());
    // Without a CRI section in an import, the owner is config.toml, even when that file does not
    // exist yet.
    EXPECT_EQ(cfg->criOwner(kLayout2), row.owner);
    // An import that is not there is reported in the result rather than failing the read.
    EXPECT_EQ(cfg->missing, row.missing);
  }
  write(main, "version = 2\n[plugins\n");
  auto broken = readContainerdConfig(main);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with(main + ": line 2")) << broken.error().message();
}

}  // namespace
}  // namespace mervane::node
