// resolveSymlinks: an absolute path with every symbolic link resolved.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "bundle/listdir.h"

namespace mervane {

// The name that prefixes this operation's own errors.
inline constexpr std::string_view resolveSymlinksOp = "resolveSymlinks";

// At most this many links are followed in one resolution.
inline constexpr int maxSymlinks = 255;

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

// resolveSymlinks of resolvedDir + "/" + rel, where resolvedDir is a result
// of resolveSymlinks (absolute, clean, free of links): its components are
// taken as already examined and not looked at again, so resolving many names
// in one directory costs one lstat per name, not one per component of the
// whole path.
//
// listing, when given, is listDir of resolvedDir: a name met directly in
// resolvedDir (rel's first component, or a link's target beside it) that the
// listing records with a type is examined by that record instead of a call,
// so a plain entry costs nothing and a link one readlink. An entry without a
// recorded type, and a listed link that is no link any more, is examined as
// usual.
//
// Same results and errors as the full resolution while resolvedDir and its
// listed entries stay as they were.
Result<std::string> resolveSymlinksIn(std::string_view resolvedDir, std::string_view rel,
                                      std::span<const dirEntry> listing = {});

}  // namespace mervane
