/*
 * Turns JSON text into an object tree and a tree back into indented text. parseJsonObject reports
 * a syntax error by name and line and refuses a top value that is not an object; writeJson hands
 * an empty string to the recursive write, which appends to it, and then ends the text with one
 * newline.
 */
#include <boost/json/serialize.hpp>
#include <boost/json/stream_parser.hpp>

#include "node/documents/formats.h"

namespace mervane::node {

namespace json = boost::json;

namespace {

void write(const json::value& v, int depth, std::string& out) {
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  // Empty objects and arrays fail both tests and reach serialize below, so they print as {} or []
  // on one line.
  if (v.is_object() && !v.as_object().empty()) {
    out += '{';
    bool first = true;
    for (const auto& m : v.as_object()) {
      if (!first) out += ',';
      first = false;
      newline(depth + 1);
      out += json::serialize(json::value(m.key()));
      out += ": ";
      write(m.value(), depth + 1, out);
    }
    newline(depth);
    out += '}';
  } else if (v.is_array() && !v.as_array().empty()) {
    out += '[';
    bool first = true;
    for (const auto& e : v.as_array()) {
      if (!first) out += ',';
      first = false;
      newline(depth + 1);
      write(e, depth + 1, out);
    }
    newline(depth);
    out += ']';
  } else {
    out += json::serialize(v);
  }
}

}  // namespace

Result<json::object> parseJsonObject(std::string_view text, std::string_view name) {
  boost::system::error_code ec;
  json::stream_parser parser;
  size_t used = parser.write(text.data(), text.size(), ec);
  // Text that stops early, such as {"a": 1 without its brace, is an error only once finish is
  // called.
  if (!ec) parser.finish(ec);
  if (ec) {
    // The line of the first byte the parser did not take.
    size_t line = 1;
    for (size_t i = 0; i < used && i < text.size(); ++i) line += text[i] == '\n';
    return Error(std::string(name) + ": line " + std::to_string(line) + ": " + ec.message());
  }
  json::value v = parser.release();
  if (!v.is_object()) return Error(std::string(name) + ": not a JSON object");
  return std::move(v.as_object());
}

std::string writeJson(const json::value& v) {
  std::string out;
  write(v, 0, out);
  out += '\n';
  return out;
}

}  // namespace mervane::node
