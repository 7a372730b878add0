/*
 * Runs listDir, and once readDirEntries alone, on real directories built in a temporary tree, and
 * compares whole results: every name in order, or the exact error text and errno. Most cases are
 * rows of one table, whose "{T}" is replaced by the temporary root once that root exists. The two
 * cases that don't fit a row stand alone: a listing larger than the read buffer, and a read that
 * fails after the open succeeded.
 */
#include "bundle/listdir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "base/sys.h"
#include "tests/support/text.h"
#include "tests/support/tree.h"

namespace mervane {

namespace {

using testsupport::Entry;
using testsupport::Kind;
using Names = std::vector<std::string>;

// An empty wantErr selects success, and want is then compared element by element, so the order
// counts too. With wantErr set, want is not looked at.
struct Row {
  const char* name;
  std::vector<Entry> tree;  // beneath {T}; link texts may hold "{T}"
  std::string dir;          // what to list
  Names want;
  std::string wantErr = {};  // the whole message; non-empty means failure
  int wantErrno = 0;
};

TEST(ListDir, Table) {
  const std::vector<Row> rows = {
      {"empty directory", {{"d", Kind::Dir, ""}}, "{T}/d", {}, ""},
      {"every type and name kept, sorted by unsigned bytes",
       {{"d/a", Kind::File, ""},
        {"d/B", Kind::File, ""},
        {"d/.keep", Kind::File, ""},
        {"d/a b", Kind::File, ""},
        {"d/ab", Kind::Dir, ""},
        {"d/a\n", Kind::Link, "nowhere"},
        {"d/1", Kind::Fifo, ""},
        {"d/\xff", Kind::Socket, ""},
        {"d/\x80", Kind::Link, "/"},
        {"d/ab/inner", Kind::File, ""}},
       "{T}/d",
       {".keep", "1", "B", "a", "a\n", "a b", "ab", "\x80", "\xff"},
       ""},
      {"links in the path are followed",
       {{"real/x", Kind::File, ""}, {"via", Kind::Link, "real"}, {"abs", Kind::Link, "{T}/via"}},
       "{T}/abs",
       {"x"},
       ""},
      {"missing directory",
       {},
       "{T}/missing",
       {},
       "open {T}/missing: no such file or directory",
       ENOENT},
      {"regular file",
       {{"f", Kind::File, ""}},
       "{T}/f",
       {},
       "open {T}/f: not a directory",
       ENOTDIR},
      {"link to a regular file",
       {{"f", Kind::File, ""}, {"l", Kind::Link, "f"}},
       "{T}/l",
       {},
       "open {T}/l: not a directory",
       ENOTDIR},
      {"dangling link",
       {{"l", Kind::Link, "gone"}},
       "{T}/l",
       {},
       "open {T}/l: no such file or directory",
       ENOENT},
      {"name with a newline", {{"d\nx/y", Kind::File, ""}}, "{T}/d\nx", {"y"}, ""},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::TempDir tmp;
    const std::string root = testsupport::realRoot(tmp);
    std::vector<Entry> tree = row.tree;
    // The root differs for each row, so link texts are filled in on a copy of the tree. Entry
    // paths are relative to the root and need no expansion.
    for (Entry& e : tree) e.data = testsupport::expand(e.data, {{"T", root}});
    testsupport::buildTree(root, tree);

    auto got = listDir(testsupport::expand(row.dir, {{"T", root}}));
    if (row.wantErr.empty()) {
      // The text after << is evaluated only when the assertion fails, so error() is not asked of a
      // result that holds names.
      ASSERT_TRUE(got.has_value()) << row.name << ": " << got.error().message();
      EXPECT_EQ(*got, row.want) << row.name;
    } else {
      ASSERT_FALSE(got.has_value()) << row.name;
      EXPECT_EQ(got.error().message(), testsupport::expand(row.wantErr, {{"T", root}})) << row.name;
      EXPECT_EQ(got.error().rootErrno(), row.wantErrno) << row.name;
    }
  }
}

// More entries than one getdents64 call returns: every one is read.
TEST(ListDir, ReadsPastOneBuffer) {
  testsupport::TempDir tmp;
  const std::string root = testsupport::realRoot(tmp);
  auto name = [](int i) {
    // Zero padding makes byte order equal number order: unpadded, "10" would sort before "9".
    char num[16];  // room for any int: g++ 14 checks the whole range
    std::snprintf(num, sizeof num, "%05d", i);
    return "lib" + std::string(num) + ".so.entry-with-a-long-name";
  };
  std::vector<Entry> tree;
  Names want;
  // Created from the highest number down, so a listing that merely kept creation order would not
  // match want. A 34-byte name takes a 56-byte record, so 5000 of them need about 280,000 bytes
  // against a buffer of 65,536.
  for (int i = 4999; i >= 0; --i) tree.push_back({"d/" + name(i), Kind::File, ""});
  for (int i = 0; i < 5000; ++i) want.push_back(name(i));
  testsupport::buildTree(root, tree);
  auto got = listDir(root + "/d");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, want);
}

// A directory removed after it was opened can't be read any more.
TEST(ListDir, ReadFailureNamesTheDirectory) {
  testsupport::TempDir tmp;
  const std::string dir = testsupport::realRoot(tmp) + "/gone";
  testsupport::buildTree(dir, {});
  auto fd = sys::openAt(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(fd.has_value()) << fd.error().message();
  // The order matters: removed before the open, the directory would give an "open" error instead.
  // The descriptor outlives the rmdir, and getdents64 on it then fails with ENOENT.
  ASSERT_EQ(::rmdir(dir.c_str()), 0);
  auto got = readDirEntries(*fd, dir);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "readdirent " + dir + ": no such file or directory");
  EXPECT_EQ(got.error().errnum(), ENOENT);
}

}  // namespace
}  // namespace mervane
