#include "base/sys.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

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

TEST(SysPathCalls, ReadNamesTheDescriptor) {
  char buf[8];
  auto r = sys::read(-1, "/dev/stdin", buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read /dev/stdin: bad file descriptor");
}

}  // namespace
}  // namespace mervane
