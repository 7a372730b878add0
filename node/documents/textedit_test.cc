/*
 * Runs edits through editTomlText and editJsonText and back through the undo functions, comparing
 * exact text where it can. For each table row the tree is parsed, setValues changes it and yields
 * the changes, and the edited text must match the row; undoChanges then restores the tree, and its
 * list drives the text back. A second test checks that a tree the changes do not produce is
 * refused.
 */
#include "node/documents/textedit.h"

#include <gtest/gtest.h>

#include "node/documents/formats.h"

namespace mervane::node {
namespace {

namespace json = boost::json;

// Each row: a text, the values set, and the text after (nothing: the shape
// rules a line edit out, and the caller writes the file whole). Undoing the
// changes on the edited text must give the text back.
TEST(TextEdit, ChangesOnlyTheLinesOrSaysItCannot) {
  struct Row {
    const char* name;
    bool toml;
    const char* text;
    std::vector<std::pair<Key, json::value>> set;
    std::optional<std::string> after;
  };
  const std::vector<Row> rows = {
      {"a key replaced in its section, the comment after it kept",
       true,
       "# top\n[a]\n  x = false  # off for now\n  y = 1\n",
       {{{"a", "x"}, true}},
       "# top\n[a]\n  x = true  # off for now\n  y = 1\n"},
      {"a key added after the section's last key, indented as its keys",
       true,
       "[a]\n    y = 1\n\n# next\n[b]\nz = 2\n",
       {{{"a", "x"}, json::array{"p", "q"}}},
       "[a]\n    y = 1\n    x = [\"p\", \"q\"]\n\n# next\n[b]\nz = 2\n"},
      {"a value over several lines replaced whole",
       true,
       "[a]\nx = [\n  \"p\", # first\n  \"q\",\n]\ny = 1\n",
       {{{"a", "x"}, json::array{"r"}}},
       "[a]\nx = [\"r\"]\ny = 1\n"},
      {"a new table appended as sections",
       true,
       "version = 2\n[a]\ny = 1",
       {{{"a", "t", "u"}, json::object{{"k", "v"}, {"o", json::object{{"n", 1}}}}}},
       "version = 2\n[a]\ny = 1\n\n[a.t.u]\nk = \"v\"\n[a.t.u.o]\nn = 1\n"},
      {"a table written inline: no line edit",
       true,
       "a = {y = 1}\n",
       {{{"a", "x"}, true}},
       std::nullopt},
      {"a table made by dotted keys: no line edit",
       true,
       "a.y = 1\n",
       {{{"a", "x"}, true}},
       std::nullopt},
      {"JSON: a member added after the last, indented as its siblings",
       false,
       "{\n    \"a\": 1\n}\n",
       {{{"r", "m"}, json::object{{"path", "/w"}}}},
       "{\n    \"a\": 1,\n    \"r\": {\n      \"m\": {\n        \"path\": \"/w\"\n      }\n    "
       "}\n}\n"},
      {"JSON: a member added to an empty object",
       false,
       "{\"f\": {}}\n",
       {{{"f", "cdi"}, true}},
       "{\"f\": {\n  \"cdi\": true\n}}\n"},
      {"JSON: a value replaced in place",
       false,
       "{\"f\": {\"cdi\": false, \"x\": 1}}",
       {{{"f", "cdi"}, true}},
       "{\"f\": {\"cdi\": true, \"x\": 1}}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto doc = row.toml ? parseToml(row.text, "t") : parseJsonObject(row.text, "t");
    ASSERT_TRUE(doc) << doc.error().message();
    // Copied before setValues, which changes the tree in place; from then on *doc is the intended
    // tree of the edit.
    json::object before = *doc;
    auto changes = setValues(*doc, row.set);
    ASSERT_TRUE(changes);
    auto edited =
        row.toml ? editTomlText(row.text, *changes, *doc) : editJsonText(row.text, *changes, *doc);
    EXPECT_EQ(edited, row.after);
    // A row that expects nothing has no edited text to undo.
    if (!edited) continue;
    // Puts *doc back, so it is now the intended tree of the undo calls below.
    Undo undo = undoChanges(*doc, *changes);
    ASSERT_EQ(*doc, before);
    auto back = row.toml ? undoTomlText(*edited, undo.undone, *doc)
                         : undoJsonText(*edited, undo.undone, *doc);
    ASSERT_TRUE(back) << *edited;
    // A value replaced is written back in the writer's form; the rest is as
    // it was.
    auto reparsed = row.toml ? parseToml(*back, "t") : parseJsonObject(*back, "t");
    ASSERT_TRUE(reparsed);
    EXPECT_EQ(*reparsed, before);
    // True where the edit added something, as in a.t.u, so removal must restore the text. In the
    // row whose array spans lines, a.x had a value, and the undo writes ["p", "q"] on one line
    // without its comment, so only the trees are compared.
    if (row.set.front().first.size() > 2 || !valueAt(before, row.set.front().first)) {
      // Appending a table to a TOML text without a final newline adds one, and it stays after the
      // undo: y = 1 comes back as y = 1 and a newline.
      EXPECT_EQ(*back, std::string(row.text).ends_with('\n') || !row.toml
                           ? std::string(row.text)
                           : std::string(row.text) + "\n")
          << "an added key or table goes with its lines";
    }
  }
}

// An edit that would not give the intended document is not returned.
TEST(TextEdit, RefusesAnEditTheParserDoesNotConfirm) {
  std::string text = "[a]\nx = 1\n";
  auto doc = parseToml(text, "t");
  ASSERT_TRUE(doc);
  auto changes = setValues(*doc, {{{"a", "x"}, 2}});
  ASSERT_TRUE(changes);
  json::object other = *doc;
  other["b"] = 1;  // not what the changes make
  // The same text and changes pass with the right tree below, so it is the extra b that causes the
  // refusal.
  EXPECT_FALSE(editTomlText(text, *changes, other));
  EXPECT_TRUE(editTomlText(text, *changes, *doc));
}

}  // namespace
}  // namespace mervane::node
