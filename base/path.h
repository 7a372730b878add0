// Lexical path joining and cleaning.
//
// These work on text only and never look at the file system; a cleaned path
// is for messages and for forming names, never a substitute for resolving
// links (which only the kernel can do safely).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace mervane {

// Cleans a path lexically: repeated separators become one, "." elements drop,
// ".." removes the element before it, ".." right after the root is dropped,
// ".." at the start of a relative path stays, no trailing separator remains
// except in "/" itself. A path that cleans to nothing gives ".".
std::string cleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result. If every
// element is empty the result is empty.
std::string joinPath(std::initializer_list<std::string_view> elems);

inline std::string joinPath(std::string_view a, std::string_view b) { return joinPath({a, b}); }

}  // namespace mervane
