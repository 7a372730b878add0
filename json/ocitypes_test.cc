// The compiled-in type trees against the committed tables they were
// generated from: a slip in either fails here.
#include "json/ocitypes.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "tests/support/ocitables.h"

namespace mervane::ocitypes {
namespace {

using typedjson::Kind;
using typedjson::Node;
using typedjson::Tree;

// The words have to match those testsupport::nodeType returns, because expectSame compares the two
// as text.
std::string kindName(Kind k) {
  switch (k) {
    case Kind::String:
      return "string";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
      return "int";
    case Kind::Any:
      return "any";
    case Kind::Array:
      return "array";
    case Kind::Map:
      return "map";
    case Kind::Object:
      return "object";
  }
  return "?";
}

// Walks the tree and the table in step, growing `where` into a place such as config.a[].b. A
// failed ASSERT returns from the current call only, so the caller still goes on to the sibling
// fields.
void expectSame(const Tree& t, const Node& n, const boost::json::object& j,
                const std::string& where) {
  const std::string type = testsupport::nodeType(j);
  // The rest reads table members that depend on the type, so a mismatch has to end this call.
  ASSERT_EQ(kindName(n.kind), type) << where;
  if (type == "int") {
    EXPECT_EQ(n.bits, j.at("bits").as_int64()) << where;
    EXPECT_EQ(n.isSigned, j.at("signed").as_bool()) << where;
  } else {
    EXPECT_EQ(n.bits, 0) << where;
    EXPECT_FALSE(n.isSigned) << where;
  }
  if (type == "array" || type == "map") {
    ASSERT_NE(t.elem(n), nullptr) << where;
    expectSame(t, *t.elem(n), j.at(type == "array" ? "items" : "values").as_object(),
               where + (type == "array" ? "[]" : "{}"));
  } else {
    EXPECT_EQ(t.elem(n), nullptr) << where;
  }
  if (type != "object") {
    EXPECT_TRUE(t.fieldsOf(n).empty()) << where;
    return;
  }
  const auto& fields = j.at("fields").as_object();
  const auto nodeFields = t.fieldsOf(n);
  // The loop below indexes nodeFields by the table's position, so the sizes must agree first.
  // Fields are compared in order as well as by name.
  ASSERT_EQ(nodeFields.size(), fields.size()) << where;
  size_t i = 0;
  for (const auto& f : fields) {
    std::string key(f.key());
    EXPECT_EQ(t.key(nodeFields[i]), key) << where << " field " << i;
    expectSame(t, t.node(nodeFields[i]), f.value().as_object(), where + "." + key);
    ++i;
  }
}

// Totals of the tree as walked from the root: a node reached along two paths is counted twice.
struct Counts {
  int keys = 0;
  int objects = 0;
};

// Also holds what the folded key lookup relies on: no object defines two
// keys that differ only in case.
void count(const Tree& t, const Node& n, Counts& c) {
  if (t.elem(n) != nullptr) count(t, *t.elem(n), c);
  if (n.kind != Kind::Object) return;
  ++c.objects;
  const auto fields = t.fieldsOf(n);
  for (size_t i = 0; i < fields.size(); ++i) {
    ++c.keys;
    // Looking only at earlier fields tests each pair once.
    for (size_t k = 0; k < i; ++k) {
      EXPECT_FALSE(typedjson::keyMatchesFolded(t.key(fields[i]), t.key(fields[k])))
          << t.key(fields[i]) << " and " << t.key(fields[k]);
    }
    count(t, t.node(fields[i]), c);
  }
}

TEST(OciTypes, ConfigTreeIsTheCommittedTable) {
  auto table = testsupport::loadTypeTable("oci-config-1.3.0-types.json");
  const Tree t = config();
  expectSame(t, t.rootNode(), table.at("root").as_object(), "config");
  Counts c;
  count(t, t.rootNode(), c);
  // Fixed totals catch what expectSame can't: a key lost from both the table and the tree.
  EXPECT_EQ(c.keys, 319);
  EXPECT_EQ(c.objects, 73);
}

TEST(OciTypes, StateTreeIsTheCommittedTable) {
  auto table = testsupport::loadTypeTable("oci-state-1.3.0-types.json");
  const Tree t = state();
  expectSame(t, t.rootNode(), table.at("root").as_object(), "state");
  Counts c;
  count(t, t.rootNode(), c);
  // Only the root is an object; a map or array node adds to neither total by itself.
  EXPECT_EQ(c.keys, 6);
  EXPECT_EQ(c.objects, 1);
}

}  // namespace
}  // namespace mervane::ocitypes
