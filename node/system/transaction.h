// One run of `mervane-node enable` or `disable` as a transaction over the
// files it changes.
//
// The run holds an exclusive lock (flock on <state>/node.lock) from its first
// read to its last write, so concurrent runs wait their turn. Before a file
// changes for the first time in the run, its old content is saved under
// <state>/backups/ (the file's own path below it, with the time appended:
// never beside the configuration, where an import pattern could read it) and
// the intent, the file and its backup, is added to <state>/node.journal. A
// run that fails puts every file back from the journal; a run that was
// killed leaves the journal, and the next run puts the files back before it
// starts. commit() ends the run by removing the journal.
//
// A path that is a symlink is followed: the file it leads to is read,
// backed up and replaced, and the link stays. A file is replaced only if it
// is still the one that was read (its identity, size and time).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "node/system/files.h"

namespace mervane::node {

class Transaction {
 public:
  // Takes the lock under stateDir (made when missing), waiting for another
  // run to end, then puts back what a run killed before it left; lines
  // gets a line for each file so put back. Errors: "lock <path>: ...", those
  // of the put-back.
  static Result<Transaction> begin(const std::string& stateDir, std::vector<std::string>* lines);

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
  Result<std::string> write(const std::string& path, const std::string& content, mode_t mode,
                            bool keep = true);
  // Removes path, with the same backup and journal entry.
  Result<std::string> remove(const std::string& path);

  // Ends the run: the journal goes, the backups of files not kept with it.
  Result<void> commit();
  // Puts every file this run changed back; lines gets what was done.
  Result<void> rollback(std::vector<std::string>* lines = nullptr);

  // The file a path leads to (symlinks followed, the last component too);
  // the path itself when it does not exist. Errors: "resolve <path>: ...".
  static Result<std::string> target(const std::string& path);

  // Where the backups of this state directory go.
  static std::string backupDir(const std::string& stateDir) { return stateDir + "/backups"; }

 private:
  struct Entry {
    std::string path;    // the file changed (a symlink's target)
    std::string backup;  // its old content, "" when there was no file
    bool keep = true;
  };
  Transaction(std::string stateDir, Fd lock)
      : stateDir_(std::move(stateDir)), lock_(std::move(lock)) {}
  std::string journalPath() const { return stateDir_ + "/node.journal"; }
  Result<void> writeJournal() const;
  Result<std::string> prepare(const std::string& path, bool keep);
  static Result<void> putBack(const std::vector<Entry>& entries, std::vector<std::string>* lines);

  std::string stateDir_;
  Fd lock_;
  std::vector<Entry> entries_;
  std::map<std::string, FileStamp> seen_;  // by target path
  bool done_ = false;
};

}  // namespace mervane::node
