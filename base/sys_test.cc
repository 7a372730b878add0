#include "base/sys.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/tree.h"

namespace mervane {
namespace {

// The whole-path wrappers name the operation and the path in their failure,
// and refuse a path holding a NUL byte instead of acting on the part before
// it (which exists here).
TEST(SysPathCalls, FailureTextAndNulByte) {
  testsupport::TempDir t;
  testsupport::buildTree(t.path(), {{"d", testsupport::Kind::Dir}});
  const std::string missing = t / "missing/x";
  const std::string withNul = t / std::string("d\0x", 3);
  // Each call's error, or an Error with an empty message when it succeeded.
  auto errorOf = [](const auto& r) { return r ? Error("") : r.error(); };
  struct Row {
    const char* op;
    std::function<Error(const std::string&)> call;
  };
  const Row rows[] = {
      {"open", [&](const std::string& p) { return errorOf(sys::open(p, O_RDONLY)); }},
      {"lstat", [&](const std::string& p) { return errorOf(sys::lstat(p)); }},
      {"stat", [&](const std::string& p) { return errorOf(sys::stat(p)); }},
      {"readlink", [&](const std::string& p) { return errorOf(sys::readlink(p)); }},
      {"readlink", [&](const std::string& p) { return errorOf(sys::readlinkIfLink(p)); }},
      {"mkdir", [&](const std::string& p) { return errorOf(sys::mkdir(p, 0755)); }},
  };
  for (const Row& row : rows) {
    Error e = row.call(missing);
    EXPECT_EQ(e.message(), std::string(row.op) + " " + missing + ": no such file or directory")
        << row.op;
    EXPECT_EQ(e.errnum(), ENOENT) << row.op;

    e = row.call(withNul);
    EXPECT_EQ(e.message(), std::string(row.op) + " " + withNul + ": invalid argument") << row.op;
    EXPECT_EQ(e.errnum(), EINVAL) << row.op;
  }
}

// A link's whole text, whatever its length against the first buffer (256
// bytes, on the stack); readlinkIfLink has nothing for what is no link, where
// readlink fails.
TEST(SysReadlink, LinkTextsAndNonLinks) {
  testsupport::TempDir t;
  std::vector<std::string> texts;
  for (size_t len : {1, 255, 256, 257, 511, 512, 1500}) {
    std::string text(len, 'a');
    for (size_t i = 0; i < len; i += 7) text[i] = static_cast<char>('b' + i % 20);
    texts.push_back(text);
  }
  std::vector<testsupport::Entry> tree{{"f", testsupport::Kind::File},
                                       {"d", testsupport::Kind::Dir}};
  for (size_t i = 0; i < texts.size(); ++i) {
    tree.push_back(testsupport::link("l" + std::to_string(i), texts[i]));
  }
  testsupport::buildTree(t.path(), tree);
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string l = t / ("l" + std::to_string(i));
    auto text = sys::readlink(l);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, texts[i]) << texts[i].size();
    auto maybe = sys::readlinkIfLink(l);
    ASSERT_TRUE(maybe) << maybe.error().message();
    ASSERT_TRUE(maybe->has_value()) << texts[i].size();
    EXPECT_EQ(**maybe, texts[i]) << texts[i].size();
  }
  for (const char* name : {"f", "d"}) {
    auto maybe = sys::readlinkIfLink(t / name);
    ASSERT_TRUE(maybe) << maybe.error().message();
    EXPECT_FALSE(maybe->has_value()) << name;
    auto text = sys::readlink(t / name);
    ASSERT_FALSE(text) << name;
    EXPECT_EQ(text.error().message(), "readlink " + (t / name) + ": invalid argument");
  }
}

TEST(SysPathCalls, ReadNamesTheDescriptor) {
  char buf[8];
  auto r = sys::read(-1, "/dev/stdin", buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read /dev/stdin: bad file descriptor");
}

// A file past the one read's buffer comes whole; a failed read names the
// descriptor as read does.
TEST(SysReadToEnd, WholeFileAndFailure) {
  testsupport::TempDir t;
  std::string data(200 * 1024 + 7, 'x');
  for (size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>('a' + i / 4096 % 26);
  testsupport::writeFile(t / "f", data);
  auto fd = sys::open(t / "f", O_RDONLY);
  ASSERT_TRUE(fd) << fd.error().message();
  auto all = sys::readToEnd(fd->get(), t / "f");
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(*all, data);
  auto none = sys::readToEnd(-1, "/dev/stdin");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "read /dev/stdin: bad file descriptor");
}

// The working directory as a path, however deep; a removed one has none.
TEST(SysGetcwd, DeepAndRemovedDirectories) {
  testsupport::TempDir t;
  std::string deep = t.path();
  for (int i = 0; i < 40; ++i) deep += "/a-long-directory-name-to-pass-the-first-buffer";
  testsupport::buildTree(t.path(), {{deep.substr(t.path().size() + 1), testsupport::Kind::Dir},
                                    {"gone", testsupport::Kind::Dir}});
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(deep.c_str()), 0);
  auto got = sys::getcwd();
  ASSERT_EQ(::chdir((t / "gone").c_str()), 0);
  ASSERT_EQ(::rmdir((t / "gone").c_str()), 0);
  auto removed = sys::getcwd();
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, deep);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "getcwd: no such file or directory");
  EXPECT_EQ(removed.error().rootErrno(), ENOENT);
}

}  // namespace
}  // namespace mervane
