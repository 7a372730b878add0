/*
 * Exercises the file helpers on real files, with a fresh temporary directory for each test. The
 * replaceFile tests also list that directory, because a staging file left behind would be as wrong
 * as bad content. Failures are compared by their full message, since callers show it to the user.
 */
#include "node/system/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/tree.h"

namespace mervane::node {
namespace {

using testsupport::slurp;
using testsupport::TempDir;

// The iterator also returns names that start with a dot, so staging files are seen. Its order is
// unspecified, hence the sort.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ReplaceFile, KeepsModeAndOwnerAndLeavesNothingBeside) {
  TempDir dir;
  std::string path = dir / "config.toml";
  std::ofstream(path) << "old\n";
  // 0640 differs from the 0644 passed below, so the result shows which of the two was used.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  auto r = replaceFile(path, "new\n", 0644);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(slurp(path), "new\n");
  struct stat after;
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_NE(after.st_ino, before.st_ino) << "replaced by a rename, not rewritten in place";
  // Nothing else in the directory: no temporary file, no backup (an import
  // pattern there would read it).
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"config.toml"});
}

TEST(ReplaceFile, NewFileGetsTheMode) {
  TempDir dir;
  std::string path = dir / "daemon.json";
  // The directory is empty, so there is no old mode to keep and the argument applies. fchmod sets
  // it exactly, whatever the umask.
  auto r = replaceFile(path, "{}\n", 0644);
  ASSERT_TRUE(r) << r.error().message();
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"daemon.json"});
}

TEST(ReplaceFile, RefusesAFileChangedSinceItWasRead) {
  TempDir dir;
  std::string path = dir / "daemon.json";
  std::ofstream(path) << "{}\n";
  auto read = readFileStamped(path);
  ASSERT_TRUE(read) << read.error().message();
  // Another program's edit, of the same size, after the read.
  ::usleep(20000);
  // The stream truncates and rewrites the same inode, and both texts are 3 bytes long. Only the
  // modification time can differ, which is why the pause above must be longer than a tick of the
  // file clock.
  std::ofstream(path) << "[]\n";
  auto r = replaceFile(path, "{\"a\": 1}\n", 0644, &read->stamp);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            path +
                " changed since mervane-node read it (another program wrote it): nothing was "
                "replaced; run the command again");
  // The other program's text has to survive the refusal.
  EXPECT_EQ(slurp(path), "[]\n");
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"daemon.json"});
  // Unchanged since the read: replaced.
  auto again = readFileStamped(path);
  ASSERT_TRUE(again);
  ASSERT_TRUE(replaceFile(path, "{}\n", 0644, &again->stamp));
  EXPECT_EQ(slurp(path), "{}\n");
}

TEST(ReplaceFile, FailsWithoutTouchingTheFileWhereTheDirectoryIsNotWritable) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into a directory whatever its mode";
  TempDir dir;
  std::string path = dir / "config.toml";
  std::ofstream(path) << "old\n";
  // 0555 still allows lookups and listing but no new entries, so the old file is found and
  // creating the new one fails.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
  auto r = replaceFile(path, "new\n", 0644);
  ::chmod(dir.path().c_str(), 0755);
  // The directory is writable again by now, so it can be cleaned up even if this assertion ends
  // the test.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "write " + path + ": permission denied");
  EXPECT_EQ(slurp(path), "old\n");
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"config.toml"});
}

TEST(ReplaceFile, FailsWhereTheDirectoryIsMissing) {
  TempDir dir;
  std::string path = dir / "gone/daemon.json";
  // A missing directory looks like a missing file to the first stat, which is accepted; the error
  // comes from creating the new file.
  auto r = replaceFile(path, "{}\n", 0644);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "write " + path + ": no such file or directory");
  EXPECT_TRUE(names(dir.path()).empty());
}

TEST(TempFile, HoldsTheTextBesideThePathUntilItGoes) {
  TempDir dir;
  std::string seen;
  {
    // The inner block ends the object's life, so its destructor has run before the directory is
    // listed.
    auto tmp = TempFile::beside(dir / "config.toml", "candidate\n");
    ASSERT_TRUE(tmp) << tmp.error().message();
    EXPECT_EQ(dirName(tmp->path()), dir.path());
    seen = slurp(tmp->path());
  }
  EXPECT_EQ(seen, "candidate\n");
  EXPECT_TRUE(names(dir.path()).empty());
}

TEST(ReadFileIfExists, NothingForAMissingFileAnErrorForTheRest) {
  TempDir dir;
  auto missing = readFileIfExists(dir / "none");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  // A directory can be opened for reading, and only the read fails; the message therefore starts
  // with "read" and not "open".
  auto directory = readFileIfExists(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "read " + dir.path() + ": is a directory");
}

}  // namespace
}  // namespace mervane::node
