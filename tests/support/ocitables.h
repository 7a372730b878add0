// Test helpers: the committed OCI type tables (json/oci-*-types.json) as JSON, and the
// places they define, each with a document that puts a value there.
#pragma once

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <vector>

#include "tests/support/tree.h"

namespace mervane::testsupport {

inline boost::json::object loadTypeTable(const std::string& file) {
  return boost::json::parse(readFile(std::string(MERVANE_OCI_TABLES_DIR) + "/" + file)).as_object();
}

// One value place reached through object fields, array elements and map
// members (the first element of every array, the member "m" of every map).
struct Place {
  struct Step {
    enum { Field, Elem, Member } kind;
    std::string key;  // Field
  };
  std::vector<Step> steps;
  const boost::json::object* node;  // the table node of the value there

  // The document that holds value (JSON text) at this place, keys written
  // with fold applied.
  std::string document(const std::string& value, std::string (*fold)(std::string) = nullptr) const {
    std::string doc = value;
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
      switch (it->kind) {
        case Step::Field:
          doc = "{\"" + (fold ? fold(it->key) : it->key) + "\":" + doc + "}";
          break;
        case Step::Elem:
          doc = "[" + doc + "]";
          break;
        case Step::Member:
          doc = "{\"m\":" + doc + "}";
          break;
      }
    }
    return doc;
  }

  // The place as the reader's faults name it.
  std::string name() const {
    std::string s;
    for (const Step& st : steps) {
      if (st.kind == Step::Field) s.append(s.empty() ? "" : ".").append(st.key);
      if (st.kind == Step::Elem) s.append("[0]");
      if (st.kind == Step::Member) s.append("[\"m\"]");
    }
    return s;
  }
};

inline std::string nodeType(const boost::json::object& node) {
  return std::string(node.at("type").as_string());
}

// Every place in the tree below node, in table order; with fieldsOnly, only
// the places of object fields (the table's key paths).
inline void collectPlaces(const boost::json::object& node, Place at, bool fieldsOnly,
                          std::vector<Place>& out) {
  const std::string type = nodeType(node);
  if (!at.steps.empty() && (!fieldsOnly || at.steps.back().kind == Place::Step::Field)) {
    at.node = &node;
    out.push_back(at);
  }
  auto down = [&](Place::Step st, const boost::json::object& child) {
    Place next = at;
    next.steps.push_back(std::move(st));
    collectPlaces(child, next, fieldsOnly, out);
  };
  if (type == "array") down({Place::Step::Elem, ""}, node.at("items").as_object());
  if (type == "map") down({Place::Step::Member, ""}, node.at("values").as_object());
  if (type == "object") {
    for (const auto& f : node.at("fields").as_object()) {
      down({Place::Step::Field, std::string(f.key())}, f.value().as_object());
    }
  }
}

inline std::vector<Place> tablePlaces(const boost::json::object& table, bool fieldsOnly) {
  std::vector<Place> out;
  collectPlaces(table.at("root").as_object(), Place{}, fieldsOnly, out);
  return out;
}

}  // namespace mervane::testsupport
