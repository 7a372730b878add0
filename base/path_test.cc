/*
 * Runs cleanPath() and joinPath() over tables of input and expected text. No row touches the file
 * system, so the paths need not exist.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace mervane {
namespace {

TEST(CleanPath, Table) {
  struct Row {
    std::string in, want;
  } rows[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"/..", "/"},
      {"/../..", "/"},
      {"/../a", "/a"},
      {"a/b/c", "a/b/c"},
      {"a//b", "a/b"},
      {"a/./b", "a/b"},
      {"a/b/", "a/b"},
      {"/a/b/../c", "/a/c"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../a", "../a"},
      {"../../a/../b", "../../b"},
      {"./..", ".."},
      {"/run/c/b//", "/run/c/b"},
      {"/var/lib/c//rootfs/", "/var/lib/c/rootfs"},
      {"abc/def/../../..", ".."},
      {"/a/b/c/../../..", "/"},
      {"a b/\n/\xff", "a b/\n/\xff"},
  };
  // For "/a/b/../c" the output is "/a/b" when ".." comes; it is cut at its last separator to "/a",
  // then "/c" follows. For "a/../.." the first ".." empties the output and the second, with
  // nothing left to remove, is kept.
  for (const auto& r : rows) EXPECT_EQ(cleanPath(r.in), r.want) << "input " << r.in;
}

TEST(JoinPath, Table) {
  struct Row {
    std::vector<std::string> elems;
    std::string want;
  } rows[] = {
      {{"", ""}, ""},
      {{"", "a"}, "a"},
      {{"/run/c/b//", "config.json"}, "/run/c/b/config.json"},
      {{"/run/c/b", "rootfs"}, "/run/c/b/rootfs"},
      {{"/run/c/b", "../shared/rootfs"}, "/run/c/shared/rootfs"},
      {{"/run/c/b", "."}, "/run/c/b"},
      {{"b", "rootfs"}, "b/rootfs"},
      {{"/run/nvidia-bundle", "lib"}, "/run/nvidia-bundle/lib"},
      {{"/usr/lib", ".keep"}, "/usr/lib/.keep"},
      {{"/", "/x"}, "/x"},
      {{"/rootfs/", "/usr/lib/libx.so"}, "/rootfs/usr/lib/libx.so"},
      {{"a", "..", ".."}, ".."},
      {{"/usr/lib", "with blank\nand newline"}, "/usr/lib/with blank\nand newline"},
  };
  // Cleaning runs on the joined text, so ".." in a later element can remove part of an earlier
  // one: "/run/c/b" with "../shared/rootfs" gives "/run/c/shared/rootfs".
  for (const auto& r : rows) {
    // Two elements go through the two-argument overload, three through the list form. A row must
    // hold two or three, since the second branch reads elems[2].
    std::string got = r.elems.size() == 2 ? joinPath(r.elems[0], r.elems[1])
                                          : joinPath({r.elems[0], r.elems[1], r.elems[2]});
    EXPECT_EQ(got, r.want) << "elements " << ::testing::PrintToString(r.elems);
  }
}

}  // namespace
}  // namespace mervane
