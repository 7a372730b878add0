#include "bundle/resolve.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <forward_list>
#include <optional>
#include <utility>
#include <vector>

#include "base/quote.h"
#include "base/sys.h"

namespace mervane {
namespace {

// Puts the components of text on the work stack so that its first component
// is on top. Empty components (repeated "/") drop. A trailing "/" after a
// component becomes a "." entry: it walks nowhere, but it is something still
// to walk, so the non-directory before it fails as "not a directory".
void pushComponents(std::vector<std::string_view>& work, std::string_view text) {
  size_t i = text.size();
  if (i > 0 && text[i - 1] == '/' && text.find_first_not_of('/') != std::string_view::npos) {
    work.push_back(".");
  }
  while (i > 0) {
    while (i > 0 && text[i - 1] == '/') --i;
    size_t j = i;
    while (j > 0 && text[j - 1] != '/') --j;
    if (j < i) work.push_back(text.substr(j, i - j));
    i = j;
  }
}

// Drops the last component of an absolute, clean path; "/" stays "/".
void toParent(std::string& dest) {
  size_t r = dest.rfind('/');
  dest.resize(r == 0 ? 1 : r);
}

// How the walk examines the first component of its input.
enum class FirstComponent { AsAnyOther, ByLstat };

// The walk itself: resolves `rest` from the resolved, clean prefix `dest`,
// with `links` links already followed to reach dest.
Result<ResolvedPath> walk(std::string dest, std::string_view rest, int links,
                          FirstComponent first = FirstComponent::AsAnyOther);

Error notAbsolute(std::string_view path) {
  return Error(std::string(kResolveSymlinksOp) + ": not an absolute path: " + quote(path), EINVAL);
}

}  // namespace

Result<std::string> resolveSymlinks(std::string_view path) {
  auto resolved = resolveSymlinksCounted(path);
  if (!resolved) return std::move(resolved.error());
  return std::move(resolved->path);
}

Result<ResolvedPath> resolveSymlinksCounted(std::string_view path) {
  if (path.empty() || path.front() != '/') return notAbsolute(path);
  return walk("/", path, 0);
}

Result<std::string> resolveSymlinksIn(const ResolvedPath& dir, std::string_view rel) {
  if (dir.path.empty() || dir.path.front() != '/') return notAbsolute(dir.path);
  // The prefix copied into room for the whole name at once: one allocation.
  std::string dest;
  dest.reserve(dir.path.size() + rel.size() + 1);
  dest = dir.path;
  auto resolved = walk(std::move(dest), rel, dir.links, FirstComponent::ByLstat);
  if (!resolved) return std::move(resolved.error());
  return std::move(resolved->path);
}

namespace {

// Examines the component at path: its link text when it is a link; nullopt
// when it is not, and the walk may go on (last: nothing is left to walk
// after it; byLstat: examined by lstat even when last).
Result<std::optional<std::string>> examine(const std::string& path, bool last, bool byLstat) {
  if (last && !byLstat) {
    // The last component's type matters only when it is a link, so one
    // readlink both examines it and reads the link: EINVAL means it is no
    // link, and any other failure is what lstat would have met.
    auto text = sys::readlinkIfLink(path);
    if (text) return std::move(*text);
    if (text.error().errnum() == EINVAL) return std::nullopt;
    return Error::path("lstat", path, text.error().errnum());
  }
  auto st = sys::lstat(path);
  if (!st) return st.error();
  if (!S_ISLNK(st->st_mode)) {
    if (!last && !S_ISDIR(st->st_mode)) return Error::sys(ENOTDIR);
    return std::nullopt;
  }
  auto text = sys::readlink(path);
  if (!text) return text.error();
  return std::optional(std::move(*text));
}

Result<ResolvedPath> walk(std::string dest, std::string_view rest, int links,
                          FirstComponent first) {
  // The walk keeps the resolved prefix as one string that only grows or
  // shrinks at its end, and what is left to walk as a stack of views into
  // the input and the link texts met so far: every component is handled
  // once, and a link costs the length of its text, never a re-split of the
  // rest. The list keeps each link text in place while views point into it,
  // and allocates nothing for a walk that meets no link.
  std::forward_list<std::string> linkTexts;
  std::vector<std::string_view> work;
  work.reserve(8);  // one allocation for the usual depth of a walk
  pushComponents(work, rest);
  dest.reserve(dest.size() + rest.size() + 1);
  bool byLstat = first == FirstComponent::ByLstat;

  while (!work.empty()) {
    std::string_view comp = work.back();
    work.pop_back();
    if (comp == ".") continue;
    if (comp == "..") {
      toParent(dest);
      continue;
    }
    const size_t parentLen = dest.size();
    if (parentLen > 1) dest.push_back('/');
    dest.append(comp);

    auto examined = examine(dest, work.empty(), std::exchange(byLstat, false));
    if (!examined) return std::move(examined.error());
    if (!*examined) continue;  // no link
    std::string& text = **examined;
    if (++links > kMaxSymlinks) {
      return Error(std::string(kResolveSymlinksOp) + ": too many links", ELOOP);
    }
    // The link's text replaces the link: from the root when absolute, else
    // from the directory that holds the link.
    if (!text.empty() && text.front() == '/') {
      dest.resize(1);
    } else {
      dest.resize(parentLen);
    }
    linkTexts.push_front(std::move(text));
    pushComponents(work, linkTexts.front());
  }
  // Clean by construction: only real names were appended, with one "/"
  // between them, and ".." removed one each.
  return ResolvedPath{std::move(dest), links};
}

}  // namespace
}  // namespace mervane
