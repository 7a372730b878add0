/*
 * Checks the texts that errors are built from and the chain that wrapping leaves behind. The first
 * test covers errnoText() alone; the others build errors from real errno values and compare whole
 * messages, so a change in a separator or in a system text fails here.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/errtext.h"

namespace mervane {
namespace {

TEST(ErrnoText, LowerCasesDescriptionsButNotInitialisms) {
  struct Row {
    int err;
    const char* want;
  } rows[] = {
      {ENOENT, "no such file or directory"},
      {EEXIST, "file exists"},
      {ENOTDIR, "not a directory"},
      {EISDIR, "is a directory"},
      {EACCES, "permission denied"},
      {EPERM, "operation not permitted"},
      {EINVAL, "invalid argument"},
      {EROFS, "read-only file system"},
      {ELOOP, "too many levels of symbolic links"},
      {ENOTEMPTY, "directory not empty"},
      {EPIPE, "broken pipe"},
      {99999, "errno 99999"},
  };
  // 99999 has no system description, so that row takes the fallback with the number in it.
  for (const auto& r : rows) EXPECT_EQ(errnoText(r.err), r.want) << "errno " << r.err;
}

TEST(Error, PathAndWrapFormsKeepTheCauseInspectable) {
  Error leaf = Error::path("mkdir", "/r/usr", EEXIST);
  EXPECT_EQ(leaf.message(), "mkdir /r/usr: file exists");
  EXPECT_EQ(leaf.errnum(), EEXIST);

  // leaf is copied into the call, so the wrapper holds its own copy as the cause.
  Error wrapped = Error::wrap("create parent of \"/r/usr/lib\"", leaf);
  EXPECT_EQ(wrapped.message(), "create parent of \"/r/usr/lib\": mkdir /r/usr: file exists");
  // The wrapping level has no errno of its own; rootErrno() below finds EEXIST one level down.
  EXPECT_EQ(wrapped.errnum(), 0);
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->message(), "mkdir /r/usr: file exists");
  EXPECT_EQ(wrapped.rootErrno(), EEXIST);
  EXPECT_TRUE(wrapped.isAlreadyExists());

  // With two wrappers the walk must pass two levels of errno 0 before it meets EEXIST.
  Error twice = Error::wrap("inject a -> b", wrapped);
  EXPECT_EQ(twice.message(),
            "inject a -> b: create parent of \"/r/usr/lib\": mkdir /r/usr: file exists");
  EXPECT_TRUE(twice.isAlreadyExists());
}

TEST(Error, AlreadyExistsMeansEexistOrEnotemptyOnly) {
  EXPECT_TRUE(Error::sys(ENOTEMPTY).isAlreadyExists());
  EXPECT_FALSE(Error::sys(ENOENT).isAlreadyExists());
  // errnum defaults to 0 here, which matches neither code.
  EXPECT_FALSE(Error("hook state has no container pid").isAlreadyExists());
  EXPECT_EQ(Error::sys(EPERM).message(), "operation not permitted");
  EXPECT_EQ(Error("plain").rootErrno(), 0);
}

}  // namespace
}  // namespace mervane
