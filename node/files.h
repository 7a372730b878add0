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

// Where replaceFile kept the file it replaced ("" when there was none).
struct Replaced {
  std::string backup;
};

enum class Backup { Keep, None };

// Puts content at path atomically: written to a new file in the same
// directory, given the old file's owner and mode (a new file: mode, and
// the caller as its owner), synced, then renamed over path. With Backup::Keep the old file
// stays as "<path>.mervane-node-<UTC time>" (a second link to it, made before
// the rename). Errors: "write <path>: <text>", "back up <path>: <text>"; on
// any error path is as it was.
Result<Replaced> replaceFile(const std::string& path, const std::string& content, mode_t mode,
                             Backup backup = Backup::Keep);

// Writes content to a new file beside path, for a daemon's reader to try
// before path is replaced; the file is removed when the returned object
// goes. Errors: "write <dir>: <text>".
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

// The paths of the files named *.json in dir, sorted; none when dir cannot
// be read.
std::vector<std::string> listJsonFiles(const std::string& dir);

// The directory part of path ("." when it has none).
std::string dirName(const std::string& path);

}  // namespace mervane::node
