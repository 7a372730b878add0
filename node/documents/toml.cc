// toml++ is used header-only, in this one translation unit, and without
// exceptions: a parse failure comes back as a value.
#define TOML_EXCEPTIONS 0
// Set before the include, since toml++ reads these macros as its header is compiled; the
// formatters are needed by writeToml.
#define TOML_HEADER_ONLY 1
#define TOML_ENABLE_FORMATTERS 1
#if __has_include(<toml++/toml.hpp>)
#include <toml++/toml.hpp>
#else
#include <toml++/toml.h>
#endif

#include <sstream>

#include "node/documents/document.h"
#include "node/documents/formats.h"

namespace mervane::node {

namespace json = boost::json;

namespace {

// Declared first because it and tableToJson call each other. key is one path shared by the whole
// descent, and it serves only to name the spot in an error.
Result<json::value> toJson(const toml::node& node, Key& key, std::string_view name);

Result<json::object> tableToJson(const toml::table& table, Key& key, std::string_view name) {
  json::object out;
  for (const auto& [k, v] : table) {
    key.emplace_back(k.str());
    auto value = toJson(v, key, name);
    // Popped before the result is tested, so key is back to the caller's path on the error return
    // too.
    key.pop_back();
    if (!value) return value.error();
    out[k.str()] = std::move(*value);
  }
  return out;
}

Result<json::value> toJson(const toml::node& node, Key& key, std::string_view name) {
  switch (node.type()) {
    case toml::node_type::table: {
      auto t = tableToJson(*node.as_table(), key, name);
      if (!t) return t.error();
      return json::value(std::move(*t));
    }
    case toml::node_type::array: {
      json::array out;
      for (const auto& element : *node.as_array()) {
        // Elements add nothing to key, so a date inside an array is reported under the array's own
        // key.
        auto v = toJson(element, key, name);
        if (!v) return v.error();
        out.push_back(std::move(*v));
      }
      return json::value(std::move(out));
    }
    case toml::node_type::string:
      return json::value(node.as_string()->get());
    case toml::node_type::integer:
      return json::value(node.as_integer()->get());
    case toml::node_type::floating_point:
      return json::value(node.as_floating_point()->get());
    case toml::node_type::boolean:
      return json::value(node.as_boolean()->get());
    default:
      // One such value fails the conversion of the whole document; JSON has no date type to carry
      // it.
      return Error(std::string(name) + ": " + keyText(key) +
                   ": a date or time, which mervane-node does not edit");
  }
}

void fromJson(const json::value& v, toml::array& into);

// Members are added to into, and nested tables are built complete before they are moved in. The
// array overload below does the same for elements, and the two call each other through nesting.
void fromJson(const json::object& o, toml::table& into) {
  for (const auto& member : o) {
    std::string k(member.key());
    const json::value& v = member.value();
    switch (v.kind()) {
      case json::kind::object: {
        toml::table t;
        fromJson(v.as_object(), t);
        into.insert_or_assign(k, std::move(t));
        break;
      }
      case json::kind::array: {
        toml::array a;
        for (const auto& e : v.as_array()) fromJson(e, a);
        into.insert_or_assign(k, std::move(a));
        break;
      }
      case json::kind::string:
        into.insert_or_assign(k, std::string(v.as_string()));
        break;
      case json::kind::int64:
        into.insert_or_assign(k, v.as_int64());
        break;
      case json::kind::uint64:
        into.insert_or_assign(k, static_cast<int64_t>(v.as_uint64()));
        break;
      case json::kind::double_:
        into.insert_or_assign(k, v.as_double());
        break;
      case json::kind::bool_:
        into.insert_or_assign(k, v.as_bool());
        break;
      case json::kind::null:
        break;  // TOML has no null: the key is left out, as JSON's reader of it would
    }
  }
}

void fromJson(const json::value& v, toml::array& into) {
  switch (v.kind()) {
    case json::kind::object: {
      toml::table t;
      fromJson(v.as_object(), t);
      into.push_back(std::move(t));
      break;
    }
    case json::kind::array: {
      toml::array a;
      for (const auto& e : v.as_array()) fromJson(e, a);
      into.push_back(std::move(a));
      break;
    }
    case json::kind::string:
      into.push_back(std::string(v.as_string()));
      break;
    case json::kind::int64:
      into.push_back(v.as_int64());
      break;
    case json::kind::uint64:
      into.push_back(static_cast<int64_t>(v.as_uint64()));
      break;
    case json::kind::double_:
      into.push_back(v.as_double());
      break;
    case json::kind::bool_:
      into.push_back(v.as_bool());
      break;
    case json::kind::null:
      // Skipped as well, so later elements move up: [1, null, 2] is written as [1, 2].
      break;
  }
}

}  // namespace

Result<json::object> parseToml(std::string_view text, std::string_view name) {
  // With exceptions off, a failed parse is a parse_result that tests false, so it must be checked
  // before table() is used.
  toml::parse_result parsed = toml::parse(text, name);
  if (!parsed) {
    const auto& e = parsed.error();
    std::string description(e.description());
    size_t line = e.source().begin.line;
    // Matched by message text, so another wording from toml++ merely leaves its own description in
    // place. The walk below needs a line of at least 1.
    if (description.find("cannot redefine existing table") != std::string::npos && line > 0) {
      // toml++ spells the table's key wrongly here (part of a quoted name
      // twice): the header is taken from the line itself.
      size_t at = 0;
      for (size_t n = 1; n < line && at != std::string_view::npos; ++n) {
        at = text.find('\n', at);
        if (at != std::string_view::npos) ++at;
      }
      if (at != std::string_view::npos) {
        std::string_view rest = text.substr(at);
        std::string_view header = rest.substr(0, rest.find('\n'));
        // From the first [ to the last ], so [a."b.c"] is quoted whole with its inner quotes, and
        // a [[...]] header keeps both pairs.
        size_t open = header.find('['), close = header.rfind(']');
        if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
          description = "the table " + std::string(header.substr(open, close - open + 1)) +
                        " is defined a second time (merge the two tables into one)";
        }
      }
    }
    return Error(std::string(name) + ": line " + std::to_string(line) + ", column " +
                 std::to_string(e.source().begin.column) + ": " + description);
  }
  // Starts empty at the root; each level of tables adds and removes its own part.
  Key key;
  return tableToJson(parsed.table(), key, name);
}

std::string writeToml(const json::object& doc) {
  // The text is made from the tree alone, so comments and layout of an earlier file are not in it,
  // and keys come out in the sorted order toml++ keeps its tables in.
  toml::table table;
  fromJson(doc, table);
  std::ostringstream out;
  // No literal ('...') strings and no indentation: the form containerd's own
  // files have.
  constexpr auto flags = toml::format_flags::allow_multi_line_strings |
                         toml::format_flags::allow_unicode_strings |
                         toml::format_flags::allow_real_tabs_in_strings;
  out << toml::toml_formatter(table, flags) << '\n';
  return out.str();
}

}  // namespace mervane::node
