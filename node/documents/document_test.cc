/*
 * Checks edits of a document tree and their reversal. The central tests go the way of an enable
 * and a later disable: setValues edits a document and returns its Changes, someone else may edit
 * the document in between, and undoChanges takes back what is still as the Changes left it and
 * lists the rest as kept. The other tests cover the text of keys, a refused edit and malformed
 * records. Documents are compared as JSON objects, so member order does not matter.
 */
#include "node/documents/document.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace mervane::node {
namespace {

namespace json = boost::json;

json::object obj(std::string_view text) { return json::parse(text).as_object(); }

// The dots inside the plugin's name force the quotes: without them it would read as a path of five
// names. Underscores are allowed in a bare key, so enable_cdi stays as it is.
TEST(KeyText, QuotesWhatIsNotABareKey) {
  EXPECT_EQ(keyText({"plugins", "io.containerd.grpc.v1.cri", "enable_cdi"}),
            "plugins.\"io.containerd.grpc.v1.cri\".enable_cdi");
  // A space forces quotes as well, and a quote within a name gets a backslash.
  EXPECT_EQ(keyText({"runtimes", "my runtime", "a\"b"}), "runtimes.\"my runtime\".\"a\\\"b\"");
}

// Each row: a document, what to set, the document after, the changes'
// keys, and the document after undoing them (the one before, always).
TEST(SetValues, RecordsWhatItChangedAndUndoesExactlyThat) {
  struct Row {
    const char* name;
    const char* before;
    std::vector<std::pair<Key, json::value>> want;
    const char* after;
    std::vector<std::string> changed;
  };
  // In the third row a exists and b does not, so the change is recorded at a.b with {"c": {"d":
  // 2}} as its after value; undoing it erases a.b and leaves x. In the last row both top tables
  // are missing, hence the short keys f and r.
  std::vector<Row> rows = {
      {"new key in an existing table",
       R"({"a": {"x": 1}})",
       {{{"a", "y"}, true}},
       R"({"a": {"x": 1, "y": true}})",
       {"a.y"}},
      {"existing key changed",
       R"({"a": {"y": false, "x": 1}})",
       {{{"a", "y"}, true}},
       R"({"a": {"y": true, "x": 1}})",
       {"a.y"}},
      {"missing tables made at the first missing one",
       R"({"a": {"x": 1}})",
       {{{"a", "b", "c", "d"}, 2}},
       R"({"a": {"x": 1, "b": {"c": {"d": 2}}}})",
       {"a.b"}},
      {"value already there: no change",
       R"({"a": {"y": true}})",
       {{{"a", "y"}, true}},
       R"({"a": {"y": true}})",
       {}},
      {"two keys",
       R"({})",
       {{{"f", "cdi"}, true}, {{"r", "m"}, json::object{{"path", "/x"}}}},
       R"({"f": {"cdi": true}, "r": {"m": {"path": "/x"}}})",
       {"f", "r"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    json::object doc = obj(row.before);
    auto changes = setValues(doc, row.want);
    ASSERT_TRUE(changes) << changes.error().message();
    EXPECT_EQ(doc, obj(row.after)) << json::serialize(doc);
    std::vector<std::string> keys;
    for (const auto& c : *changes) keys.push_back(keyText(c.key));
    EXPECT_EQ(keys, row.changed);
    // Through the record's JSON and back, as disable reads it.
    std::vector<Change> recorded;
    for (const auto& c : *changes) {
      // An absent before must come back absent and not as null: undoChanges erases a key that had
      // no before value, but would write a null back.
      auto back = changeFromJson(changeToJson(c));
      ASSERT_TRUE(back) << back.error().message();
      recorded.push_back(*back);
    }
    Undo undo = undoChanges(doc, recorded);
    EXPECT_TRUE(undo.kept.empty());
    EXPECT_EQ(doc, obj(row.before)) << json::serialize(doc);
  }
}

TEST(SetValues, RefusesAValueInTheWayAndLeavesTheDocument) {
  json::object doc = obj(R"({"a": {"b": "text"}, "c": 1})");
  json::object copy = doc;
  // c holds a number, so the first key already fails, and the message names the value in the way,
  // not the wanted c.x. The second key, blocked at a.b, is not reached.
  auto r = setValues(doc, {{{"c", "x"}, 1}, {{"a", "b", "c"}, true}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "c is not a table");
  EXPECT_EQ(doc, copy);
}

TEST(UndoChanges, LeavesWhatTheOperatorChangedSince) {
  json::object doc = obj(R"({"f": {"cdi": false}})");
  // r does not exist yet, so its change is recorded at r, with the table m inside the after value.
  auto changes = setValues(doc, {{{"f", "cdi"}, true}, {{"r", "m"}, json::object{{"path", "/x"}}}});
  ASSERT_TRUE(changes);
  // The operator edits the runtime after enable.
  doc["r"].as_object()["m"].as_object()["path"] = "/y";
  Undo undo = undoChanges(doc, *changes);
  // The change was recorded at r, but r.m is reported: undoMadeTable goes down to the table whose
  // own value differs, and r holds nothing besides the route's m.
  ASSERT_EQ(undo.kept.size(), 1u);
  EXPECT_EQ(keyText(undo.kept[0].key), "r.m");
  EXPECT_EQ(doc, obj(R"({"f": {"cdi": false}, "r": {"m": {"path": "/y"}}})"));
}

// A table the route made that holds someone else's keys now: the route's
// own parts of it go, the rest stays, and the tables with the other keys are
// named.
TEST(UndoChanges, TakesTheRoutesPartsOutOfATableOthersNowUse) {
  struct Row {
    const char* name;
    const char* before;
    std::vector<std::pair<Key, json::value>> set;
    const char* edited;  // the document after enable and someone else's edit
    const char* after;
    // The keys of undo.kept, in the order reported.
    std::vector<const char*> kept;
  };
  // In the second row the change is the whole cri.runtimes table. mervane is unchanged and goes;
  // runc now has options the route did not set, so it stays, its type included, and is reported.
  // cri.runtimes has no foreign key of its own, so it is not.
  const std::vector<Row> rows = {
      {"another runtime beside the route's",
       "{}",
       {{{"runtimes", "mervane"}, json::object{{"path", "/w"}}}},
       R"({"runtimes": {"mervane": {"path": "/w"}, "crun": {"path": "/c"}}})",
       R"({"runtimes": {"crun": {"path": "/c"}}})",
       {"runtimes"}},
      {"an option set on the copied default runtime",
       R"({"cri": {}})",
       {{{"cri", "runtimes"},
         json::parse(R"({"runc": {"type": "v2"}, "mervane": {"type": "v2", "spec": "/s"}})")}},
       R"({"cri": {"runtimes": {"runc": {"type": "v2", "options": {"SystemdCgroup": true}},
                                "mervane": {"type": "v2", "spec": "/s"}}}})",
       R"({"cri": {"runtimes": {"runc": {"type": "v2", "options": {"SystemdCgroup": true}}}}})",
       {"cri.runtimes.runc"}},
      {"nothing else changed: all of it goes",
       R"({"cri": {}})",
       {{{"cri", "runtimes"}, json::parse(R"({"mervane": {"type": "v2"}})")}},
       R"({"cri": {"runtimes": {"mervane": {"type": "v2"}}}})",
       R"({"cri": {}})",
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    json::object doc = obj(row.before);
    auto changes = setValues(doc, row.set);
    ASSERT_TRUE(changes);
    // Changes hold keys and values, not pointers into the document, so they still apply after it
    // is replaced as a whole.
    doc = obj(row.edited);
    Undo undo = undoChanges(doc, *changes);
    EXPECT_EQ(doc, obj(row.after)) << json::serialize(doc);
    std::vector<std::string> kept;
    for (const auto& c : undo.kept) kept.push_back(keyText(c.key));
    // Turned into strings so that the texts are compared and not the pointers.
    EXPECT_EQ(kept, std::vector<std::string>(row.kept.begin(), row.kept.end()));
  }
}

TEST(ChangeFromJson, RefusesWhatIsNotAChange) {
  // In order: not an object, an empty key, a name that is a number, and neither a before nor an
  // after value. The empty key has to be refused because undoChanges uses the last name of a
  // change's key.
  for (const char* text :
       {R"([])", R"({"key": []})", R"({"key": ["a", 1], "after": 1})", R"({"key": ["a"]})"}) {
    EXPECT_FALSE(changeFromJson(json::parse(text))) << text;
  }
}

}  // namespace
}  // namespace mervane::node
