// One run of `mervane-node enable` or `disable` as a transaction over the
// files it changes.
//
// The run holds an exclusive lock (flock on <state>/node.lock) from its first
// read to its last write, so concurrent runs wait their turn; the lock file
// says who holds it (pid, verb, since), and a run waits for it a limited
// time. Before a file changes for the first time in the run, the intent, the
// file and the name of its backup, is added to <state>/node.journal, and
// only then is its old content saved under <state>/backups/ (the file's own
// path below it, with the time appended: never beside the configuration,
// where an import pattern could read it), with the original's owner and
// mode. A backup the journal names but that is not there means the change
// never began (the backup is complete before the file changes). A run that
// fails puts every file back from the journal; a run that was killed leaves
// the journal, and the next run puts the files back before it starts. A
// put-back that fails keeps the journal and every backup, so that the next
// run can finish it. commit() ends the run: the journal is marked
// committed, the backups not kept go, then the journal; the next run
// finishes a committed journal a kill left (its backups not kept go) and
// puts nothing back.
//
// The next run also removes the staging files (files.h) a killed run left,
// in the state directory and in the places its caller names.
//
// The directories a run makes for its files go through it too: each is
// named in the journal before it is made, and a run that fails (or is
// killed) removes again each directory it made that is empty by then, as
// its files go back; one that another program put a file in meanwhile
// stays, and the put-back says so. A directory the run removes is named in
// the journal first with its mode and owner, and is made again before the
// files in it are put back.
//
// A path that is a symlink is followed as the kernel follows it: the file
// it leads to is read, backed up and replaced, and the link stays. A file is
// replaced only if it is still the one that was read (its identity, size
// and time).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "node/system/files.h"

namespace mervane::node {

// How long a run waits for the lock by default: longer than any run takes
// but a restart that times out (120 s is systemctl's limit in restart) is
// not waited for; --lock-timeout changes it.
inline constexpr int kLockTimeoutSeconds = 60;

struct BeginOptions {
  std::string verb = "run";                      // what this run is, for the one that waits on it
  int lockTimeoutSeconds = kLockTimeoutSeconds;  // 0: try once
  // Told once, when another run holds the lock: "waiting for ... (pid 12,
  // enable, since 2027-01-04T23:40:00Z)".
  std::function<void(const std::string&)> waiting;
  // Directories besides the state directory where a killed run may have
  // left staging files (the configuration's, the installed files').
  std::vector<std::string> places;
};

class Transaction {
 public:
  // Takes the lock under stateDir (made when missing, 0700), waiting for
  // another run to end at most options.lockTimeoutSeconds, then removes the
  // staging files and puts back what a run killed before it left; lines
  // gets a line for each file so put back or removed. Errors: "lock <path>:
  // ...", "another run of mervane-node holds <path> (pid ..., <verb>, since
  // ...): waited <n> s ...", those of the put-back.
  static Result<Transaction> begin(const std::string& stateDir, std::vector<std::string>* lines,
                                   const BeginOptions& options = {});

  // Who holds the lock under stateDir ("pid 12, enable, since ..."), or
  // nothing when no run holds it (or this process's own run does); the lock is only tried, never
  // waited for or kept. Errors: "lock <path>: ...".
  static Result<std::optional<std::string>> holder(const std::string& stateDir);

  // Removes the staging files a killed run left (as begin does), when the
  // lock is free to take at once; else, or without the right to take it,
  // nothing. For a run that changes nothing else (check).
  static Result<void> tidy(const std::string& stateDir, const std::vector<std::string>& places,
                           std::vector<std::string>* lines);

  Transaction(Transaction&&) = default;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  // The file as it is now (after this run's own writes), remembered so that
  // a later write can tell whether another program changed it in between.
  Result<std::optional<std::string>> read(const std::string& path);

  // Replaces path's content (a new file gets mode), after a backup and the
  // journal entry. The file must have been read through read() in this run
  // and not changed since. keep: the backup stays after commit (the
  // operator's configuration), else it goes (mervane's own record). Returns
  // the backup's path ("" when there was no file before).
  // With like, the file gets like's owner and mode whatever it had.
  Result<std::string> write(const std::string& path, const std::string& content, mode_t mode,
                            bool keep = true, const FileOwner* like = nullptr);
  // Removes path, with the same backup and journal entry.
  Result<std::string> remove(const std::string& path, bool keep = true);

  // Makes dir and each directory above it that is not there (mode 0755),
  // each named in the journal before it is made, so that a run that fails
  // removes it again once its files are back. Returns the directories made,
  // outermost first (none when dir is there). Errors: "mkdir <dir>: ...",
  // those of the journal.
  Result<std::vector<std::string>> makeDir(const std::string& dir);
  // Removes dir when it is empty, named in the journal first with its mode
  // and owner, so that a run that fails makes it again before it puts back
  // the files it held. false: dir holds files (it stays) or is not there.
  // Errors: "rmdir <dir>: ...", those of the journal.
  Result<bool> removeDir(const std::string& dir);

  // Ends the run: the journal goes, the backups of files not kept with it.
  // A backup that cannot be removed is a line in lines (the change is made
  // all the same), and keeps the journal, for the next run to remove it. Errors: those of removing
  // the journal and syncing the state directory; committed() then says whether the change took.
  Result<void> commit(std::vector<std::string>* lines = nullptr);
  // Lets the lock go once the run has ended (commit or rollback), for a
  // caller that waits before its next run (uninstall's grace for the
  // label): that run begins anew, and another run may come in between.
  void unlock() {
    if (done_ || !journal_) release();
  }
  // Whether the journal is gone: the run's change took, whatever a later
  // sync said.
  bool committed() const { return committed_; }
  // Puts every file this run changed back, and its directories as they
  // were; lines gets what was done, and a line "left <dir>/: ..." for each
  // directory the run made that stays since another program put a file in
  // it meanwhile.
  Result<void> rollback(std::vector<std::string>* lines = nullptr);

  // The file a path leads to, as the kernel resolves it (every link
  // followed in place, ".." after a link taken from where the link leads,
  // the last component too); for a path that does not exist, where the
  // file would be made. Errors: "resolve <path>: ...".
  static Result<std::string> target(const std::string& path);

  // Where the backups of this state directory go.
  static std::string backupDir(const std::string& stateDir) { return stateDir + "/backups"; }

 private:
  // What an entry of the journal changed: a file, or a directory made or
  // removed.
  enum class Kind { File, MadeDir, RemovedDir };
  struct Entry {
    std::string path;    // the file changed (a symlink's target), or the directory
    std::string backup;  // its old content, "" when there was no file
    bool keep = true;
    Kind kind = Kind::File;
    FileOwner owner{};  // a removed directory's owner and mode
  };
  Transaction(std::string stateDir, Fd lock)
      : stateDir_(std::move(stateDir)), lock_(std::move(lock)) {}
  static Result<Fd> lock(const std::string& stateDir, const BeginOptions& options);
  void release();
  std::string journalPath() const { return stateDir_ + "/node.journal"; }
  Result<void> writeJournal(bool committed = false);
  Result<std::string> prepare(const std::string& path, bool keep);
  static Result<void> putBack(const std::vector<Entry>& entries, std::vector<std::string>* lines);
  static Result<void> removeBackups(const std::vector<Entry>& entries, bool all);

  std::string stateDir_;
  Fd lock_;
  std::vector<Entry> entries_;
  std::map<std::string, FileStamp> seen_;  // by target path
  bool done_ = false;
  bool committed_ = false;
  bool journal_ = false;  // this run wrote the journal
};

// What a put-back's lines (rollback's) say it left as it was not, each
// after "; ": "" when it left nothing. For the message of a failed run.
std::string leftBehind(const std::vector<std::string>& lines);

}  // namespace mervane::node
