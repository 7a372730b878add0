// Fixture trees described as data, hostile on purpose where a test needs it.
//
//   buildTree(root, {{"usr", Dir}, {"usr/lib", Link, "/usr/lib64"},
//                    {"etc/passwd", File, "root:x:0:0"}, {"p", Fifo}});
//
// Parents of every entry are created as directories when missing. Paths are
// byte strings relative to root.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace mervane::testsupport {

enum class Kind { Dir, File, Link, Fifo, Socket, CharDev };

struct Entry {
  std::string path;
  Kind kind;
  std::string data = {};  // File: content; Link: link text; CharDev: "major:minor"
  mode_t mode = 0;        // 0 = default (0755 dirs, 0644 files)
};

// Creates the entries beneath root (which is created too). Throws
// std::runtime_error naming the entry on failure.
void buildTree(const std::string& root, const std::vector<Entry>& entries);

// A fresh directory under /tmp (or $TMPDIR), removed by ~TempDir.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Fixture entries in short.
Entry dir(std::string path);
Entry file(std::string path, std::string data = "", mode_t mode = 0);
Entry link(std::string path, std::string target);
Entry special(std::string path, Kind kind);  // a character device is 1:3

// Every path beneath dir, one line each, sorted: "d 0755 usr",
// "f 0644 usr/x \"content\"", "l usr/lib -> /usr/lib64", "p 0644 fifo" (s socket,
// c character device). The subtree at skip (relative to dir) is left out.
std::vector<std::string> listTree(const std::string& dir, const std::string& skip = "");

// The directory's path with any link in it resolved, so that expected
// results can be written against it.
std::string realRoot(const TempDir& dir);

// Reads a whole file; throws when it cannot.
std::string readFile(const std::string& path);
// Writes a whole file (created 0644 or truncated); throws when it cannot.
void writeFile(const std::string& path, const std::string& data);

// The whole file; "" when it cannot be read (the test then compares that
// with what it expects).
std::string slurp(const std::string& path);
// Writes a whole file (created 0644 or truncated), its missing parent
// directories made first.
void put(const std::string& path, const std::string& text);

// The whole file, or "error: <what readFile threw>" when it cannot be read.
std::string readOrError(const std::string& path);
// Opens path for writing and closes it again: "ok", or the error text
// (errnoText) of the open. With create the open makes a new file exclusively
// (mode 0644), removed again on success.
std::string tryWrite(const std::string& path, bool create = false);

}  // namespace mervane::testsupport
