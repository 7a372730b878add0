// listDir: the entries of one directory, read whole and sorted by name.
#pragma once

#include <dirent.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace mervane {

// One entry as the directory records it.
struct dirEntry {
  std::string name;
  // The entry's type from its directory record (a DT_* value): what lstat
  // would have reported of it at the time of the listing, or DT_UNKNOWN where
  // the filesystem keeps no types in its directories.
  unsigned char type = DT_UNKNOWN;

  bool operator==(const dirEntry&) const = default;
};

// Opens dir as a directory (O_RDONLY|O_DIRECTORY, symbolic links in the path
// followed) and reads every entry with getdents64 before returning. "." and
// ".." are left out; every other name is kept whatever its type, hidden names
// included. Nothing is followed, opened or examined per entry: each type is
// the one the directory records. The entries come back in ascending unsigned
// byte order of their names (a prefix sorts before its extensions).
//
// Errors: "open <dir>: <text>" when the directory can't be opened (missing,
// not a directory, no permission); "readdirent <dir>: <text>" when reading
// its entries fails. Names read before a failure are discarded.
Result<std::vector<dirEntry>> listDir(std::string_view dir);

// The reading half of listDir, over a directory already open as fd; dir
// names it in the error. Sorted like listDir.
Result<std::vector<dirEntry>> readDirEntries(const Fd& fd, std::string_view dir);

// The entry called name in a listing sorted as listDir sorts it, or nullptr.
const dirEntry* findEntry(std::span<const dirEntry> listing, std::string_view name);

}  // namespace mervane
