#include "bundle/resolve.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "bundle/testutil.h"
#include "tests/support/tree.h"

namespace mervane {
namespace {

using testing::Entry;
using testing::Kind;
using testing::subst;

// The fixture, beneath $T. Link texts that start with "$T" are absolute.
std::vector<Entry> fixture() {
  std::vector<Entry> tree = {
      {"dir/file", Kind::File, "f"},
      {"dir/sub/deep", Kind::File, "d"},
      {"dir/sub/inner", Kind::Dir, ""},
      {"abs", Kind::Link, "$T/dir/file"},
      {"rel", Kind::Link, "dir/file"},
      {"chain1", Kind::Link, "chain2"},
      {"chain2", Kind::Link, "dir/chain3"},
      {"dir/chain3", Kind::Link, "../rel"},
      {"jump", Kind::Link, "dir/sub"},
      {"dir/sub/back", Kind::Link, "../../abs"},
      {"toroot", Kind::Link, "/"},
      {"climb", Kind::Link, "../../../../../../../../../../../../../../../../../../../.."},
      {"loopdir", Kind::Link, "."},
      {"dang1", Kind::Link, "nowhere"},
      {"dang2", Kind::Link, "dir/missing/x/y"},
      {"dang3", Kind::Link, "$T/dir/sub/inner/none/z"},
      {"dang4", Kind::Link, "jump/inner/../gone"},
      {"loopA", Kind::Link, "loopB"},
      {"loopB", Kind::Link, "loopA"},
      {"self", Kind::Link, "self"},
      {"slashy", Kind::Link, "dir/file/"},
      {"thru", Kind::Link, "dir/file/x"},
      {"with blank", Kind::File, ""},
      {"to blank", Kind::Link, "with blank"},
      {"dir with blank/x y", Kind::File, ""},
      {"new\nline", Kind::File, ""},
      {"nl\nlink", Kind::Link, "new\nline"},
      {"\xff\xfe", Kind::File, ""},
      {"\x80link", Kind::Link, "\xff\xfe"},
      {"\xc3(dang", Kind::Link, "\xfe\xfemissing/x"},
      {"pipe", Kind::Fifo, ""},
      {"sock", Kind::Socket, ""},
      // "over" starts a chain of 256 links, "l000" one of exactly 255.
      {"over", Kind::Link, "l000"},
  };
  for (int i = 0; i < maxSymlinks; ++i) {
    char name[8], next[8];
    std::snprintf(name, sizeof name, "l%03d", i);
    std::snprintf(next, sizeof next, "l%03d", i + 1);
    tree.push_back({name, Kind::Link, i + 1 < maxSymlinks ? next : "dir/file"});
  }
  return tree;
}

struct Row {
  const char* name;
  std::string input;  // "$T" stands for the fixture's root
  std::string want;   // the resolved path, or the whole error message
  int wantErrno = 0;  // 0: success expected
};

TEST(ResolveSymlinks, Table) {
  testing::TempDir tmp;
  const std::string root = testing::realRoot(tmp);
  std::vector<Entry> tree = fixture();
  for (Entry& e : tree) e.data = subst(e.data, root);
  testing::buildTree(root, tree);

  const std::string longName(300, 'n');
  const std::string enoent = ": no such file or directory";
  const std::vector<Row> rows = {
      {"plain file", "$T/dir/file", "$T/dir/file"},
      {"directory", "$T/dir", "$T/dir"},
      {"the root", "/", "/"},
      {"repeated slashes and dots", "$T//dir/./sub//deep", "$T/dir/sub/deep"},
      {"trailing slash after a directory", "$T/dir/", "$T/dir"},
      {"dotdot in the input", "$T/dir/sub/../file", "$T/dir/file"},
      {"dotdot at the root stays there", "/../../..$T/dir/file", "$T/dir/file"},
      {"absolute link", "$T/abs", "$T/dir/file"},
      {"relative link", "$T/rel", "$T/dir/file"},
      {"chain through directories", "$T/chain1", "$T/dir/file"},
      {"link in the middle", "$T/jump/deep", "$T/dir/sub/deep"},
      {"dotdot after a link applies to its target", "$T/jump/../file", "$T/dir/file"},
      {"relative link climbing to an absolute one", "$T/dir/sub/back", "$T/dir/file"},
      {"link to the root", "$T/toroot", "/"},
      {"walk on through a link to the root", "$T/toroot$T/dir/file", "$T/dir/file"},
      {"link text climbing above the root", "$T/climb", "/"},
      {"link to its own directory", "$T/loopdir/loopdir/dir/file", "$T/dir/file"},
      {"fifo at the end", "$T/pipe", "$T/pipe"},
      {"socket at the end", "$T/sock", "$T/sock"},
      {"names with blanks", "$T/to blank", "$T/with blank"},
      {"directory with a blank", "$T/dir with blank/x y", "$T/dir with blank/x y"},
      {"names with newlines", "$T/nl\nlink", "$T/new\nline"},
      {"names that are not UTF-8", "$T/\x80link", "$T/\xff\xfe"},
      {"255 links", "$T/l000", "$T/dir/file"},

      {"missing component", "$T/missing/a", "lstat $T/missing" + enoent, ENOENT},
      {"dangling link", "$T/dang1", "lstat $T/nowhere" + enoent, ENOENT},
      {"dangling link, missing in the middle", "$T/dang2", "lstat $T/dir/missing" + enoent, ENOENT},
      {"dangling absolute link, three levels down", "$T/dang3",
       "lstat $T/dir/sub/inner/none" + enoent, ENOENT},
      {"dangling link through a link and dotdot", "$T/dang4", "lstat $T/dir/sub/gone" + enoent,
       ENOENT},
      {"dangling link, names not UTF-8", "$T/\xc3(dang", "lstat $T/\xfe\xfemissing" + enoent,
       ENOENT},
      {"component too long", "$T/" + longName + "/x",
       "lstat $T/" + longName + ": file name too long", ENAMETOOLONG},
      {"loop of two links", "$T/loopA", "resolveSymlinks: too many links", ELOOP},
      {"link to itself", "$T/self", "resolveSymlinks: too many links", ELOOP},
      {"256 links", "$T/over", "resolveSymlinks: too many links", ELOOP},
      {"file used as a directory", "$T/dir/file/x", "not a directory", ENOTDIR},
      {"link to a file used as a directory", "$T/rel/x", "not a directory", ENOTDIR},
      {"link text through a file", "$T/thru", "not a directory", ENOTDIR},
      {"trailing slash after a file", "$T/dir/file/", "not a directory", ENOTDIR},
      {"trailing dot after a file", "$T/dir/file/.", "not a directory", ENOTDIR},
      {"dotdot after a file", "$T/dir/file/..", "not a directory", ENOTDIR},
      {"trailing slash after a link to a file", "$T/rel/", "not a directory", ENOTDIR},
      {"link text ending in a slash after a file", "$T/slashy", "not a directory", ENOTDIR},
      {"fifo used as a directory", "$T/pipe/x", "not a directory", ENOTDIR},
      {"relative input", "dir/file", "resolveSymlinks: not an absolute path: \"dir/file\"", EINVAL},
      {"empty input", "", "resolveSymlinks: not an absolute path: \"\"", EINVAL},
  };

  // Resolving beneath the already resolved fixture root gives the same
  // outcome as the full walk, for every row that lies beneath it.
  auto resolvedRoot = resolveSymlinks(root);
  ASSERT_TRUE(resolvedRoot.has_value()) << resolvedRoot.error().message();
  ASSERT_EQ(*resolvedRoot, root) << "the fixture root must be free of links";
  // And so does resolving there with the root's listing at hand.
  auto listing = listDir(root);
  ASSERT_TRUE(listing.has_value()) << listing.error().message();

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string want = subst(row.want, root);
    const std::string input = subst(row.input, root);
    std::vector<std::pair<std::string, Result<std::string>>> outcomes;
    outcomes.emplace_back("resolveSymlinks", resolveSymlinks(input));
    if (row.input.starts_with("$T/")) {
      const std::string rel = subst(row.input.substr(3), root);
      outcomes.emplace_back("resolveSymlinksIn", resolveSymlinksIn(*resolvedRoot, rel));
      outcomes.emplace_back("resolveSymlinksIn with the listing",
                            resolveSymlinksIn(*resolvedRoot, rel, *listing));
    }
    for (const auto& [how, got] : outcomes) {
      if (row.wantErrno == 0) {
        ASSERT_TRUE(got.has_value())
            << row.name << " (" << how << "): unexpected error: " << got.error().message();
        EXPECT_EQ(*got, want) << row.name << " (" << how << ")";
      } else {
        ASSERT_FALSE(got.has_value()) << row.name << " (" << how << "): resolved to " << *got;
        EXPECT_EQ(got.error().message(), want) << row.name << " (" << how << ")";
        EXPECT_EQ(got.error().rootErrno(), row.wantErrno) << row.name << " (" << how << ")";
      }
    }
  }
}

// A listing that no longer matches the directory: a listed link that has
// become a file is examined again and read as the file it is; a type the
// listing records stands for the lstat it replaces.
TEST(ResolveSymlinksIn, StaleListing) {
  testing::TempDir tmp;
  const std::string root = testing::realRoot(tmp);
  testing::buildTree(root, {{"was-link", Kind::File, ""}, {"target", Kind::File, ""}});
  const std::vector<dirEntry> listing = {{"target", DT_REG}, {"was-link", DT_LNK}};

  auto got = resolveSymlinksIn(root, "was-link", listing);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, root + "/was-link");

  auto wasLinkThrough = resolveSymlinksIn(root, "was-link/x", listing);
  ASSERT_FALSE(wasLinkThrough.has_value()) << *wasLinkThrough;
  EXPECT_EQ(wasLinkThrough.error().message(), "not a directory");

  auto through = resolveSymlinksIn(root, "target/x", listing);
  ASSERT_FALSE(through.has_value()) << *through;
  EXPECT_EQ(through.error().message(), "not a directory");
  EXPECT_EQ(through.error().rootErrno(), ENOTDIR);

  // A listed link that is gone fails at its readlink.
  auto gone = resolveSymlinksIn(root, "gone", std::vector<dirEntry>{{"gone", DT_LNK}});
  ASSERT_FALSE(gone.has_value()) << *gone;
  EXPECT_EQ(gone.error().message(), "readlink " + root + "/gone: no such file or directory");
}

}  // namespace
}  // namespace mervane
