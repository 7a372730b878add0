/*
 * Runs rootfsPath against real directory trees and compares the path or the whole error text.
 * Table rows describe a tree, a bundle path and the outcome; runRows builds the tree in a
 * temporary directory and puts that directory's name in for {T} before it calls and compares.
 * Relative bundles and names with a NUL byte have tests of their own, since they depend on the
 * working directory or on bytes that the tables do not carry. The directory owner that is returned
 * with the path is not checked here.
 */
#include "cmd/rootfs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/text.h"
#include "tests/support/tree.h"

namespace mervane {
namespace {

using testsupport::Entry;
using testsupport::Kind;

struct Row {
  std::string name;
  std::vector<Entry> tree;  // beneath {T}
  std::string bundle;
  std::string want;  // the root filesystem path, or the whole error when fault is set
  bool fault = false;
};

// Places the text at b/config.json, which fits rows whose bundle is {T}/b. Such rows list no entry
// for b itself and so rely on buildTree to make the parent directory.
Entry config(const std::string& json) { return {"b/config.json", Kind::File, json}; }

void runRows(const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    // A new directory for each row, so a file left by one row cannot satisfy the next.
    testsupport::TempDir t;
    testsupport::buildTree(t.path(), r.tree);
    // The name of the directory is known only now, so {T} is filled in both here and in the
    // expected text, which may contain the path in the middle of a message.
    auto got = rootfsPath(testsupport::expand(r.bundle, {{"T", t.path()}}));
    std::string want = testsupport::expand(r.want, {{"T", t.path()}});
    if (r.fault) {
      ASSERT_FALSE(got) << r.name << ": got " << got->path;
      EXPECT_EQ(got.error().message(), want) << r.name;
    } else {
      ASSERT_TRUE(got) << r.name << ": " << got.error().message();
      EXPECT_EQ(got->path, want) << r.name;
    }
  }
}

// The word after "read config.json:" tells which call failed. A directory can be opened with
// O_RDONLY and fails only at the read, while a missing file, a dangling link or a bundle that is a
// file fails at the open. In the row with two objects the first one fills columns 1 to 21, so the
// second begins at column 22.
TEST(RootfsPath, Messages) {
  runRows({
      {"empty bundle path", {}, "", "hook state has no bundle path", true},
      {"missing config.json",
       {{"b", Kind::Dir, ""}},
       "{T}/b",
       "read config.json: open {T}/b/config.json: no such file or directory",
       true},
      {"missing bundle",
       {},
       "{T}/b",
       "read config.json: open {T}/b/config.json: no such file or directory",
       true},
      {"a directory named config.json",
       {{"b/config.json", Kind::Dir, ""}},
       "{T}/b",
       "read config.json: read {T}/b/config.json: is a directory",
       true},
      {"a dangling link named config.json",
       {{"b/config.json", Kind::Link, "gone"}},
       "{T}/b",
       "read config.json: open {T}/b/config.json: no such file or directory",
       true},
      {"bundle is a file",
       {{"b", Kind::File, "x"}},
       "{T}/b",
       "read config.json: open {T}/b/config.json: not a directory",
       true},
      {"the cleaned path is the one named",
       {{"b", Kind::Dir, ""}},
       "{T}//b/./",
       "read config.json: open {T}/b/config.json: no such file or directory",
       true},
      {"empty config.json",
       {config("")},
       "{T}/b",
       "parse config.json: unexpected end of input",
       true},
      {"a second object after the configuration",
       {config(R"({"root":{"path":"r"}}{"root":{"path":"s"}})")},
       "{T}/b",
       "parse config.json: extra data after the value near line 1, column 22",
       true},
      {"negative uid, though never used",
       {config(R"({"process":{"user":{"uid":-1}},"root":{"path":"r"}})")},
       "{T}/b",
       "parse config.json: process.user.uid: want an unsigned 32-bit integer, got -1",
       true},
      {"a string where a boolean belongs",
       {config(R"({"root":{"path":"r","readonly":"true"}})")},
       "{T}/b",
       "parse config.json: root.readonly: want a boolean, got string",
       true},
      {"top-level null", {config("null")}, "{T}/b", "config.json has no root.path", true},
      {"no root",
       {config(R"({"ociVersion":"1.3.0"})")},
       "{T}/b",
       "config.json has no root.path",
       true},
      {"root null", {config(R"({"root":null})")}, "{T}/b", "config.json has no root.path", true},
      {"root empty", {config(R"({"root":{}})")}, "{T}/b", "config.json has no root.path", true},
      {"path null",
       {config(R"({"root":{"path":null}})")},
       "{T}/b",
       "config.json has no root.path",
       true},
      {"path empty",
       {config(R"({"root":{"path":""}})")},
       "{T}/b",
       "config.json has no root.path",
       true},
      {"a root removed by a later null",
       {config(R"({"root":{"path":"r"},"root":null})")},
       "{T}/b",
       "config.json has no root.path",
       true},
  });
}

// Only relative paths are cleaned, and only as text: ../shared/rootfs beneath {T}/b becomes
// {T}/shared/rootfs although no such directory exists. The first character alone decides, so "
// /rootfs" is relative and its blank stays as a path element. With a linked config.json the path
// is still joined to the bundle, giving {T}/b/r, not to the directory that holds the real file.
TEST(RootfsPath, Paths) {
  runRows({
      {"absolute, unchanged",
       {config(R"({"root":{"path":"/var/lib/c//rootfs/"}})")},
       "{T}/b",
       "/var/lib/c//rootfs/"},
      {"absolute with dot elements, unchanged",
       {config(R"({"root":{"path":"/a/./b/../c"}})")},
       "{T}/b",
       "/a/./b/../c"},
      {"relative, joined", {config(R"({"root":{"path":"rootfs"}})")}, "{T}/b", "{T}/b/rootfs"},
      {"relative out of the bundle",
       {config(R"({"root":{"path":"../shared/rootfs"}})")},
       "{T}/b",
       "{T}/shared/rootfs"},
      {"dot is the bundle", {config(R"({"root":{"path":"."}})")}, "{T}/b", "{T}/b"},
      {"relative with a trailing slash",
       {config(R"({"root":{"path":"./rootfs//"}})")},
       "{T}/b",
       "{T}/b/rootfs"},
      {"a leading blank is relative",
       {config(R"({"root":{"path":" /rootfs"}})")},
       "{T}/b",
       "{T}/b/ /rootfs"},
      {"bundle with a trailing slash and repeated slashes",
       {config(R"({"root":{"path":"rootfs"}})")},
       "{T}//b//",
       "{T}/b/rootfs"},
      {"keys in another case", {config(R"({"Root":{"PATH":"rootfs"}})")}, "{T}/b", "{T}/b/rootfs"},
      {"config.json through a link",
       {{"real.json", Kind::File, R"({"root":{"path":"r"}})"},
        {"b/config.json", Kind::Link, "../real.json"}},
       "{T}/b",
       "{T}/b/r"},
  });
}

// A relative bundle is taken from the working directory; a relative
// root.path then gives a relative result.
TEST(RootfsPath, RelativeBundle) {
  testsupport::TempDir t;
  testsupport::buildTree(t.path(), {config(R"({"root":{"path":"rootfs"}})"), {"c", Kind::Dir, ""}});
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(t.path().c_str()), 0);
  auto got = rootfsPath("b");
  auto missing = rootfsPath("./c/");
  // The working directory belongs to the whole process. It is restored before the results are
  // checked, because a failed ASSERT returns at once and would leave later tests in the temporary
  // directory.
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->path, "b/rootfs");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "read config.json: open c/config.json: no such file or directory");
}

// The kernel would see a NUL byte as the end of the name and open another
// file; such a path fails instead.
TEST(RootfsPath, NulByteInBundle) {
  testsupport::TempDir t;
  testsupport::buildTree(t.path(), {config(R"({"root":{"path":"rootfs"}})")});
  // The NUL is added as a counted string, since a plain literal would end at it. Cut short there,
  // the name would be {T}/b, which exists, so a missing check would show up as a different error.
  std::string bundle = t.path() + "/b" + std::string(1, '\0') + "x";
  auto got = rootfsPath(bundle);
  ASSERT_FALSE(got);
  // The message holds the full name with the NUL byte inside; std::string compares by length, so
  // the part after it is checked too.
  EXPECT_EQ(got.error().message(),
            "read config.json: open " + bundle + "/config.json: invalid argument");
}

}  // namespace
}  // namespace mervane
