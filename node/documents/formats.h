// The text of configuration documents: TOML (containerd) and JSON (Docker,
// base runtime specs, the record), read into and written from the tree of
// node/documents/document.h.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace mervane::node {

// Reads a TOML document. Errors: "<name>: line <l>, column <c>: <parser's
// reason>" for text that is not TOML; "<name>: <key>: a date or time, which
// mervane-node does not edit" for date and time values (no configuration it
// edits has them, and JSON has no such type).
Result<boost::json::object> parseToml(std::string_view text, std::string_view name);

// The document as TOML: every table that holds other tables as a [section],
// strings in double quotes.
std::string writeToml(const boost::json::object& doc);

// Reads a JSON document whose top is an object. Errors: "<name>: line <l>:
// <parser's reason>", "<name>: not a JSON object".
Result<boost::json::object> parseJsonObject(std::string_view text, std::string_view name);

// The value as JSON, indented by two spaces, members in their order, with a
// final newline.
std::string writeJson(const boost::json::value& v);

}  // namespace mervane::node
