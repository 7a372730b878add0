// Text helpers for expectations: placeholders in table rows, the quoting
// oracle, JSON strings, comparable listings.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mervane::testsupport {

// Values for the placeholders of expand: {"T", "/tmp/x"} replaces "{T}".
using Placeholders = std::vector<std::pair<std::string, std::string>>;

// text with every "{name}" of a placeholder replaced by its value. Rows of
// test tables name paths that exist only at run time this way; by custom
// {T} is the test's temporary directory, {R} the root filesystem and {H}
// the host side of a bind. A value is not searched again, and braces that
// open no placeholder (JSON text) stay as they are.
std::string expand(std::string_view text, const Placeholders& values);

// The hook's "%q" of a text that holds no valid multi-byte UTF-8 sequence,
// written apart from the hook's own quoting for the expectations of tests:
// printable ASCII stays, the usual escapes, every other byte as \xNN. Text
// with a valid multi-byte sequence is refused (std::invalid_argument).
std::string quoteBytes(const std::string& text);

// text as a JSON string: quotes, backslashes and control characters escaped.
std::string jsonString(const std::string& text);

// The lines sorted, each ended by a newline: a comparable, readable form.
std::string sortedLines(std::vector<std::string> lines);

}  // namespace mervane::testsupport
