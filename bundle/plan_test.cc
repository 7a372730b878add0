/*
 * Builds driver bundles on disk, turns them into bind plans and compares every src and dst, or the
 * error with its cause and errno. Table rows go through resolveBindsIn in a fresh temporary root,
 * with checkPlan as the shared comparison. A separate case sits exactly at the symbolic link
 * limit, sharing its tree builder with the row that goes one link beyond. The last test calls
 * resolveBinds at its fixed path, which needs privileges and a cleanup between rows because no
 * temporary root is involved.
 */
#include "bundle/plan.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "bundle/resolve.h"
#include "tests/support/privileged.h"
#include "tests/support/text.h"
#include "tests/support/tree.h"

namespace mervane {
namespace {

using testsupport::Entry;
using testsupport::Kind;

// Every successful plan here ends with this dst, whatever the tool resolves to: with nvidia-smi
// linked to "bin", src becomes {T}/b/bin and dst stays the same.
const std::string kToolDst = "/usr/local/bin/nvidia-smi";
// Starts with the colon and blank that follow a path in a message, so it is appended directly to
// the path.
const std::string kEnoent = ": no such file or directory";
const std::string kMountedHint = " (is the nvidia-bundle mounted?)";

// A failing row gives the message twice over: wantErr is the context added by the plan plus ": "
// plus the cause, and wantCause is that cause alone. This pins both the printed text and the error
// that callers can inspect. Only src and the error texts are expanded, since a dst is a container
// path and doesn't depend on the root.
struct Row {
  const char* name;
  std::vector<Entry> tree;     // beneath {T}; link texts may hold "{T}"
  BindPlan want;               // "{T}" stands for the fixture's root
  std::string wantErr = {};    // the whole message; non-empty means failure
  std::string wantCause = {};  // the message of the wrapped error
  int wantErrno = 0;
  // The default suits a tree whose bundle is "b". A row that wants no bundle at all names another
  // path, as "missing bundle" does with {T}/none.
  std::string bundle = "{T}/b";
};

// A bundle directory b that is a link, and in its lib directory an entry
// "x" that starts a chain of `chain` links ending at a file: the whole path
// b/lib/x follows chain + 1 links.
std::vector<Entry> linkedBundleWithChain(int chain) {
  std::vector<Entry> tree = {{"real/lib/file", Kind::File, ""},
                             {"real/nvidia-smi", Kind::File, ""},
                             {"b", Kind::Link, "real"}};
  // For chain = 3 this makes x -> c1, c1 -> c2 and c2 -> file. The links all lie in the lib
  // directory, so each is also a listed entry with a bind of its own, resolved through a shorter
  // chain than x.
  for (int i = 0; i < chain; ++i) {
    const std::string name = i == 0 ? "x" : "c" + std::to_string(i);
    tree.push_back(
        {"real/lib/" + name, Kind::Link, i + 1 < chain ? "c" + std::to_string(i + 1) : "file"});
  }
  return tree;
}

// Successful rows come first, then failing ones with an empty want. Several failing trees hold
// more than one fault to pin which is reported: in the loop row both x and y fail, and x is named
// because it sorts first. In the row with 256 links, c1 follows one link less than x and still
// resolves. The c names and "file" sort before x, so x is the first entry to fail.
std::vector<Row> rows() {
  return {
      {"empty lib dir: the tool alone",
       {{"b/lib", Kind::Dir, ""}, {"b/nvidia-smi", Kind::File, ""}},
       {{"{T}/b/nvidia-smi", kToolDst}}},
      {"order by bytes; no entry filtered by name or type",
       {{"b/lib/a", Kind::File, ""},
        {"b/lib/B", Kind::File, ""},
        {"b/lib/.keep", Kind::File, ""},
        {"b/lib/10", Kind::Fifo, ""},
        {"b/lib/s", Kind::Socket, ""},
        {"b/lib/sub/inner.so", Kind::File, ""},
        {"b/nvidia-smi", Kind::File, ""}},
       {{"{T}/b/lib/.keep", "/usr/lib/.keep"},
        {"{T}/b/lib/10", "/usr/lib/10"},
        {"{T}/b/lib/B", "/usr/lib/B"},
        {"{T}/b/lib/a", "/usr/lib/a"},
        {"{T}/b/lib/s", "/usr/lib/s"},
        {"{T}/b/lib/sub", "/usr/lib/sub"},
        {"{T}/b/nvidia-smi", kToolDst}}},
      {"same src twice, each dst from the listed name",
       {{"b/lib/libx.so", Kind::Link, "libx.so.1"},
        {"b/lib/libx.so.1", Kind::File, ""},
        {"b/nvidia-smi", Kind::File, ""}},
       {{"{T}/b/lib/libx.so.1", "/usr/lib/libx.so"},
        {"{T}/b/lib/libx.so.1", "/usr/lib/libx.so.1"},
        {"{T}/b/nvidia-smi", kToolDst}}},
      {"link to the tool listed as a",
       {{"b/lib/a", Kind::Link, "../nvidia-smi"}, {"b/nvidia-smi", Kind::File, ""}},
       {{"{T}/b/nvidia-smi", "/usr/lib/a"}, {"{T}/b/nvidia-smi", kToolDst}}},
      {"absolute link out of the bundle",
       {{"opt/drv/libalpha.so.1", Kind::File, ""},
        {"b/lib/libalpha.so", Kind::Link, "{T}/opt/drv/libalpha.so.1"},
        {"b/nvidia-smi", Kind::File, ""}},
       {{"{T}/opt/drv/libalpha.so.1", "/usr/lib/libalpha.so"}, {"{T}/b/nvidia-smi", kToolDst}}},
      {"the bundle directory itself a link",
       {{"opt/b/lib/x", Kind::File, ""},
        {"opt/b/nvidia-smi", Kind::File, ""},
        {"b", Kind::Link, "opt/b"}},
       {{"{T}/opt/b/lib/x", "/usr/lib/x"}, {"{T}/opt/b/nvidia-smi", kToolDst}}},
      {"the lib directory a link",
       {{"libs/x", Kind::File, ""},
        {"b/lib", Kind::Link, "../libs"},
        {"b/nvidia-smi", Kind::File, ""}},
       {{"{T}/libs/x", "/usr/lib/x"}, {"{T}/b/nvidia-smi", kToolDst}}},
      {"tool a link, and a directory",
       {{"b/lib", Kind::Dir, ""}, {"b/nvidia-smi", Kind::Link, "bin"}, {"b/bin", Kind::Dir, ""}},
       {{"{T}/b/bin", kToolDst}}},
      {"names with blanks, newlines and bytes outside UTF-8, byte for byte",
       {{"b/lib/a b", Kind::File, ""},
        {"b/lib/n\nl", Kind::Link, "a b"},
        {"b/lib/\xe9t\xe9", Kind::File, ""},
        {"b/nvidia-smi", Kind::File, ""}},
       {{"{T}/b/lib/a b", "/usr/lib/a b"},
        {"{T}/b/lib/a b", "/usr/lib/n\nl"},
        {"{T}/b/lib/\xe9t\xe9", "/usr/lib/\xe9t\xe9"},
        {"{T}/b/nvidia-smi", kToolDst}}},

      {"missing lib dir",
       {{"b/nvidia-smi", Kind::File, ""}},
       {},
       "read bundle lib dir {T}/b/lib" + kMountedHint + ": open {T}/b/lib" + kEnoent,
       "open {T}/b/lib" + kEnoent,
       ENOENT},
      {"lib dir a regular file",
       {{"b/lib", Kind::File, ""}, {"b/nvidia-smi", Kind::File, ""}},
       {},
       "read bundle lib dir {T}/b/lib" + kMountedHint + ": open {T}/b/lib: not a directory",
       "open {T}/b/lib: not a directory",
       ENOTDIR},
      {"missing bundle",
       {},
       {},
       "read bundle lib dir {T}/none/lib" + kMountedHint + ": open {T}/none/lib" + kEnoent,
       "open {T}/none/lib" + kEnoent,
       ENOENT,
       "{T}/none"},
      {"dangling link: the listed name and the first missing component",
       {{"opt/x", Kind::File, ""},
        {"b/lib/libalpha.so", Kind::Link, "{T}/opt/drv/libalpha.so.1"},
        {"b/nvidia-smi", Kind::File, ""}},
       {},
       "resolve bundle lib libalpha.so: lstat {T}/opt/drv" + kEnoent,
       "lstat {T}/opt/drv" + kEnoent,
       ENOENT},
      {"loop, reported for the first in byte order",
       {{"b/lib/y", Kind::Link, "x"},
        {"b/lib/x", Kind::Link, "y"},
        {"b/nvidia-smi", Kind::File, ""}},
       {},
       "resolve bundle lib x: resolveSymlinks: too many links",
       "resolveSymlinks: too many links",
       ELOOP},
      {"link through a regular file",
       {{"b/lib/libfoo.so", Kind::File, ""},
        {"b/lib/bad", Kind::Link, "libfoo.so/x"},
        {"b/nvidia-smi", Kind::File, ""}},
       {},
       "resolve bundle lib bad: not a directory",
       "not a directory",
       ENOTDIR},
      {"the first failing entry only; later ones and the tool unexamined",
       {{"b/lib/a1", Kind::File, ""},
        {"b/lib/a2", Kind::Link, "gone2"},
        {"b/lib/a3", Kind::Link, "/"},
        {"b/lib/a4", Kind::Link, "gone4"}},
       {},
       "resolve bundle lib a2: lstat {T}/b/lib/gone2" + kEnoent,
       "lstat {T}/b/lib/gone2" + kEnoent,
       ENOENT},
      {"failing name printed byte for byte",
       {{"b/lib/bad name\n\xff", Kind::Link, "gone"}, {"b/nvidia-smi", Kind::File, ""}},
       {},
       "resolve bundle lib bad name\n\xff: lstat {T}/b/lib/gone" + kEnoent,
       "lstat {T}/b/lib/gone" + kEnoent,
       ENOENT},
      {"missing tool after good entries",
       {{"b/lib/a", Kind::File, ""}, {"b/lib/b", Kind::Link, "a"}},
       {},
       "resolve bundle nvidia-smi: lstat {T}/b/nvidia-smi" + kEnoent,
       "lstat {T}/b/nvidia-smi" + kEnoent,
       ENOENT},
      {"linked bundle directory and a chain: 256 links in all",
       linkedBundleWithChain(kMaxSymlinks),
       {},
       "resolve bundle lib x: resolveSymlinks: too many links",
       "resolveSymlinks: too many links",
       ELOOP},
      {"dangling tool link",
       {{"b/lib", Kind::Dir, ""}, {"b/nvidia-smi", Kind::Link, "bin/nvidia-smi"}},
       {},
       "resolve bundle nvidia-smi: lstat {T}/b/bin" + kEnoent,
       "lstat {T}/b/bin" + kEnoent,
       ENOENT},
  };
}

// The ASSERT macros return from the function they stand in, which must be void. Here that ends the
// check of one row only, and the caller's loop goes on with the next.
void checkPlan(const Row& row, const std::string& root, const Result<BindPlan>& got) {
  if (row.wantErr.empty()) {
    ASSERT_TRUE(got.has_value()) << row.name << ": " << got.error().message();
    BindPlan want = row.want;
    for (bind& b : want) b.src = testsupport::expand(b.src, {{"T", root}});
    // Fatal on purpose of the loop below, which indexes got by the size of want and would read
    // past the end of a shorter plan.
    ASSERT_EQ(got->size(), want.size()) << row.name;
    for (size_t i = 0; i < want.size(); ++i) {
      // Compared field by field so that a failure shows the bind's index and which of the two
      // paths differs.
      EXPECT_EQ((*got)[i].src, want[i].src) << row.name << " bind " << i;
      EXPECT_EQ((*got)[i].dst, want[i].dst) << row.name << " bind " << i;
    }
    return;
  }
  // The size is read only when the assertion fails, which is when got does hold a plan.
  ASSERT_FALSE(got.has_value()) << row.name << ": got a plan of " << got->size();
  EXPECT_EQ(got.error().message(), testsupport::expand(row.wantErr, {{"T", root}})) << row.name;
  // Every failure of the plan is expected to be a wrapped one. This has to stop the check on a
  // null cause, because the next line dereferences it.
  ASSERT_NE(got.error().cause(), nullptr) << row.name;
  EXPECT_EQ(got.error().cause()->message(), testsupport::expand(row.wantCause, {{"T", root}}))
      << row.name;
  // Asked of the outer error, so it shows that the errno of the original failure can still be
  // reached through the wrapping.
  EXPECT_EQ(got.error().rootErrno(), row.wantErrno) << row.name;
}

TEST(ResolveBindsIn, Table) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    testsupport::TempDir tmp;
    const std::string root = testsupport::realRoot(tmp);
    std::vector<Entry> tree = row.tree;
    // Absolute link targets must name this row's own root, which is known only now. The row is
    // const, so the copy is changed.
    for (Entry& e : tree) e.data = testsupport::expand(e.data, {{"T", root}});
    testsupport::buildTree(root, tree);
    checkPlan(row, root, resolveBindsIn(testsupport::expand(row.bundle, {{"T", root}})));
  }
}

// The links followed to reach the bundle directory count against each
// entry's limit: with the directory's link, a chain of 254 makes 255 in all,
// which resolves (the same bundle with 255 fails, in the table above).
TEST(ResolveBindsIn, LinkedBundleDirectoryAndChainAtTheLimit) {
  testsupport::TempDir tmp;
  const std::string root = testsupport::realRoot(tmp);
  // The chain takes 254 links and b -> real one more, which makes 255, the most that resolves.
  testsupport::buildTree(root, linkedBundleWithChain(kMaxSymlinks - 1));
  auto got = resolveBindsIn(root + "/b");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), size_t(kMaxSymlinks) + 1);  // c1..c253, file, x, the tool
  // Names sort as c1 to c253 (indexes 0 to 252), file (253), x (254), which is kMaxSymlinks - 1.
  // The parentheses around the bind keep the comma inside its braces from splitting the macro's
  // arguments.
  EXPECT_EQ(got->at(kMaxSymlinks - 1), (bind{root + "/real/lib/file", "/usr/lib/x"}));
  // The tool is reached through the linked bundle directory as well, so its src lies under real
  // and not under b.
  EXPECT_EQ(got->back(), (bind{root + "/real/nvidia-smi", kToolDst}));
}

// resolveBinds itself, at the fixed path: the bundle is built inside the
// test process's private tmpfs over /run, never the host's.
TEST(ResolveBinds, FixedBundlePath) {
  // Has to come before anything touches the bundle path: that path is absolute, and the remove_all
  // calls below delete whatever is there.
  MERVANE_REQUIRE_PRIVILEGED();
  const std::string bundle = "/run/nvidia-bundle";
  // The paths are fixed, so the texts need no placeholder. An empty wantErr again means that the
  // plan must match want.
  struct Fixed {
    const char* name;
    std::vector<Entry> tree;  // beneath /run/nvidia-bundle
    BindPlan want;
    std::string wantErr;
  };
  const std::vector<Fixed> fixed = {
      {"good bundle",
       {{"lib/libx.so", Kind::Link, "libx.so.1"},
        {"lib/libx.so.1", Kind::File, ""},
        {"lib/.keep", Kind::File, ""},
        {"nvidia-smi", Kind::File, ""}},
       {{bundle + "/lib/.keep", "/usr/lib/.keep"},
        {bundle + "/lib/libx.so.1", "/usr/lib/libx.so"},
        {bundle + "/lib/libx.so.1", "/usr/lib/libx.so.1"},
        {bundle + "/nvidia-smi", kToolDst}},
       ""},
      {"no bundle mounted",
       {},
       {},
       "read bundle lib dir /run/nvidia-bundle/lib (is the nvidia-bundle mounted?): "
       "open /run/nvidia-bundle/lib: no such file or directory"},
      {"dangling library link",
       {{"lib/libalpha.so", Kind::Link, "/run/mervane-none/x"}},
       {},
       "resolve bundle lib libalpha.so: lstat /run/mervane-none: no such file or directory"},
      {"missing tool",
       {{"lib/a", Kind::File, ""}},
       {},
       "resolve bundle nvidia-smi: lstat /run/nvidia-bundle/nvidia-smi: no such file or directory"},
  };
  for (const Fixed& row : fixed) {
    SCOPED_TRACE(row.name);
    // Each row starts without the files of the row before; otherwise the missing tool row would
    // find the nvidia-smi left by the good bundle. Removing a path that doesn't exist is no error,
    // so the first row needs no special case.
    std::filesystem::remove_all(bundle);
    // An empty tree is not built at all, which leaves the bundle directory itself absent for the
    // "no bundle mounted" row.
    if (!row.tree.empty()) testsupport::buildTree(bundle, row.tree);
    auto got = resolveBinds();
    if (row.wantErr.empty()) {
      ASSERT_TRUE(got.has_value()) << row.name << ": " << got.error().message();
      // Compares whole plans at once through the equality of bind, order included, as there is
      // nothing to expand first.
      EXPECT_EQ(*got, row.want) << row.name;
    } else {
      ASSERT_FALSE(got.has_value()) << row.name;
      EXPECT_EQ(got.error().message(), row.wantErr) << row.name;
    }
  }
  // No TempDir owns this path, so the bundle of the last row is removed by hand.
  std::filesystem::remove_all(bundle);
}

}  // namespace
}  // namespace mervane
