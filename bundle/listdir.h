// listDir: the entries of one directory, read whole and sorted by name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace mervane {

// Opens dir as a directory (O_RDONLY|O_DIRECTORY, symbolic links in the path
// followed) and reads every entry with getdents64 before returning. "." and
// ".." are left out; every other name is kept whatever its type, hidden names
// included. Nothing is followed, opened or examined per entry. The names
// come back in ascending unsigned byte order (a prefix sorts before its
// extensions).
//
// Errors: "open <dir>: <text>" when the directory can't be opened (missing,
// not a directory, no permission); "readdirent <dir>: <text>" when reading
// its entries fails. Names read before a failure are discarded.
Result<std::vector<std::string>> listDir(std::string_view dir);

// The reading half of listDir, over a directory already open as fd; dir
// names it in the error. Sorted like listDir.
Result<std::vector<std::string>> readDirEntries(const Fd& fd, std::string_view dir);

}  // namespace mervane
