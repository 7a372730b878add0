// Edits of a configuration file's text that change only the lines a route
// needs: comments, key order, indentation and layout elsewhere stay as the
// operator wrote them.
//
// Each edit is proven: the edited text is parsed (toml++ for TOML, Boost.JSON
// for JSON) and must give exactly the intended tree. Where the file's shape
// rules a line edit out (a table written inline or by dotted keys, a value
// over several lines the scanner does not follow), the result is nothing,
// and the caller writes the whole document from its tree instead.
#pragma once

#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <vector>

#include "node/documents/document.h"

namespace mervane::node {

// TOML: the text with each change made (a key set or replaced in its
// table's section, a new table appended as sections at the end), or
// nothing when the result would not parse to intended.
std::optional<std::string> editTomlText(const std::string& text, const std::vector<Change>& changes,
                                        const boost::json::object& intended);

// TOML: the text with each change undone (a value put back, a key's line or
// a table's sections removed), or nothing when the result would not parse
// to intended.
std::optional<std::string> undoTomlText(const std::string& text, const std::vector<Change>& undone,
                                        const boost::json::object& intended);

// JSON: the same for a document whose top is an object (Docker's
// daemon.json): members added, replaced or removed in place, a new member
// indented as its siblings are.
std::optional<std::string> editJsonText(const std::string& text, const std::vector<Change>& changes,
                                        const boost::json::object& intended);
std::optional<std::string> undoJsonText(const std::string& text, const std::vector<Change>& undone,
                                        const boost::json::object& intended);

}  // namespace mervane::node
