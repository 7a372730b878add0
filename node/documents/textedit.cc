/*
 * Edits TOML and JSON configuration text in place by finding the byte offsets of keys, values and
 * sections and replacing, inserting or erasing only those bytes. The four public functions copy
 * the text, apply the changes one after another, and return the copy only if a real parser reads
 * it as the intended tree. That last check lets the scanners stay simple: a layout they misread
 * costs a refused edit, not a wrong tree. Offsets hold for one state of the text, so each edit
 * step scans it afresh.
 */
#include "node/documents/textedit.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string_view>

#include "node/documents/formats.h"

namespace mervane::node {

namespace json = boost::json;

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t'; }
bool isBare(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// ---- TOML ----

// A dotted key at text[p...] (bare, "basic" or 'literal' parts), up to the
// first character that is not part of it; p is left there. Nothing for a
// key the scanner does not read (escapes other than the common ones).
std::optional<Key> scanKey(std::string_view s, size_t& p) {
  // Spaces around the dots are skipped and quotes are dropped: a . "b.c" = 1 gives the parts a and
  // b.c, with p left on the equals sign.
  Key key;
  for (;;) {
    while (p < s.size() && isSpace(s[p])) ++p;
    if (p >= s.size()) return std::nullopt;
    std::string part;
    if (s[p] == '"') {
      size_t q = p + 1;
      while (q < s.size() && s[q] != '"') {
        if (s[q] == '\\') return std::nullopt;
        part += s[q++];
      }
      if (q >= s.size()) return std::nullopt;
      p = q + 1;
    } else if (s[p] == '\'') {
      size_t q = s.find('\'', p + 1);
      if (q == std::string_view::npos) return std::nullopt;
      part = std::string(s.substr(p + 1, q - p - 1));
      p = q + 1;
    } else {
      size_t q = p;
      while (q < s.size() && isBare(s[q])) ++q;
      if (q == p) return std::nullopt;
      part = std::string(s.substr(p, q - p));
      p = q;
    }
    key.push_back(std::move(part));
    while (p < s.size() && isSpace(s[p])) ++p;
    if (p < s.size() && s[p] == '.') {
      ++p;
      continue;
    }
    return key;
  }
}

struct TomlLine {
  size_t begin, end;  // end: the newline's offset (or the text's end)
};

std::vector<TomlLine> linesOf(const std::string& t) {
  std::vector<TomlLine> lines;
  size_t p = 0;
  while (p < t.size()) {
    size_t e = t.find('\n', p);
    if (e == std::string::npos) e = t.size();
    lines.push_back({p, e});
    p = e + 1;
  }
  return lines;
}

struct Section {
  Key key;
  // True for a [[key]] header. Several such sections may share one key, so setTomlKey and
  // removeTomlKey pass them over.
  bool array = false;
  size_t header;  // line index; npos for the top of the document
  size_t end;     // the first line after it
};

// The end of the value that starts at p: a string, a bracketed array or
// inline table (over lines, with comments inside), or a bare word.
size_t valueEnd(const std::string& t, size_t p) {
  // Counts open brackets of both kinds. At depth 0 a newline or # ends the value, and lastContent
  // then leaves out the blanks before it: in false  # off the end is just past the e.
  int depth = 0;
  size_t lastContent = p;
  while (p < t.size()) {
    char c = t[p];
    if (c == '"' || c == '\'') {
      bool triple = t.compare(p, 3, std::string(3, c)) == 0;
      if (triple) {
        size_t q = t.find(std::string(3, c), p + 3);
        if (q == std::string::npos) return std::string::npos;
        p = q + 3;
      } else {
        // In a basic string a backslash takes the next character with it, so \" does not close it;
        // a literal string has no escapes. Reaching a newline first means an unclosed string and
        // no end.
        size_t q = p + 1;
        while (q < t.size() && t[q] != c && t[q] != '\n') q += (c == '"' && t[q] == '\\') ? 2 : 1;
        if (q >= t.size() || t[q] != c) return std::string::npos;
        p = q + 1;
      }
      lastContent = p;
      if (depth == 0) return p;
      continue;
    }
    if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (--depth == 0) return p + 1;
      if (depth < 0) return std::string::npos;
    } else if (c == '#') {
      if (depth == 0) return lastContent;
      // Inside brackets a comment is jumped over, so a quote or bracket in it is not counted.
      p = t.find('\n', p);
      if (p == std::string::npos) return std::string::npos;
      continue;
    } else if (c == '\n') {
      if (depth == 0) return lastContent;
    } else if (!isSpace(c) && c != '\r') {
      lastContent = p + 1;
    }
    ++p;
  }
  return depth == 0 ? lastContent : std::string::npos;
}

struct KeyLine {
  Key key;
  size_t valueBegin, valueEnd;
};

// A "key = value" line at line's start; nothing for other lines.
std::optional<KeyLine> keyLine(const std::string& t, const TomlLine& line) {
  size_t p = line.begin;
  while (p < line.end && isSpace(t[p])) ++p;
  if (p >= line.end || t[p] == '#' || t[p] == '[') return std::nullopt;
  // The view starts at the text's first byte, not the line's, so p means the same offset in s and
  // in t; its end keeps scanKey within the line.
  std::string_view s(t.data(), line.end);
  auto key = scanKey(s, p);
  if (!key || p >= line.end || t[p] != '=') return std::nullopt;
  ++p;
  while (p < line.end && isSpace(t[p])) ++p;
  // Given the whole text, not the line, because an array may close several lines further down.
  size_t e = valueEnd(t, p);
  if (e == std::string::npos) return std::nullopt;
  return KeyLine{std::move(*key), p, e};
}

std::vector<Section> sectionsOf(const std::string& t, const std::vector<TomlLine>& lines) {
  std::vector<Section> out;
  out.push_back({{}, false, std::string::npos, lines.size()});
  for (size_t i = 0; i < lines.size(); ++i) {
    size_t p = lines[i].begin;
    while (p < lines[i].end && isSpace(t[p])) ++p;
    if (p >= lines[i].end || t[p] != '[') continue;
    bool array = p + 1 < lines[i].end && t[p + 1] == '[';
    p += array ? 2 : 1;
    std::string_view s(t.data(), lines[i].end);
    auto key = scanKey(s, p);
    if (!key) key = Key{"\x01unread"};  // still a section boundary
    out.back().end = i;
    out.push_back({std::move(*key), array, i, lines.size()});
  }
  return out;
}

std::string tomlValue(const json::value& v) {
  switch (v.kind()) {
    case json::kind::array: {
      std::string out = "[";
      for (const auto& e : v.as_array()) out += (out.size() > 1 ? ", " : "") + tomlValue(e);
      return out + "]";
    }
    case json::kind::object: {
      std::string out = "{";
      for (const auto& m : v.as_object()) {
        out += (out.size() > 1 ? ", " : "") + keyText({std::string(m.key())}) + " = " +
               tomlValue(m.value());
      }
      return out + "}";
    }
    default:
      // A JSON string is a TOML basic string; numbers and booleans are
      // written alike.
      return json::serialize(v);
  }
}

void tomlTable(const Key& key, const json::object& o, std::string& out) {
  // TOML assigns each key to the header above it, so a table's plain values must come before its
  // subtables' headers. A table holding only subtables gets no header, since [a.b] creates a as
  // well; an empty one gets its header, or it would vanish from the text.
  bool leaves = o.empty();
  for (const auto& m : o) leaves = leaves || !m.value().is_object();
  if (leaves) {
    out += "[" + keyText(key) + "]\n";
    for (const auto& m : o) {
      if (!m.value().is_object())
        out += keyText({std::string(m.key())}) + " = " + tomlValue(m.value()) + "\n";
    }
  }
  for (const auto& m : o) {
    if (!m.value().is_object()) continue;
    Key sub = key;
    sub.emplace_back(m.key());
    tomlTable(sub, m.value().as_object(), out);
  }
}

std::string indentOf(const std::string& t, const TomlLine& line) {
  size_t p = line.begin;
  while (p < line.end && isSpace(t[p])) ++p;
  return t.substr(line.begin, p - line.begin);
}

// Sets key name in table's own section to valueText; false where the table
// has no section of its own and cannot get one.
void setTomlKey(std::string& t, const Key& table, const std::string& name,
                const std::string& valueText) {
  auto lines = linesOf(t);
  auto sections = sectionsOf(t, lines);
  const Section* at = nullptr;
  for (const auto& s : sections) {
    // Only the top section has an empty key, so an empty table finds it and never falls through to
    // the append below.
    if (!s.array && s.key == table && (s.header != std::string::npos || table.empty())) {
      at = &s;
      break;
    }
  }
  // A table written inline or by dotted keys also lands here; the header added then clashes with
  // it, and proves refuses the text.
  if (!at) {
    if (!t.empty() && t.back() != '\n') t += '\n';
    if (!t.empty()) t += '\n';
    t += "[" + keyText(table) + "]\n" + keyText({name}) + " = " + valueText + "\n";
    return;
  }
  size_t first = at->header == std::string::npos ? 0 : at->header + 1;
  size_t insertAfter = at->header;  // npos: at the top
  std::string indent;
  if (at->header != std::string::npos) indent = indentOf(t, lines[at->header]);
  bool indentFromKey = false;
  for (size_t i = first; i < at->end; ++i) {
    auto kl = keyLine(t, lines[i]);
    if (!kl) continue;
    if (!indentFromKey) {
      indent = indentOf(t, lines[i]);
      indentFromKey = true;
    }
    if (kl->key == Key{name}) {
      t.replace(kl->valueBegin, kl->valueEnd - kl->valueBegin, valueText);
      return;
    }
    // The line where this value ends.
    size_t j = i;
    while (j + 1 < lines.size() && lines[j].end < kl->valueEnd) ++j;
    insertAfter = j;
    // Continues after the value's last line, so the inner lines of an array over several lines are
    // not read as keys.
    i = j;
  }
  std::string line = indent + keyText({name}) + " = " + valueText + "\n";
  if (insertAfter == std::string::npos) {
    // The top section has no keys: offset 0 is before every header, so the key cannot fall into
    // another table.
    t.insert(0, line);
  } else if (lines[insertAfter].end >= t.size()) {
    t += "\n" + line;
  } else {
    t.insert(lines[insertAfter].end + 1, line);
  }
}

// Removes key name's line(s) from table's section.
void removeTomlKey(std::string& t, const Key& table, const std::string& name) {
  auto lines = linesOf(t);
  for (const auto& s : sectionsOf(t, lines)) {
    if (s.array || s.key != table) continue;
    size_t first = s.header == std::string::npos ? 0 : s.header + 1;
    for (size_t i = first; i < s.end; ++i) {
      auto kl = keyLine(t, lines[i]);
      if (!kl || kl->key != Key{name}) continue;
      size_t j = i;
      while (j + 1 < lines.size() && lines[j].end < kl->valueEnd) ++j;
      size_t end = lines[j].end < t.size() ? lines[j].end + 1 : t.size();
      t.erase(lines[i].begin, end - lines[i].begin);
      return;
    }
  }
}

bool startsWith(const Key& key, const Key& prefix) {
  return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

// Removes every section of the table at key and below it; a blank line
// before a section that ran to the end goes with it.
void removeTomlTable(std::string& t, const Key& key) {
  for (;;) {
    auto lines = linesOf(t);
    auto sections = sectionsOf(t, lines);
    const Section* s = nullptr;
    for (const auto& c : sections) {
      // No break, as the last match is wanted. With [a.t.u] and [a.t.u.o] at the end of the text,
      // [a.t.u.o] goes first; [a.t.u] then runs to the end in its turn, and the blank line before
      // it can go too. Erasing shifts offsets, hence the new scan for each section.
      if (c.header != std::string::npos && startsWith(c.key, key)) s = &c;
    }
    if (!s) return;
    size_t from = lines[s->header].begin;
    size_t to = s->end < lines.size() ? lines[s->end].begin : t.size();
    if (s->end >= lines.size() && s->header > 0) {
      const TomlLine& before = lines[s->header - 1];
      if (before.end == before.begin) from = before.begin;
    }
    t.erase(from, to - from);
  }
}

// The key must have at least one part. For a key of one part the result is empty, which means the
// top of the document.
Key parentOf(const Key& key) { return Key(key.begin(), key.end() - 1); }

bool proves(const std::string& t, const json::object& intended) {
  // A text that does not parse fails as well. Boost.JSON compares objects without regard to member
  // order.
  auto parsed = parseToml(t, "edited text");
  return parsed && *parsed == intended;
}

// ---- JSON ----

struct JsonMember {
  std::string key;
  size_t keyBegin;
  size_t valueBegin, valueEnd;
  std::vector<JsonMember> members;  // when the value is an object
  bool object = false;
  size_t open = 0;  // the object's '{'
};

// Finds where members lie without checking that the text is valid JSON: object recurses into
// nested objects, value steps over everything else. Both move p past what they read, and false
// means the text could not be followed. The scanner keeps a reference to the text, which must
// outlive it.
class JsonScanner {
 public:
  explicit JsonScanner(const std::string& t) : t_(t) {}
  // The members of the object at p (t_[p] == '{'); p ends after its '}'.
  bool object(size_t& p, std::vector<JsonMember>& members) {
    ++p;
    ws(p);
    if (p < t_.size() && t_[p] == '}') {
      ++p;
      return true;
    }
    for (;;) {
      ws(p);
      if (p >= t_.size() || t_[p] != '"') return false;
      JsonMember m;
      m.keyBegin = p;
      size_t ke = p;
      if (!string(ke)) return false;
      boost::system::error_code ec;
      json::value k = json::parse(std::string_view(t_).substr(p, ke - p), ec);
      if (ec || !k.is_string()) return false;
      m.key = std::string(k.as_string());
      p = ke;
      ws(p);
      if (p >= t_.size() || t_[p] != ':') return false;
      ++p;
      ws(p);
      m.valueBegin = p;
      if (p < t_.size() && t_[p] == '{') {
        m.object = true;
        m.open = p;
        if (!object(p, m.members)) return false;
      } else if (!value(p)) {
        return false;
      }
      m.valueEnd = p;
      members.push_back(std::move(m));
      ws(p);
      if (p < t_.size() && t_[p] == ',') {
        ++p;
        continue;
      }
      if (p < t_.size() && t_[p] == '}') {
        ++p;
        return true;
      }
      return false;
    }
  }
  void ws(size_t& p) const {
    while (p < t_.size() && (t_[p] == ' ' || t_[p] == '\t' || t_[p] == '\n' || t_[p] == '\r')) ++p;
  }

 private:
  bool string(size_t& p) const {
    ++p;
    while (p < t_.size() && t_[p] != '"') p += t_[p] == '\\' ? 2 : 1;
    if (p >= t_.size()) return false;
    ++p;
    return true;
  }
  bool value(size_t& p) const {
    if (p >= t_.size()) return false;
    if (t_[p] == '"') return string(p);
    if (t_[p] == '[' || t_[p] == '{') {
      // One count serves both bracket kinds; strings are stepped over whole, so a bracket inside
      // one does not count.
      int depth = 0;
      while (p < t_.size()) {
        char c = t_[p];
        if (c == '"') {
          if (!string(p)) return false;
          continue;
        }
        if (c == '[' || c == '{') ++depth;
        if (c == ']' || c == '}') {
          if (--depth == 0) {
            ++p;
            return true;
          }
        }
        ++p;
      }
      return false;
    }
    size_t q = p;
    while (q < t_.size() && t_[q] != ',' && t_[q] != '}' && t_[q] != ']' && t_[q] != ' ' &&
           t_[q] != '\n' && t_[q] != '\t' && t_[q] != '\r')
      ++q;
    if (q == p) return false;
    p = q;
    return true;
  }
  const std::string& t_;
};

struct JsonTop {
  std::vector<JsonMember> members;
  size_t open = 0, close = 0;
};

std::optional<JsonTop> scanJson(const std::string& t) {
  JsonScanner s(t);
  JsonTop top;
  size_t p = 0;
  s.ws(p);
  if (p >= t.size() || t[p] != '{') return std::nullopt;
  top.open = p;
  if (!s.object(p, top.members)) return std::nullopt;
  top.close = p - 1;
  return top;
}

std::string lineIndent(const std::string& t, size_t at) {
  size_t start = t.rfind('\n', at == 0 ? 0 : at - 1);
  start = start == std::string::npos ? 0 : start + 1;
  size_t p = start;
  while (p < t.size() && isSpace(t[p])) ++p;
  return t.substr(start, p - start);
}

// The value as JSON, its lines after the first indented by indent.
std::string jsonValue(const json::value& v, const std::string& indent) {
  std::string text = writeJson(v);
  if (text.ends_with('\n')) text.pop_back();
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\n') out += indent;
  }
  return out;
}

// The object at key (its '{' offset and members), or nothing.
bool jsonObjectAt(const JsonTop& top, const Key& key, size_t* open,
                  const std::vector<JsonMember>** members) {
  *open = top.open;
  *members = &top.members;
  // An empty key stays at the top object. The results point into top, which must outlive them.
  for (const auto& name : key) {
    const JsonMember* found = nullptr;
    for (const auto& m : **members) {
      if (m.key == name) found = &m;
    }
    // A missing parent, or one that is not an object, fails, so a change must name a member of an
    // object already in the text.
    if (!found || !found->object) return false;
    *open = found->open;
    *members = &found->members;
  }
  return true;
}

bool setJsonMember(std::string& t, const Key& key, const json::value& v) {
  auto top = scanJson(t);
  if (!top) return false;
  size_t open;
  const std::vector<JsonMember>* members;
  if (!jsonObjectAt(*top, parentOf(key), &open, &members)) return false;
  for (const auto& m : *members) {
    if (m.key == key.back()) {
      t.replace(m.valueBegin, m.valueEnd - m.valueBegin, jsonValue(v, lineIndent(t, m.keyBegin)));
      return true;
    }
  }
  std::string name = json::serialize(json::value(key.back()));
  if (members->empty()) {
    size_t close = t.find('}', open);
    std::string outer = lineIndent(t, open);
    std::string inner = outer + "  ";
    // Nothing but whitespace lies between the braces. In {"f": {}} open is 6 and close 7; the line
    // has no indentation, so the new member goes in at two spaces and the closing brace at none.
    t.replace(open, close - open + 1,
              "{\n" + inner + name + ": " + jsonValue(v, inner) + "\n" + outer + "}");
    return true;
  }
  const JsonMember& last = members->back();
  std::string indent = lineIndent(t, last.keyBegin);
  // A last key that comes first on its own line gets a sibling on a new line; in {"a": 1} there is
  // no newline before it, and the new member follows after a comma and a space.
  bool ownLine = t.rfind('\n', last.keyBegin) != std::string::npos &&
                 t.find_first_not_of(" \t", t.rfind('\n', last.keyBegin) + 1) == last.keyBegin;
  std::string sep = ownLine ? ",\n" + indent : ", ";
  t.insert(last.valueEnd, sep + name + ": " + jsonValue(v, indent));
  return true;
}

bool removeJsonMember(std::string& t, const Key& key) {
  auto top = scanJson(t);
  if (!top) return false;
  size_t open;
  const std::vector<JsonMember>* members;
  if (!jsonObjectAt(*top, parentOf(key), &open, &members)) return false;
  for (size_t i = 0; i < members->size(); ++i) {
    const JsonMember& m = (*members)[i];
    if (m.key != key.back()) continue;
    if (members->size() == 1) {
      // Only whitespace is left between the last value and its object's brace, so this finds the
      // right one.
      size_t close = t.find('}', m.valueEnd);
      t.replace(open, close - open + 1, "{}");
    } else if (i + 1 < members->size()) {
      // Up to the next key, comma included, so that member moves into the vacated place.
      t.erase(m.keyBegin, (*members)[i + 1].keyBegin - m.keyBegin);
    } else {
      const JsonMember& prev = (*members)[i - 1];
      // The last member takes the comma before it along: {"a": 1, "b": 2} becomes {"a": 1}.
      t.erase(prev.valueEnd, m.valueEnd - prev.valueEnd);
    }
    return true;
  }
  return false;
}

bool provesJson(const std::string& t, const json::object& intended) {
  auto parsed = parseJsonObject(t, "edited text");
  return parsed && *parsed == intended;
}

}  // namespace

std::optional<std::string> editTomlText(const std::string& text, const std::vector<Change>& changes,
                                        const json::object& intended) {
  std::string t = text;
  for (const auto& c : changes) {
    // A change without an after value, a removal, is not carried out here.
    if (!c.after) return std::nullopt;
    if (!c.before && c.after->is_object()) {
      if (!t.empty() && t.back() != '\n') t += '\n';
      if (!t.empty()) t += '\n';
      tomlTable(c.key, c.after->as_object(), t);
    } else {
      // A table that replaces an earlier value comes here too and is written inline as {k = v}.
      setTomlKey(t, parentOf(c.key), c.key.back(), tomlValue(*c.after));
    }
  }
  if (!proves(t, intended)) return std::nullopt;
  return t;
}

std::optional<std::string> undoTomlText(const std::string& text, const std::vector<Change>& undone,
                                        const json::object& intended) {
  std::string t = text;
  for (const auto& c : undone) {
    if (c.before) {
      setTomlKey(t, parentOf(c.key), c.key.back(), tomlValue(*c.before));
    } else if (c.after && c.after->is_object()) {
      removeTomlTable(t, c.key);
      // Either call leaves the text alone if it finds nothing, so the table goes whether it stands
      // as sections or as one key.
      removeTomlKey(t, parentOf(c.key), c.key.back());
    } else {
      removeTomlKey(t, parentOf(c.key), c.key.back());
    }
  }
  if (!proves(t, intended)) return std::nullopt;
  return t;
}

std::optional<std::string> editJsonText(const std::string& text, const std::vector<Change>& changes,
                                        const json::object& intended) {
  std::string t = text;
  for (const auto& c : changes) {
    if (!c.after || !setJsonMember(t, c.key, *c.after)) return std::nullopt;
  }
  if (!provesJson(t, intended)) return std::nullopt;
  return t;
}

std::optional<std::string> undoJsonText(const std::string& text, const std::vector<Change>& undone,
                                        const json::object& intended) {
  std::string t = text;
  for (const auto& c : undone) {
    // Without a before value the member was added, so it must be found and removed; failing that,
    // the whole undo is refused.
    bool ok = c.before ? setJsonMember(t, c.key, *c.before) : removeJsonMember(t, c.key);
    if (!ok) return std::nullopt;
  }
  if (!provesJson(t, intended)) return std::nullopt;
  return t;
}

}  // namespace mervane::node
