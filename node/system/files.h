// The files mervane-node reads and replaces.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace mervane::node {

// The whole file, or nothing when it does not exist. Errors: "open <path>:
// <text>", "read <path>: <text>".
Result<std::optional<std::string>> readFileIfExists(const std::string& path);

// What a file was when it was read: enough to tell that another program
// replaced or rewrote it since.
struct FileStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long mtimeSec = 0;
  long mtimeNsec = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of path as it is now (not following a final symlink's target:
// path is expected to be the file itself). Errors: "stat <path>: <text>".
Result<FileStamp> stampOf(const std::string& path);

// The whole file with its stamp taken from the descriptor it was read
// through; content is empty and stamp.exists false when there is no file.
struct FileText {
  std::optional<std::string> content;
  FileStamp stamp;
};
Result<FileText> readFileStamped(const std::string& path);

// The owner and mode a new file is given.
struct FileOwner {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0600;
};

// Puts content at path atomically: written to a new file in the same
// directory, given the old file's owner and mode (a new file: mode, and
// the caller as its owner; with like: like's owner and mode, whatever was
// there), synced, then renamed over path, and the directory synced. With
// expect, the file must still have that stamp just before the rename.
//
// The new file has no name while it is written (O_TMPFILE where the file
// system has it): a killed run leaves nothing. It is linked under a
// staging name (isStagingName) only for the rename that follows, complete
// and synced by then; the name ends in none of the suffixes a daemon's
// import pattern asks for (.toml, .json, .yaml, .conf), and it starts with
// a dot. Errors: "write <path>: <text>", "<path> changed since it was read
// ..."; on any error path is as it was. An error of the final fsync of the
// directory comes after the rename: then path has the new content, which
// the message says ("... the new content is in place ...").
Result<void> replaceFile(const std::string& path, const std::string& content, mode_t mode,
                         const FileStamp* expect = nullptr, const FileOwner* like = nullptr);

// Whether a file name is one of mervane-node's staging names
// (".mervane-node.<pid>.<n>.tmp", or ".mervane-node.<pid>.<n>" of earlier
// versions), and the pid it names.
bool isStagingName(const std::string& name, pid_t* pid = nullptr);

// Removes the staging files in dir that a run no longer running left: a
// regular file with a staging name whose pid is no running process. Only
// the caller that holds the node's lock may call it (no other run writes
// then). lines gets a line per file removed. Errors: "remove <path>: ...";
// a directory that is not there has none.
Result<void> removeStaleStaging(const std::string& dir, std::vector<std::string>* lines);

// Makes the directory's entries lasting (fsync). Errors: "open <dir>: ...",
// "fsync <dir>: ...".
Result<void> syncDir(const std::string& dir);

// Writes content to a new file beside path, for a daemon's reader to try
// before path is replaced; the file is removed when the returned object
// goes. It has a staging name (see replaceFile), mode 0600. Errors: "write
// <dir>: <text>".
class TempFile {
 public:
  static Result<TempFile> beside(const std::string& path, const std::string& content);
  TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  ~TempFile();
  const std::string& path() const { return path_; }

 private:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Removes path; a path that is not there is no error. Errors: "remove
// <path>: <text>".
Result<void> removeFile(const std::string& path);

// The paths of the files named *.json in dir, sorted; none when dir is not
// there. Errors: "open <dir>: <text>".
Result<std::vector<std::string>> listJsonFiles(const std::string& dir);

// The directory part of path ("." when it has none).
std::string dirName(const std::string& path);

}  // namespace mervane::node
