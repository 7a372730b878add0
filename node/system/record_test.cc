/*
 * Runs the record through real files in a temporary directory. The first test writes a record in
 * one transaction, checks the stored copies and their permissions, reads it back, and empties it
 * in a second transaction. The other writes JSON by hand to cover the inline form and a copy whose
 * content does not match its name.
 */
#include "node/system/record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "node/system/transaction.h"
#include "tests/support/tree.h"

namespace mervane::node {
namespace {

namespace fs = std::filesystem;
using testsupport::slurp;
using testsupport::TempDir;

// A failed stat gives 07777, which equals none of the modes expected here, so a missing file fails
// the comparison.
mode_t modeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

// A record whose route changed config.toml: "abc" before, its secret after.
Record sample(const std::string& file) {
  // Indexing routes creates the route, and in() creates its file entry. The two texts differ, so
  // two copies result.
  Record r;
  auto& f = r.routes["containerd-handler"].in(file);
  f.before = "abc";
  f.after = "password = \"hunter2\"\n";
  return r;
}

TEST(Record, KeepsTextsAsPrivateCopiesNamedByDigest) {
  TempDir dir;
  std::string state = dir / "state", record = state + "/node.json", file = dir / "config.toml";
  std::ofstream(file) << "password = \"hunter2\"\n";
  // Wider than 0600 on purpose, to show that the group's read bit does not reach the copy.
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  bool root = ::geteuid() == 0;
  // Only root may give a file away, so the ownership check further down runs only then.
  if (root) {
    ASSERT_EQ(::chown(file.c_str(), 1234, 5678), 0);
  }
  {
    // The block ends the transaction and releases its lock before the next one begins on the same
    // state directory.
    auto tx = Transaction::begin(state, nullptr);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(writeRecord(*tx, record, sample(file)));
    ASSERT_TRUE(tx->commit());
  }
  std::string text = slurp(record);
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_EQ(modeOf(record), 0600u);
  EXPECT_EQ(modeOf(state + "/texts"), 0700u);
  // SHA-256 of "abc".
  std::string abc =
      state + "/texts/ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(slurp(abc), "abc");
  EXPECT_NE(text.find("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"),
            std::string::npos);
  for (const auto& e : fs::directory_iterator(state + "/texts")) {
    EXPECT_EQ(modeOf(e.path()), 0600u) << e.path();  // the original's 0640, at most 0600
    struct stat st;
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    if (root) {
      EXPECT_EQ(st.st_uid, 1234u);
    }
  }
  // Reading without a transaction also hashes both copies again, so success here covers their
  // content too.
  auto back = readRecord(record);
  ASSERT_TRUE(back) << back.error().message();
  const auto& f = back->routes.at("containerd-handler").files.at(0);
  EXPECT_EQ(f.before, std::optional<std::string>("abc"));
  EXPECT_EQ(f.after, std::optional<std::string>("password = \"hunter2\"\n"));

  // A copy no route names goes; an empty record leaves none.
  {
    auto tx = Transaction::begin(state, nullptr);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(readRecord(*tx, record));
    ASSERT_TRUE(writeRecord(*tx, record, Record{}));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_FALSE(fs::exists(record));
  EXPECT_TRUE(fs::is_empty(state + "/texts"));
  // Only regular files count: the backups were made with keep false and go at commit, but the
  // directories that held them may remain.
  for (const auto& e : fs::recursive_directory_iterator(state + "/backups")) {
    EXPECT_FALSE(e.is_regular_file()) << "a backup of mervane-node's own files: " << e.path();
  }
}

TEST(Record, ReadsTheInlineTextsOfEarlierVersionsAndRefusesABadCopy) {
  TempDir dir;
  std::string record = dir / "node.json";
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // read.
  std::ofstream(record) << R"({"routes": {"containerd-cdi": {"files": [{"file": "/etc/c.toml",
      "changes": [], "before": "old", "after": "new"}]}}})";
  auto r = readRecord(record);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->routes.at("containerd-cdi").files.at(0).before, std::optional<std::string>("old"));

  // 64 times "a" is a well-formed digest, so the name passes isDigest and the refusal has to come
  // from comparing the hash of the content.
  std::string digest(64, 'a');
  fs::create_directories(dir / "texts");
  std::ofstream(dir / ("texts/" + digest)) << "not the text of that digest";
  std::ofstream(record) << R"({"routes": {"containerd-cdi": {"files": [{"file": "/etc/c.toml",
      "changes": [], "before_copy": ")" +
                               digest + R"("}]}}})";
  auto bad = readRecord(record);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("is not that text"), std::string::npos);
}

}  // namespace
}  // namespace mervane::node
