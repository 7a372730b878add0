/*
 * Tests symbolic link resolution on real directory trees built beneath temporary directories. A
 * table of inputs goes through the full walk and, where the input allows, through walks that start
 * at an already resolved directory; all of them must agree on the same path or error. Two smaller
 * tests cover the second kind of walk alone: links already followed use up the limit, and a
 * missing name is reported with its whole path. Each test builds its own tree, so none depends on
 * another having run.
 */
#include "bundle/resolve.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/text.h"
#include "tests/support/tree.h"

namespace mervane {
namespace {

using testsupport::Entry;
using testsupport::Kind;

// The fixture, beneath {T}. Link texts that start with "{T}" are absolute.
std::vector<Entry> fixture() {
  // Links may name entries that come later or never exist, because making a link doesn't look up
  // its text. The text of "climb" needs at least as many ".." as the temporary root is deep, or
  // its row would stop short of "/".
  std::vector<Entry> tree = {
      {"dir/file", Kind::File, "f"},
      {"dir/sub/deep", Kind::File, "d"},
      {"dir/sub/inner", Kind::Dir, ""},
      {"abs", Kind::Link, "{T}/dir/file"},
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
      {"dang3", Kind::Link, "{T}/dir/sub/inner/none/z"},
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
      // A linked directory in front of a chain: its link counts too.
      {"linkdir", Kind::Link, "."},
  };
  // The chain's length follows kMaxSymlinks. Starting at l001 follows one link fewer than the
  // limit, which leaves room for exactly one more in front, as in "linkdir/l001".
  for (int i = 0; i < kMaxSymlinks; ++i) {
    char name[8], next[8];
    std::snprintf(name, sizeof name, "l%03d", i);
    std::snprintf(next, sizeof next, "l%03d", i + 1);
    // At i = 254, i + 1 is 255 and no longer below the limit, so l254 points to dir/file and the
    // name l255 in next goes unused.
    tree.push_back({name, Kind::Link, i + 1 < kMaxSymlinks ? next : "dir/file"});
  }
  return tree;
}

// One case of the table. Rows that expect success leave wantErrno out, and its default of 0 makes
// want a path.
struct Row {
  const char* name;
  std::string input;  // "{T}" stands for the fixture's root
  std::string want;   // the resolved path, or the whole error message
  int wantErrno = 0;  // 0: success expected
};

TEST(ResolveSymlinks, Table) {
  testsupport::TempDir tmp;
  // Expected paths are built from root, while the resolver returns paths free of links. A root
  // spelled through a link would make rows such as "plain file" fail.
  const std::string root = testsupport::realRoot(tmp);
  std::vector<Entry> tree = fixture();
  // This must come before the tree is built: a link text still starting with "{T}" has no leading
  // "/" and would be walked as a relative one.
  for (Entry& e : tree) e.data = testsupport::expand(e.data, {{"T", root}});
  testsupport::buildTree(root, tree);

  // Longer than the 255 bytes that common file systems allow for one name, so lstat itself refuses
  // it.
  const std::string longName(300, 'n');
  const std::string enoent = ": no such file or directory";
  // For dang4, following jump gives {T}/dir/sub, inner is added, ".." takes it off again, and the
  // error names {T}/dir/sub/gone. "{T}/dir/file/.." fails because file is examined while ".." is
  // still left to walk, before it could step back.
  const std::vector<Row> rows = {
      {"plain file", "{T}/dir/file", "{T}/dir/file"},
      {"directory", "{T}/dir", "{T}/dir"},
      {"the root", "/", "/"},
      {"repeated slashes and dots", "{T}//dir/./sub//deep", "{T}/dir/sub/deep"},
      {"trailing slash after a directory", "{T}/dir/", "{T}/dir"},
      {"dotdot in the input", "{T}/dir/sub/../file", "{T}/dir/file"},
      {"dotdot at the root stays there", "/../../..{T}/dir/file", "{T}/dir/file"},
      {"absolute link", "{T}/abs", "{T}/dir/file"},
      {"relative link", "{T}/rel", "{T}/dir/file"},
      {"chain through directories", "{T}/chain1", "{T}/dir/file"},
      {"link in the middle", "{T}/jump/deep", "{T}/dir/sub/deep"},
      {"dotdot after a link applies to its target", "{T}/jump/../file", "{T}/dir/file"},
      {"relative link climbing to an absolute one", "{T}/dir/sub/back", "{T}/dir/file"},
      {"link to the root", "{T}/toroot", "/"},
      {"walk on through a link to the root", "{T}/toroot{T}/dir/file", "{T}/dir/file"},
      {"link text climbing above the root", "{T}/climb", "/"},
      {"link to its own directory", "{T}/loopdir/loopdir/dir/file", "{T}/dir/file"},
      {"fifo at the end", "{T}/pipe", "{T}/pipe"},
      {"socket at the end", "{T}/sock", "{T}/sock"},
      {"names with blanks", "{T}/to blank", "{T}/with blank"},
      {"directory with a blank", "{T}/dir with blank/x y", "{T}/dir with blank/x y"},
      {"names with newlines", "{T}/nl\nlink", "{T}/new\nline"},
      {"names that are not UTF-8", "{T}/\x80link", "{T}/\xff\xfe"},
      {"255 links", "{T}/l000", "{T}/dir/file"},
      {"255 links, the first to a directory", "{T}/linkdir/l001", "{T}/dir/file"},

      {"missing component", "{T}/missing/a", "lstat {T}/missing" + enoent, ENOENT},
      {"dangling link", "{T}/dang1", "lstat {T}/nowhere" + enoent, ENOENT},
      {"dangling link, missing in the middle", "{T}/dang2", "lstat {T}/dir/missing" + enoent,
       ENOENT},
      {"dangling absolute link, three levels down", "{T}/dang3",
       "lstat {T}/dir/sub/inner/none" + enoent, ENOENT},
      {"dangling link through a link and dotdot", "{T}/dang4", "lstat {T}/dir/sub/gone" + enoent,
       ENOENT},
      {"dangling link, names not UTF-8", "{T}/\xc3(dang", "lstat {T}/\xfe\xfemissing" + enoent,
       ENOENT},
      {"component too long", "{T}/" + longName + "/x",
       "lstat {T}/" + longName + ": file name too long", ENAMETOOLONG},
      {"loop of two links", "{T}/loopA", "resolveSymlinks: too many links", ELOOP},
      {"link to itself", "{T}/self", "resolveSymlinks: too many links", ELOOP},
      {"256 links", "{T}/over", "resolveSymlinks: too many links", ELOOP},
      {"256 links, the first to a directory", "{T}/linkdir/l000", "resolveSymlinks: too many links",
       ELOOP},
      {"file used as a directory", "{T}/dir/file/x", "not a directory", ENOTDIR},
      {"link to a file used as a directory", "{T}/rel/x", "not a directory", ENOTDIR},
      {"link text through a file", "{T}/thru", "not a directory", ENOTDIR},
      {"trailing slash after a file", "{T}/dir/file/", "not a directory", ENOTDIR},
      {"trailing dot after a file", "{T}/dir/file/.", "not a directory", ENOTDIR},
      {"dotdot after a file", "{T}/dir/file/..", "not a directory", ENOTDIR},
      {"trailing slash after a link to a file", "{T}/rel/", "not a directory", ENOTDIR},
      {"link text ending in a slash after a file", "{T}/slashy", "not a directory", ENOTDIR},
      {"fifo used as a directory", "{T}/pipe/x", "not a directory", ENOTDIR},
      {"relative input", "dir/file", "resolveSymlinks: not an absolute path: \"dir/file\"", EINVAL},
      {"empty input", "", "resolveSymlinks: not an absolute path: \"\"", EINVAL},
  };

  // Resolving beneath an already resolved directory gives the same outcome
  // as the full walk: beneath the fixture root, and beneath the directory
  // that the input's first component leads to, with the links followed to
  // reach it counted.
  auto resolvedRoot = resolveSymlinksCounted(root);
  // The streamed text is evaluated only when the assertion fails, so error() isn't read from a
  // result that holds a value.
  ASSERT_TRUE(resolvedRoot.has_value()) << resolvedRoot.error().message();
  ASSERT_EQ(resolvedRoot->path, root) << "the fixture root must be free of links";
  // Links counted here would use up part of the limit and make the 255-link rows fail beneath the
  // root.
  ASSERT_EQ(resolvedRoot->links, 0);

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string want = testsupport::expand(row.want, {{"T", root}});
    const std::string input = testsupport::expand(row.input, {{"T", root}});
    std::vector<std::pair<std::string, Result<std::string>>> outcomes;
    outcomes.emplace_back("resolveSymlinks", resolveSymlinks(input));
    // Tests the unexpanded input, so "/", relative and empty inputs take only the full walk.
    if (row.input.starts_with("{T}/")) {
      // The four characters of "{T}/" go first; the rest is expanded because it can hold another
      // "{T}", as in "{T}/toroot{T}/dir/file".
      const std::string rel = testsupport::expand(row.input.substr(4), {{"T", root}});
      outcomes.emplace_back("resolveSymlinksIn the root", resolveSymlinksIn(*resolvedRoot, rel));
      const size_t slash = rel.find('/');
      // "{T}/dir/" has its first slash at the end and leaves no name to resolve, so it gets no
      // third outcome. For "{T}//dir/./sub//deep" the part before the slash is empty, and the
      // directory is the root itself.
      if (slash != std::string::npos && slash + 1 < rel.size()) {
        // For "{T}/linkdir/l000" this gives links = 1, and the 255 links from l000 on bring the
        // count to 256. Without the carried count this route would succeed where the full walk
        // fails.
        auto dir = resolveSymlinksCounted(root + "/" + rel.substr(0, slash));
        struct stat st;
        // The resolver doesn't test the type of the final object, yet resolveSymlinksIn needs a
        // directory. In "{T}/rel/x" the first component leads to a plain file, so the row is left
        // to the other two routes.
        if (dir && ::stat(dir->path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
          outcomes.emplace_back("resolveSymlinksIn " + rel.substr(0, slash),
                                resolveSymlinksIn(*dir, rel.substr(slash + 1)));
        }
      }
    }
    for (const auto& [how, got] : outcomes) {
      if (row.wantErrno == 0) {
        // An assertion, since *got below needs a value; a failure ends the whole test and later
        // rows don't run.
        ASSERT_TRUE(got.has_value())
            << row.name << " (" << how << "): unexpected error: " << got.error().message();
        EXPECT_EQ(*got, want) << row.name << " (" << how << ")";
      } else {
        ASSERT_FALSE(got.has_value()) << row.name << " (" << how << "): resolved to " << *got;
        EXPECT_EQ(got.error().message(), want) << row.name << " (" << how << ")";
        // Checked apart from the text, since a message such as "too many links" doesn't show which
        // errno lies beneath it.
        EXPECT_EQ(got.error().rootErrno(), row.wantErrno) << row.name << " (" << how << ")";
      }
    }
  }
}

// The links followed to reach a directory are counted by
// resolveSymlinksCounted and go on counting in resolveSymlinksIn.
TEST(ResolveSymlinksIn, CountsTheDirectorysLinks) {
  testsupport::TempDir tmp;
  const std::string root = testsupport::realRoot(tmp);
  testsupport::buildTree(root, {{"real/file", Kind::File, ""},
                                {"a", Kind::Link, "b"},
                                {"b", Kind::Link, "real"},
                                {"real/self", Kind::Link, "file"}});
  auto dir = resolveSymlinksCounted(root + "/a");
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  EXPECT_EQ(dir->path, root + "/real");
  // a leads to b and b to real: two links.
  EXPECT_EQ(dir->links, 2);

  // The link's text "file" is relative, so it continues from real, the directory that holds self.
  auto file = resolveSymlinksIn(*dir, "self");
  ASSERT_TRUE(file.has_value()) << file.error().message();
  EXPECT_EQ(*file, root + "/real/file");

  // One link left in the budget: the entry's own link uses it up.
  EXPECT_TRUE(resolveSymlinksIn(ResolvedPath{dir->path, kMaxSymlinks - 1}, "self").has_value());
  // The count goes from 255 to 256, above the limit, although this call meets only one link.
  // Starting from 254 it reaches 255, which is still allowed.
  auto over = resolveSymlinksIn(ResolvedPath{dir->path, kMaxSymlinks}, "self");
  ASSERT_FALSE(over.has_value()) << *over;
  EXPECT_EQ(over.error().message(), "resolveSymlinks: too many links");
  EXPECT_EQ(over.error().rootErrno(), ELOOP);
}

// A name in the directory is examined by lstat, whether or not it is the
// last component: a name that is gone fails with lstat's message.
TEST(ResolveSymlinksIn, NameGoneFailsAtItsLstat) {
  testsupport::TempDir tmp;
  const std::string root = testsupport::realRoot(tmp);
  testsupport::buildTree(root, {{"here", Kind::File, ""}});
  // root comes from realRoot and is taken as free of links, so a ResolvedPath made by hand with a
  // count of 0 describes it.
  auto gone = resolveSymlinksIn(ResolvedPath{root, 0}, "gone");
  ASSERT_FALSE(gone.has_value()) << *gone;
  // The message carries the directory and the name joined, though only the name was passed as rel.
  EXPECT_EQ(gone.error().message(), "lstat " + root + "/gone: no such file or directory");
  EXPECT_EQ(gone.error().rootErrno(), ENOENT);
}

}  // namespace
}  // namespace mervane
