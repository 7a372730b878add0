// resolveSymlinks: an absolute path with every symbolic link resolved.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace mervane {

// The name that prefixes this operation's own errors.
inline constexpr std::string_view kResolveSymlinksOp = "resolveSymlinks";

// At most this many links are followed in one resolution.
inline constexpr int kMaxSymlinks = 255;

// Resolves every symbolic link in every component of the absolute path,
// walking from the root outward and examining each component without
// following it (lstat; for the last component a readlink, which tells a link
// from anything else in one call). A link whose text begins with "/" restarts the walk
// at the root; any other text continues from the directory that holds the
// link. ".." steps back in the path resolved so far (so it applies to where a
// link led, not to the link's name) and stays put at the root. The result is
// absolute and lexically clean: no ".", "..", repeated or trailing "/". The
// type of the final object is not tested. Paths are byte strings; no
// encoding is assumed.
//
// Errors:
//  - "lstat <prefix>: <text>": the first component that can't be examined;
//    <prefix> is the resolved path up to and including it, so a dangling
//    link fails at the first missing component of its target;
//  - "not a directory" (bare, ENOTDIR): a component that is neither a link
//    nor a directory has anything left after it, be it only a trailing "/";
//  - "readlink <path>: <text>": a link's text can't be read;
//  - "resolveSymlinks: too many links" (ELOOP): a 256th link was met, which
//    is how every loop of links ends;
//  - "resolveSymlinks: not an absolute path: <quoted path>" (EINVAL).
Result<std::string> resolveSymlinks(std::string_view path);

// A path resolved by resolveSymlinksCounted, and the number of links
// followed to reach it.
struct ResolvedPath {
  std::string path;
  int links = 0;
};

// resolveSymlinks, also counting the links it follows.
Result<ResolvedPath> resolveSymlinksCounted(std::string_view path);

// resolveSymlinks of dir.path + "/" + rel, where dir is a directory resolved
// by resolveSymlinksCounted: its components are taken as already examined and
// not looked at again, so resolving many names in one directory costs one
// lstat per name, not one per component of the whole path. The links followed
// to reach dir count against the limit of this resolution, as they do in the
// full one.
//
// The first component of rel, a name in dir, is always examined by lstat
// (never by a readlink that doubles as one), so a name that is gone fails
// here, with lstat's message.
//
// Same results and errors as the full resolution while dir stays as it was.
Result<std::string> resolveSymlinksIn(const ResolvedPath& dir, std::string_view rel);

}  // namespace mervane
