// Fuzz target: the config.json parser with its type test (parseConfig).
//
// Properties, beyond "no crash, no sanitizer report":
//  - a fault is one line of printable text;
//  - text that Boost.JSON's own parser rejects as JSON (with the same
//    limits: invalid UTF-8 allowed, 10000 levels) is never accepted;
//  - an accepted configuration is an object or null;
//  - when the document names root.path in the plain way (one "root" object
//    holding one "path" string, no other spelling of either key), that
//    string is the root path.
#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/config.h"
#include "fuzz/check.h"

namespace {

// Keys that could select `key` under any folding: same length in ASCII
// letters, or anything holding a non-ASCII byte (KELVIN SIGN and LONG S fold
// to k and s).
bool mayFoldTo(std::string_view name, std::string_view key) {
  for (unsigned char c : name) {
    if (c >= 0x80) return true;
  }
  if (name.size() != key.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if ((name[i] | 0x20) != key[i]) return false;
  }
  return true;
}

// The one member of o that may mean key, when it is spelled exactly so.
const boost::json::value* plainMember(const boost::json::object& o, std::string_view key) {
  const boost::json::value* found = nullptr;
  for (const auto& m : o) {
    if (!mayFoldTo(m.key(), key)) continue;
    if (m.key() != key || found != nullptr) return nullptr;
    found = &m.value();
  }
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = mervane::parseConfig(text);

  boost::json::parse_options opts;
  opts.allow_invalid_utf8 = true;
  opts.max_depth = 10000;
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(text, ec, {}, opts);

  if (!cfg) {
    FUZZ_CHECK_MSG(fuzzcheck::isOneLine(cfg.error().message()), cfg.error().message());
    return 0;
  }
  FUZZ_CHECK_MSG(!ec, text);
  FUZZ_CHECK_MSG(doc.is_object() || doc.is_null(), text);
  if (!doc.is_object()) {
    FUZZ_CHECK(cfg->rootPath.empty());
    return 0;
  }
  // Boost keeps one member per repeated key, so only a document without
  // repetition can be compared: the object sizes tell.
  const boost::json::value* root = plainMember(doc.get_object(), "root");
  if (root == nullptr || !root->is_object()) return 0;
  const boost::json::value* path = plainMember(root->get_object(), "path");
  if (path == nullptr || !path->is_string()) return 0;
  std::string_view want(path->get_string());
  if (!fuzzcheck::validUtf8(want)) return 0;  // the parser turns bad bytes into U+FFFD
  if (text.find("\\u") != std::string_view::npos) return 0;  // a key may be spelled in escapes
  if (text.find("\"root\"") != text.rfind("\"root\"") ||
      text.find("\"path\"") != text.rfind("\"path\"")) {
    return 0;  // possibly repeated: merged by the parser, collapsed by Boost
  }
  FUZZ_CHECK_MSG(cfg->rootPath == want, text);
  return 0;
}
