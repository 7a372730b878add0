/*
 * Edits a distribution's containerd template as text and proves the edit by rendering it.
 * splitTemplate cuts a template at its one base action; renderForTrial puts a base in that place,
 * and baseOfRendered takes it out again. templateWithRoute removes an earlier route, compares the
 * wants with today's rendering, inserts a marked block and parses the outcome, while
 * templateWithoutRoute cuts the block out. The marker lines are the one record of where the route
 * lies, so changing their text would leave routes already on nodes unfound.
 */
#include "node/routes/distribution.h"

#include "node/documents/formats.h"

namespace mervane::node {

namespace json = boost::json;

namespace {

// The start of kBeginOwn, so a search for kBegin finds both kinds of block; findBlock then tells
// them apart by the longer text.
constexpr std::string_view kBegin = "# mervane-node: begin of its route";
constexpr std::string_view kBeginOwn =
    "# mervane-node: begin of its route (the template is mervane-node's own: the take-down "
    "removes it)";
constexpr std::string_view kEnd = "# mervane-node: end of its route";

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The base action at text[p...] ("{{ template "base" . }}", spaces as Go
// reads them; not the trimming forms "{{-", "-}}"): its length, or 0.
size_t baseActionAt(std::string_view text, size_t p) {
  size_t q = p;
  auto skip = [&] {
    while (q < text.size() && space(text[q])) ++q;
  };
  // Takes w and the spaces after it. needSpace asks for at least one, so that "templates" does not
  // pass for "template". After a failure q may have moved, which does no harm because the caller
  // gives up.
  auto word = [&](std::string_view w, bool needSpace) {
    if (text.substr(q, w.size()) != w) return false;
    q += w.size();
    if (needSpace && (q >= text.size() || !space(text[q]))) return false;
    skip();
    return true;
  };
  if (!word("{{", false)) return 0;
  if (!word("template", true) || !word("\"base\"", false) || !word(".", false) ||
      !word("}}", false))
    return 0;
  // The action ends at the "}}", not at the spaces after it.
  size_t end = text.rfind("}}", q) + 2;
  return end - p;
}

// The template's text before and after its one action, the base action.
struct Split {
  // Views into the text given to splitTemplate, which must stay alive and unchanged while they are
  // used. Joined in order they give that text back.
  std::string_view before, action, after;
};
Result<Split> splitTemplate(std::string_view tmpl) {
  size_t at = std::string_view::npos;
  size_t len = 0;
  // Looks at each "{{", even inside a TOML comment or string, since Go's template engine would act
  // on it there too.
  for (size_t p = tmpl.find("{{"); p != std::string_view::npos; p = tmpl.find("{{", p + 2)) {
    size_t n = baseActionAt(tmpl, p);
    if (n == 0 || at != std::string_view::npos) {
      return Error(
          "the template holds template actions other than one base line " + std::string(kBaseLine) +
          ": mervane-node renders no other action, so it can neither try nor edit such a "
          "template; move what those actions make into lines of their own, then try again");
    }
    at = p;
    len = n;
    // The loop searches on from p + 2, so this lands just behind the action: one of 23 characters
    // at 0 sets p to 21, and the search resumes at 23.
    p += n - 2;
  }
  if (at == std::string_view::npos) {
    return Error("the template has no base line " + std::string(kBaseLine) +
                 ": it replaces the distribution's whole configuration and goes stale at its "
                 "next upgrade; begin it with that line, keep only your own lines after it, "
                 "then try again");
  }
  return Split{tmpl.substr(0, at), tmpl.substr(at, len), tmpl.substr(at + len)};
}

// Goes through writeToml as a table of one key, so that quoting is the writer's work, then trims
// its trailing newlines to exactly one.
std::string valueLine(const std::string& name, const json::value& v) {
  json::object one;
  one[name] = v;
  std::string line = writeToml(one);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return line + "\n";
}

// A table as sections: its values under [key], then its tables, each as
// sections of its own.
void emitTable(Key& key, const json::object& table, std::string& out) {
  // Values have to come before the nested tables: in TOML a line after [a.b] belongs to a.b, not
  // to a. A table holding nothing but tables needs no header, while an empty one gets it, or it
  // would vanish.
  bool values = false;
  for (const auto& m : table) values = values || !m.value().is_object();
  if (values || table.empty()) {
    out += "[" + keyText(key) + "]\n";
    for (const auto& m : table) {
      if (!m.value().is_object()) out += valueLine(std::string(m.key()), m.value());
    }
  }
  for (const auto& m : table) {
    if (!m.value().is_object()) continue;
    // One key serves the whole recursion as the current path; the pop restores it for the next
    // table and for the caller.
    key.emplace_back(m.key());
    emitTable(key, m.value().as_object(), out);
    key.pop_back();
  }
}

// The position of the route's block in text: from the newline before its
// begin marker to the end of its end marker's text.
struct Block {
  size_t begin, end;
  bool own;
};
Result<std::optional<Block>> findBlock(std::string_view text) {
  size_t b = text.find(std::string("\n") + std::string(kBegin));
  if (b == std::string_view::npos) return std::optional<Block>();
  bool own = text.substr(b + 1, kBeginOwn.size()) == kBeginOwn;
  size_t e = text.find(std::string("\n") + std::string(kEnd), b + 1);
  // Without the end marker nothing tells the route's lines from the operator's, so no end is
  // guessed.
  if (e == std::string_view::npos)
    return Error("the template's route of mervane-node has its begin marker, but its end marker (" +
                 std::string(kEnd) + ") is missing: put it back, or remove the route's lines");
  // e is the newline before the end marker, hence the 1. The newline after the marker stays
  // outside the block: it is the one that followed the base action.
  return std::optional<Block>(Block{b, e + 1 + kEnd.size(), own});
}

}  // namespace

Result<std::string> dropInText(const Wants& wants, int version, const ContainerdRelease& release) {
  if (!release.keyMerge) {
    return Error("a drop-in under containerd " + release.version.text +
                 " replaces the CRI plugin's section whole: the route goes into the template");
  }
  json::object doc;
  doc["version"] = version;
  if (auto set = setValues(doc, wants); !set) return Error::wrap("the drop-in", set.error());
  std::string text =
      "# Written by mervane-node: its route to the hook mervane, a drop-in that containerd\n"
      "# imports. `mervane-node disable` (or `uninstall`) removes this file.\n" +
      writeToml(doc);
  // Parsing the text again catches a value that the writer and the parser do not carry through
  // alike, before the text reaches a file.
  auto back = parseToml(text, "the drop-in");
  if (!back) return back.error();
  if (*back != doc) return Error("the drop-in does not read back as written: " + text);
  return text;
}

Result<TemplateEdit> templateWithRoute(const std::optional<std::string>& existing,
                                       const Wants& wants, const json::object& base) {
  std::string tmpl;
  bool own = !existing.has_value();
  if (existing) {
    tmpl = *existing;
    auto block = findBlock(tmpl);
    if (!block) return block.error();
    if (*block) {
      // A template made by mervane-node stays marked as its own when its route is replaced, so the
      // take-down can still remove the file.
      own = (*block)->own;
      tmpl.erase((*block)->begin, (*block)->end - (*block)->begin);
    }
  } else {
    tmpl = std::string(kBaseLine) + "\n";
  }
  auto split = splitTemplate(tmpl);
  if (!split) return split.error();

  // What the template renders today on this base: the wants meet that.
  std::string baseText = writeToml(base);
  auto now = renderForTrial(tmpl, baseText);
  if (!now) return now.error();
  auto current = parseToml(*now, "the template rendered on the base");
  if (!current) return current.error();

  TemplateEdit edit;
  std::string lines;
  Wants applied;
  for (const auto& [key, value] : wants) {
    auto have = valueAt(*current, key);
    if (have && *have == value) {
      edit.skipped.push_back(key);
      continue;
    }
    if (have) {
      return Error(keyText(key) +
                   ": the base already has it (or the template's own lines): a template that "
                   "defines it again makes containerd refuse the file (table already exists)");
    }
    // Walks the proper ancestors: for a.b.c it checks a, then a.b. A value at one of them leaves
    // no room for a table below it.
    for (size_t n = 1; n < key.size(); ++n) {
      Key up(key.begin(), key.begin() + static_cast<long>(n));
      auto v = valueAt(*current, up);
      if (v && !v->is_object()) return Error(keyText(key) + ": " + keyText(up) + " is not a table");
    }
    Key parent(key.begin(), key.end() - 1);
    if (!value.is_object()) {
      // TOML lets a [table] header appear once, so a single value cannot join a table that exists.
      // A table value can: its own new header is allowed below an existing parent.
      if (!parent.empty() && valueAt(*current, parent)) {
        return Error(keyText(key) + ": a key of the base's table " + keyText(parent) +
                     ", which a template's lines cannot reopen; set it in the distribution's "
                     "own configuration instead");
      }
      json::object one;
      one[key.back()] = value;
      Key k = parent;
      if (k.empty())
        return Error(keyText(key) +
                     ": a top-level key, which a template's lines "
                     "after the base cannot set");
      emitTable(k, one, lines);
    } else {
      Key k = key;
      emitTable(k, value.as_object(), lines);
    }
    applied.emplace_back(key, value);
  }
  if (applied.empty()) {
    // Nothing to add: the operator's template as it was, or none.
    if (!own) edit.text = tmpl;
    return edit;
  }
  // Starts with a newline and ends without one, so the action's line break now follows the end
  // marker, and cutting the block restores the text byte for byte.
  std::string block =
      "\n" + std::string(own ? kBeginOwn : kBegin) + "\n" + lines + std::string(kEnd);
  size_t at = split->before.size() + split->action.size();
  edit.text = tmpl.substr(0, at) + block + tmpl.substr(at);

  // The proof: rendered on the base, the new template reads as today's
  // rendering with every want set.
  auto rendered = renderForTrial(edit.text, baseText);
  if (!rendered) return rendered.error();
  auto got = parseToml(*rendered, "the template rendered on the base");
  if (!got) return Error::wrap("the template with the route does not parse", got.error());
  json::object intended = *current;
  if (auto set = setValues(intended, applied); !set) return set.error();
  // Comparing the whole document also catches side effects: an operator's bare "x = 1" right after
  // the action would now fall into the route's last table.
  if (*got != intended)
    return Error("the template with the route does not render what the route wants:\n" + lines);
  return edit;
}

bool templateHasRoute(std::string_view text) {
  auto b = findBlock(text);
  // A begin marker without its end is an error in findBlock and counts as no route here.
  return b && b->has_value();
}

Result<std::optional<std::string>> templateWithoutRoute(std::string_view text) {
  auto block = findBlock(text);
  if (!block) return block.error();
  if (!*block) return Error("the template holds no route of mervane-node");
  std::string out(text.substr(0, (*block)->begin));
  out += text.substr((*block)->end);
  // An own template goes only if nothing but the base line is left; with lines added by the
  // operator it is kept.
  if ((*block)->own && out == std::string(kBaseLine) + "\n") return std::optional<std::string>();
  return std::optional<std::string>(std::move(out));
}

Result<std::string> baseOfRendered(std::string_view rendered,
                                   const std::optional<std::string>& previousTemplate) {
  if (!previousTemplate) return std::string(rendered);
  auto split = splitTemplate(*previousTemplate);
  if (!split) return split.error();
  // The length is checked first because the two ends could overlap: "abc" starts with "ab" and
  // ends with "bc", yet is shorter than both together, and the subtraction below would wrap.
  if (rendered.size() < split->before.size() + split->after.size() ||
      !rendered.starts_with(split->before) || !rendered.ends_with(split->after)) {
    return Error(
        "the rendered file is not what the template renders (the template changed since the "
        "distribution's service last started, or the rendered file was edited): restart the "
        "service, then try again");
  }
  return std::string(rendered.substr(split->before.size(),
                                     rendered.size() - split->before.size() - split->after.size()));
}

Result<std::string> renderForTrial(std::string_view tmpl, std::string_view renderedBase) {
  auto split = splitTemplate(tmpl);
  if (!split) return split.error();
  std::string out(split->before);
  out += renderedBase;
  out += split->after;
  return out;
}

}  // namespace mervane::node
