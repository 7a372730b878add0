/*
 * Runs Transaction against real files in a temporary directory and checks what is on disk after a
 * run commits, rolls back or is cut short. A run cut short is either laid out by hand (staging
 * files named after a reaped child's pid, a journal in JSON) or made by a forked child that leaves
 * through _exit, so that no destructor runs; the next begin() on the same state directory then has
 * to clean up. Changes keep one order: begin, read, write or remove, then commit or rollback. The
 * lock is tested between two processes that keep step through pipes.
 */
#include "node/system/transaction.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "tests/support/tree.h"

// The options name only what a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace mervane::node {
namespace {

namespace fs = std::filesystem;
using testsupport::put;
using testsupport::slurp;
using testsupport::TempDir;

// Every regular file under dir, relative to it.
std::vector<std::string> filesUnder(const std::string& dir) {
  std::vector<std::string> out;
  // The iterator throws when dir is not there, so a caller's directory must exist. The + 1 below
  // drops the slash after dir, which therefore has to come without one at its end.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(e.path().string().substr(dir.size() + 1));
  }
  // Directories are read in no fixed order; sorting lets callers compare with a plain list.
  std::sort(out.begin(), out.end());
  return out;
}

// A pid that no process has: a child's, once it is reaped.
pid_t deadPid() {
  pid_t pid = ::fork();
  // _exit, not exit: the child must not run the test program's exit handlers or flush its buffered
  // output a second time.
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  // Until waitpid has reaped it the child is a zombie, and its pid still counts as a process; only
  // now does it name none.
  return pid;
}

// The accepted form is a leading dot, the program's name, two runs of digits and then either
// ".tmp" or nothing. Each false case breaks one part: ".12.tmp" lacks the second number, "..0.tmp"
// the first, "1x" is not all digits, ".toml" is another ending.
TEST(StagingName, OnlyMervaneNodesOwnNames) {
  struct Case {
    const char* name;
    bool staging;
  } cases[] = {
      {".mervane-node.12.0.tmp", true},   {".mervane-node.12.3", true},
      {".mervane-node.12.tmp", false},    {".mervane-node..0.tmp", false},
      {".mervane-node.12.0.toml", false}, {"mervane-node.12.0.tmp", false},
      {".mervane-node.1x.0.tmp", false},  {"config.toml", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isStagingName(c.name), c.staging) << c.name;
  // The pid comes from the first number, not the second: 4242 here, not 7. begin() needs it to
  // tell a dead run's file from a live one's.
  pid_t pid = 0;
  ASSERT_TRUE(isStagingName(".mervane-node.4242.7.tmp", &pid));
  EXPECT_EQ(pid, 4242);
}

TEST(TransactionBegin, RemovesWhatAKilledRunWasStagingAndNothingElse) {
  TempDir dir;
  std::string state = dir / "state", conf = dir / "conf.d";
  std::string dead = std::to_string(deadPid());
  // This test's own pid stands for a run still going: its staging file must survive although its
  // name has the staging form.
  std::string live = std::to_string(::getpid());
  put(state + "/.mervane-node." + dead + ".0.tmp", "journal half");
  put(state + "/backups/etc/.mervane-node." + dead + ".1.tmp", "backup half");
  put(conf + "/.mervane-node." + dead + ".0.tmp", "version = 2\n");
  put(conf + "/.mervane-node." + dead + ".4", "version = 2\n");  // an earlier version's name
  put(conf + "/.mervane-node." + live + ".0.tmp", "a live run's");
  put(conf + "/operator.toml", "version = 2\n");
  put(conf + "/.mervane-node.toml", "someone's\n");
  std::vector<std::string> lines;
  // Only conf is named as a place; the state directory and the backups below it are searched
  // without being asked for.
  auto tx = Transaction::begin(state, &lines, {.places = {conf}});
  ASSERT_TRUE(tx) << tx.error().message();
  EXPECT_EQ(filesUnder(conf), (std::vector<std::string>{".mervane-node." + live + ".0.tmp",
                                                        ".mervane-node.toml", "operator.toml"}));
  // The lock file stays, since tx still holds the lock. Directories left empty under backups/
  // would not show, as only regular files are listed.
  EXPECT_EQ(filesUnder(state), (std::vector<std::string>{"node.lock"}));
  // One line for each file removed: two under state (one of them in backups/etc) and two in conf.
  EXPECT_EQ(lines.size(), 4u);
  for (const auto& l : lines)
    EXPECT_NE(l.find("left by a run that was cut short"), std::string::npos);
}

TEST(TransactionTidy, RemovesStaleStagingOnlyWhenTheLockIsFree) {
  TempDir dir;
  std::string state = dir / "state", conf = dir / "conf.d";
  std::string stale = conf + "/.mervane-node." + std::to_string(deadPid()) + ".0.tmp";
  put(stale, "version = 2\n");
  std::vector<std::string> lines;
  {
    auto tx = Transaction::begin(state, nullptr);  // no places: conf.d is not looked at
    ASSERT_TRUE(tx);
    ASSERT_TRUE(fs::exists(stale));
    // A run that changed nothing has no journal to remove, and still commits without an error.
    ASSERT_TRUE(tx->commit());
  }
  // The block above has destroyed tx, so the lock is free to take; while it was held, tidy would
  // have removed nothing.
  ASSERT_TRUE(Transaction::tidy(state, {conf}, &lines));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_EQ(lines.size(), 1u);
}

TEST(Transaction, WritesLeaveNoStagingFileAndBackupsKeepOwnerAndMode) {
  TempDir dir;
  std::string state = dir / "state", file = dir / "etc/config.toml";
  put(file, "old\n");
  // 0640 differs from the 0644 passed to write() below, so the checks can tell a kept mode from a
  // newly given one.
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  // Only root may give a file to another owner, so the ownership checks run only then; the mode is
  // checked for every user.
  bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(file.c_str(), 1234, 5678), 0);
  }
  auto tx = Transaction::begin(state, nullptr);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->read(file));
  auto backup = tx->write(file, "new\n", 0644);
  ASSERT_TRUE(backup) << backup.error().message();
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(slurp(file), "new\n");
  // write() was called with keep left at true, so the backup is still there after commit.
  EXPECT_EQ(slurp(*backup), "old\n");
  struct stat b, f;
  ASSERT_EQ(::stat(backup->c_str(), &b), 0);
  ASSERT_EQ(::stat(file.c_str(), &f), 0);
  EXPECT_EQ(b.st_mode & 07777, 0640u);
  // The mode argument counts for new files only: this one existed, and keeps its 0640.
  EXPECT_EQ(f.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(b.st_uid, 1234u);
    EXPECT_EQ(b.st_gid, 5678u);
  }
  struct stat s;
  ASSERT_EQ(::stat(state.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 07777, 0700u);
  // The listing would show a staging file or a backup left beside the configuration, where an
  // import pattern could pick it up.
  EXPECT_EQ(filesUnder(dir / "etc"), (std::vector<std::string>{"config.toml"}));
}

// A journal as a killed run leaves it, naming files and backups.
void journal(const std::string& state,
             const std::vector<std::pair<std::string, std::string>>& files) {
  // Builds the JSON by plain joining, with nothing escaped, so paths must hold no quote or
  // backslash. One pair ("/a", "/b") gives {"files": [{"path": "/a", "backup": "/b", "keep":
  // true}]}. No committed mark is written, so begin() has to take it for a run to be undone.
  std::string text = "{\"files\": [";
  for (size_t i = 0; i < files.size(); ++i) {
    // The separator goes before each entry but the first. The std::string around it makes + join
    // text; two bare literals could not be added.
    text += std::string(i ? ", " : "") + "{\"path\": \"" + files[i].first + "\", \"backup\": \"" +
            files[i].second + "\", \"keep\": true}";
  }
  put(state + "/node.journal", text + "]}\n");
}

TEST(TransactionBegin, AJournalWhoseBackupNeverCameLeavesTheFileAsItIs) {
  TempDir dir;
  std::string state = dir / "state", file = dir / "etc/config.toml";
  put(file, "operator's\n");
  // file is absolute, so it can follow "/backups" directly: /t/etc/config.toml has its backup at
  // <state>/backups/t/etc/config.toml.<time>. The backup is named here but never made, which
  // differs from an empty name: that would mean there was no file before.
  journal(state, {{file, state + "/backups" + file + ".20270101T000000Z"}});
  std::vector<std::string> lines;
  auto tx = Transaction::begin(state, &lines);
  ASSERT_TRUE(tx) << tx.error().message();
  EXPECT_EQ(slurp(file), "operator's\n");
  EXPECT_FALSE(fs::exists(state + "/node.journal"));
}

TEST(TransactionBegin, AFailedPutBackKeepsJournalAndBackupsAndTheNextRunFinishes) {
  TempDir dir;
  std::string state = dir / "state", file = dir / "etc/config.toml";
  std::string backup = state + "/backups" + file + ".20270101T000000Z";
  put(backup, "before\n");
  // The put-back has no other source for the mode, since the journal entry holds none; the last
  // part of the test looks for this 0600 on the file.
  ASSERT_EQ(::chmod(backup.c_str(), 0600), 0);
  put(dir / "etc/other", "x");
  // etc/ is a file for now: the put-back cannot write there.
  fs::remove_all(dir / "etc");
  // A plain file in the directory's place makes the put-back fail for root too, whom a read-only
  // directory would not stop.
  put(dir / "etc", "not a directory");
  journal(state, {{file, backup}});
  std::vector<std::string> lines;
  auto failed = Transaction::begin(state, &lines);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("journal"), std::string::npos)
      << failed.error().message();
  // Both must outlast the failure: the journal tells the next run what to put back, and the backup
  // is the only copy of the old content.
  EXPECT_TRUE(fs::exists(state + "/node.journal"));
  EXPECT_EQ(slurp(backup), "before\n");

  // With the obstacle gone, the same begin() on the same state directory must finish what the
  // first could not.
  fs::remove(dir / "etc");
  fs::create_directories(dir / "etc");
  auto tx = Transaction::begin(state, &lines);
  ASSERT_TRUE(tx) << tx.error().message();
  EXPECT_EQ(slurp(file), "before\n");
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);  // the backup's, which is the original's
  EXPECT_FALSE(fs::exists(state + "/node.journal"));
  // The entry says keep, but that holds for a commit; once the old content is back in place the
  // backup has served and goes.
  EXPECT_FALSE(fs::exists(backup));
}

// Every directory (with its mode) and file under dir but the state
// directory: "d PATH MODE" or "f PATH TEXT".
std::set<std::string> treeUnder(const std::string& dir) {
  std::set<std::string> out;
  // Written as an iterator loop because disable_recursion_pending needs the iterator itself; a
  // range-for would hide it.
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    // The leading slash is kept here, unlike in filesUnder, so entries read "/etc/k3s" as the
    // expected sets spell them.
    std::string p = it->path().string().substr(dir.size());
    // The lock, journal and backups differ before and after a run by design, so the state
    // directory would spoil each comparison.
    if (p == "/state") {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st;
    ::lstat(it->path().c_str(), &st);
    if (it->is_directory()) {
      std::ostringstream mode;
      // Octal without a leading zero: mode 0750 becomes "750".
      mode << std::oct << (st.st_mode & 07777);
      out.insert("d " + p + " " + mode.str());
    } else {
      out.insert("f " + p + " " + slurp(it->path()));
    }
  }
  return out;
}

// The directories a run makes and removes go back as its files do: made
// ones go once empty again (one another program put a file in stays, and
// is said), removed ones come back with their mode before their files;
// by rollback, by the next run after a kill, and not at all by commit.
TEST(TransactionDirs, ARunThatFailsLeavesTheDirectoriesAsTheyWere) {
  enum class End { Rollback, Kill, Commit };
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> setUp;
    // The run's changes (a failed one is the case's failure).
    std::function<void(Transaction& tx, const std::string& root)> change;
    End end;
    std::set<std::string> after;  // empty: as before the run; else its tree, below the root
    std::string says;             // a line of rollback's, with {root}
  };
  // Begins with a slash, so that it can be appended to root as it is and compared with treeUnder's
  // entries.
  const std::string k = "/etc/k3s/config-v3.toml.d";
  const Case cases[] = {
      {"made, with a file in it, rolled back",
       {},
       [&](Transaction& tx, const std::string& root) {
         auto made = tx.makeDir(root + k);
         ASSERT_TRUE(made) << made.error().message();
         // /etc is made by the test beforehand, so only the two levels below it are reported, the
         // outer one first.
         EXPECT_EQ(*made, (std::vector<std::string>{root + "/etc/k3s", root + k}));
         ASSERT_TRUE(tx.read(root + k + "/mervane.toml"));
         ASSERT_TRUE(tx.write(root + k + "/mervane.toml", "version = 3\n", 0644));
       },
       End::Rollback},
      {"made, killed before its end: the next run removes it",
       {},
       [&](Transaction& tx, const std::string& root) {
         ASSERT_TRUE(tx.makeDir(root + k));
         ASSERT_TRUE(tx.read(root + k + "/mervane.toml"));
         ASSERT_TRUE(tx.write(root + k + "/mervane.toml", "version = 3\n", 0644));
       },
       End::Kill},
      {"made, another program's file put in it meanwhile: it stays",
       {},
       [&](Transaction& tx, const std::string& root) {
         ASSERT_TRUE(tx.makeDir(root + k));
         ASSERT_TRUE(tx.read(root + k + "/mervane.toml"));
         ASSERT_TRUE(tx.write(root + k + "/mervane.toml", "version = 3\n", 0644));
         // Written past the transaction, so the journal knows nothing of it, as with another
         // program's file.
         put(root + k + "/theirs.toml", "theirs\n");
       },
       End::Rollback,
       {"d /etc 755", "d /etc/k3s 755", "d " + k + " 755", "f " + k + "/theirs.toml theirs\n"},
       "left {root}" + k +
           "/: mervane-node made it in this run, but another program put files in it "
           "meanwhile"},
      {"removed with its file, rolled back: both back, its mode too",
       [&](const std::string& root) {
         put(root + k + "/mervane.toml", "version = 3\n");
         ::chmod((root + k).c_str(), 0750);
       },
       [&](Transaction& tx, const std::string& root) {
         ASSERT_TRUE(tx.read(root + k + "/mervane.toml"));
         ASSERT_TRUE(tx.remove(root + k + "/mervane.toml"));
         // The file has to go first, since removeDir leaves a directory that still holds
         // something. The rollback needs the reverse: directory, then file.
         auto removed = tx.removeDir(root + k);
         ASSERT_TRUE(removed) << removed.error().message();
         EXPECT_TRUE(*removed);
         EXPECT_FALSE(fs::exists(root + k));
       },
       End::Rollback},
      {"removed with its file, killed: the next run puts both back",
       [&](const std::string& root) {
         put(root + k + "/mervane.toml", "version = 3\n");
         ::chmod((root + k).c_str(), 0750);
       },
       [&](Transaction& tx, const std::string& root) {
         ASSERT_TRUE(tx.read(root + k + "/mervane.toml"));
         ASSERT_TRUE(tx.remove(root + k + "/mervane.toml"));
         ASSERT_TRUE(tx.removeDir(root + k));
       },
       End::Kill},
      {"a directory that holds a file is not removed",
       [&](const std::string& root) { put(root + k + "/theirs.toml", "theirs\n"); },
       [&](Transaction& tx, const std::string& root) {
         auto removed = tx.removeDir(root + k);
         ASSERT_TRUE(removed) << removed.error().message();
         // A directory in use is an ordinary answer, false, and not an error.
         EXPECT_FALSE(*removed);
       },
       End::Commit},
      {"made and committed: it stays",
       {},
       [&](Transaction& tx, const std::string& root) {
         ASSERT_TRUE(tx.makeDir(root + k));
         ASSERT_TRUE(tx.read(root + k + "/mervane.toml"));
         ASSERT_TRUE(tx.write(root + k + "/mervane.toml", "version = 3\n", 0644));
       },
       End::Commit,
       {"d /etc 755", "d /etc/k3s 755", "d " + k + " 755",
        "f " + k + "/mervane.toml version = 3\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string root = dir.path(), state = root + "/state";
    fs::create_directories(root + "/etc");
    ::chmod((root + "/etc").c_str(), 0755);
    if (c.setUp) c.setUp(root);
    // Taken after setUp, so that "as before the run" includes the files and the 0750 mode it made.
    const auto before = treeUnder(root);
    std::vector<std::string> lines;
    if (c.end == End::Kill) {
      // The run happens in a child because only a process that ends without destructors leaves its
      // journal behind; the kernel drops its lock with it.
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        auto tx = Transaction::begin(state, nullptr);
        // Exit status 2 says the run could not begin, 1 that an expectation in change failed. The
        // child's test results are a copy the parent never sees, so the status has to carry them.
        if (!tx) ::_exit(2);
        c.change(*tx, root);
        // Gone without its end, as a kill leaves it.
        ::_exit(testing::Test::HasFailure() ? 1 : 0);
      }
      int status;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      // Without a journal and a changed tree the next run would have nothing to undo, and the
      // comparison below would pass for no reason.
      ASSERT_TRUE(fs::exists(state + "/node.journal"));
      ASSERT_NE(treeUnder(root), before) << "the killed run changed nothing";
      auto next = Transaction::begin(state, &lines);
      ASSERT_TRUE(next) << next.error().message();
    } else {
      auto tx = Transaction::begin(state, nullptr);
      ASSERT_TRUE(tx) << tx.error().message();
      c.change(*tx, root);
      if (c.end == End::Commit) {
        ASSERT_TRUE(tx->commit());
      } else {
        auto back = tx->rollback(&lines);
        ASSERT_TRUE(back) << back.error().message();
      }
    }
    std::set<std::string> want = c.after.empty() ? before : c.after;
    // Adds nothing when the set already names /etc.
    want.insert("d /etc 755");
    EXPECT_EQ(treeUnder(root), want);
    if (!c.says.empty()) {
      std::string says = c.says;
      // 6 is the length of "{root}". Each says must contain it, since replace throws when find
      // comes back with nothing.
      says.replace(says.find("{root}"), 6, root);
      EXPECT_NE(std::find(lines.begin(), lines.end(), says), lines.end())
          << testing::PrintToString(lines);
      // What the failed run's message says of it.
      EXPECT_EQ(leftBehind(lines), "; " + says);
    } else {
      // Also covers the killed runs, whose lines come from begin() and not from rollback().
      EXPECT_EQ(leftBehind(lines), "");
    }
    EXPECT_FALSE(fs::exists(state + "/node.journal"));
  }
}

TEST(TransactionTarget, FollowsLinksAsTheKernelDoes) {
  TempDir dir;
  // real/containerd/config.toml is the file; etc/containerd is a link to a
  // directory two levels down, and the links' ".." are taken from where
  // each link is, not cut from its text.
  put(dir / "real/containerd/config.toml", "version = 2\n");
  fs::create_directories(dir / "etc");
  fs::create_directories(dir / "deep/a/b");
  fs::create_symlink("../deep/a/b", dir / "etc/containerd");
  // From deep/a/b, "../../../real" is dir/real; a lexical cut of
  // etc/containerd/../../../real would leave the temp dir.
  fs::create_symlink("../../../real/containerd/config.toml", dir / "deep/a/b/config.toml");
  // Seen from deep/a: b leads to deep/a/b, then the three ".." climb to deep/a, deep and the
  // temporary directory, where real/containerd is.
  fs::create_symlink("b/../../../real/containerd", dir / "deep/a/dirlink");
  // The last two do not exist: new.toml resolves to where it would be made, behind the link, and a
  // path whose directories are missing comes back with its tail unchanged.
  struct Case {
    std::string path, want;
  } cases[] = {
      {dir / "etc/containerd/config.toml", dir / "real/containerd/config.toml"},
      {dir / "deep/a/dirlink/config.toml", dir / "real/containerd/config.toml"},
      {dir / "etc/containerd/new.toml", dir / "deep/a/b/new.toml"},
      {dir / "missing/dir/file", dir / "missing/dir/file"},
  };
  // The temporary directory may itself lie behind a link, which target() resolves; so the expected
  // paths have their prefix exchanged for the canonical one.
  std::string real = fs::canonical(dir.path()).string();
  for (const auto& c : cases) {
    auto t = Transaction::target(c.path);
    ASSERT_TRUE(t) << c.path << ": " << t.error().message();
    EXPECT_EQ(*t, real + c.want.substr(dir.path().size())) << c.path;
  }
  // A write through the links changes the file containerd reads.
  auto tx = Transaction::begin(dir / "state", nullptr);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->read(dir / "etc/containerd/config.toml"));
  ASSERT_TRUE(tx->write(dir / "etc/containerd/config.toml", "version = 3\n", 0644));
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(slurp(dir / "real/containerd/config.toml"), "version = 3\n");
  // Had the write replaced the link itself, this would be a regular file and the one under real/
  // would still say version 2.
  EXPECT_TRUE(fs::is_symlink(dir / "deep/a/b/config.toml"));
}

TEST(TransactionLock, AWaitingRunSaysWhoHoldsItAndGivesUpAtItsLimit) {
  TempDir dir;
  std::string state = dir / "state";
  // Another process's run holds the lock until the pipe closes.
  int ready[2], release[2];
  // ready carries one byte from the child once it has tried the lock; release carries none, its
  // closing alone tells the child to end. Each side closes the ends it does not use, or a read
  // would never see the other side close.
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    auto held = Transaction::begin(state, nullptr, {.verb = "uninstall"});
    // A failed begin is reported too, so the parent fails at once and does not wait on a lock
    // nobody holds.
    char c = held ? 'y' : 'n';
    if (::write(ready[1], &c, 1) != 1) ::_exit(1);
    // Blocks until the parent closes its end and read returns 0; held keeps the lock all that
    // time.
    while (::read(release[0], &c, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  // Asked from another process on purpose: holder() reports nothing for a run of its own process.
  auto who = Transaction::holder(state);
  ASSERT_TRUE(who);
  ASSERT_TRUE(who->has_value());
  EXPECT_NE((*who)->find("pid " + std::to_string(child) + ", uninstall, since 20"),
            std::string::npos)
      << **who;

  std::vector<std::string> told;
  auto start = std::chrono::steady_clock::now();
  auto second = Transaction::begin(state, nullptr,
                                   {.verb = "enable",
                                    .lockTimeoutSeconds = 1,
                                    .waiting = [&](const std::string& l) { told.push_back(l); }});
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(second);
  // The message must name the holder's verb, uninstall, and not this run's own, enable.
  EXPECT_NE(second.error().message().find("uninstall"), std::string::npos);
  EXPECT_NE(second.error().message().find("waited 1 s"), std::string::npos);
  EXPECT_NE(second.error().message().find("--lock-timeout"), std::string::npos);
  // The callback is told once for the whole wait, not at each try.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("uninstall"), std::string::npos) << told[0];
  EXPECT_GE(waited, std::chrono::seconds(1));

  ::close(release[1]);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  // The child left through _exit, so no destructor tidied up after it: the answer has to rest on
  // whether the lock is held, not on what the lock file still says.
  auto free = Transaction::holder(state);
  ASSERT_TRUE(free);
  EXPECT_FALSE(free->has_value());
  // With 0 the lock is tried a single time, which is enough now that it is free.
  EXPECT_TRUE(Transaction::begin(state, nullptr, {.lockTimeoutSeconds = 0}));
}

}  // namespace
}  // namespace mervane::node
