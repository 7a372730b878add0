#include "node/documents/document.h"

#include <boost/json/serialize.hpp>

namespace mervane::node {

namespace json = boost::json;

namespace {

bool isBareKey(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The object at the end of key's first n names, or nullptr.
json::object* objectAt(json::object& doc, const Key& key, size_t n) {
  json::object* at = &doc;
  for (size_t i = 0; i < n; ++i) {
    auto it = at->find(key[i]);
    if (it == at->end() || !it->value().is_object()) return nullptr;
    at = &it->value().as_object();
  }
  return at;
}

Key prefix(const Key& key, size_t n) {
  return Key(key.begin(), key.begin() + static_cast<long>(n));
}

}  // namespace

std::string keyText(const Key& key) {
  std::string out;
  for (const auto& name : key) {
    if (!out.empty()) out += '.';
    // A JSON string is a TOML basic string: the same escapes.
    out += isBareKey(name) ? name : json::serialize(json::value(name));
  }
  return out;
}

std::optional<json::value> valueAt(const json::object& doc, const Key& key) {
  if (key.empty()) return json::value(doc);
  const json::object* at = objectAt(const_cast<json::object&>(doc), key, key.size() - 1);
  if (!at) return std::nullopt;
  auto it = at->find(key.back());
  if (it == at->end()) return std::nullopt;
  return it->value();
}

Result<std::vector<Change>> setValues(json::object& doc,
                                      const std::vector<std::pair<Key, json::value>>& want) {
  // Every key is checked on a copy first, so that a failure leaves doc as it was.
  json::object work = doc;
  std::vector<Change> changes;
  for (const auto& [key, value] : want) {
    json::object* at = &work;
    size_t i = 0;
    for (; i + 1 < key.size(); ++i) {
      auto it = at->find(key[i]);
      if (it == at->end()) break;
      if (!it->value().is_object()) return Error(keyText(prefix(key, i + 1)) + " is not a table");
      at = &it->value().as_object();
    }
    if (i + 1 < key.size()) {
      // key[i] is the first missing table: the new subtree goes there.
      json::value subtree = value;
      for (size_t j = key.size() - 1; j > i; --j) {
        json::object wrap;
        wrap[key[j]] = std::move(subtree);
        subtree = std::move(wrap);
      }
      (*at)[key[i]] = subtree;
      changes.push_back({prefix(key, i + 1), std::nullopt, std::move(subtree)});
      continue;
    }
    auto it = at->find(key.back());
    if (it != at->end() && it->value() == value) continue;
    std::optional<json::value> before;
    if (it != at->end()) before = it->value();
    (*at)[key.back()] = value;
    changes.push_back({key, std::move(before), value});
  }
  doc = std::move(work);
  return changes;
}

namespace {

// A table the route made that holds more now (another runtime, an option
// the operator set): the parts of it that are still only the route's go,
// the rest stays as it is, the route's plain values in it too, since the
// table they are in is now in use by someone else.
void undoMadeTable(json::object& doc, const Key& key, const json::object& made, Undo& undo) {
  json::object* cur = objectAt(doc, key, key.size());
  if (!cur) return;
  // Reported: a table that holds keys the route did not set, or a value of
  // the route's that someone changed; not one kept only for what is in it.
  bool report = false;
  for (const auto& m : *cur) report = report || !made.contains(m.key());
  for (const auto& m : made) {
    Key sub = key;
    sub.emplace_back(m.key());
    auto it = cur->find(m.key());
    if (it == cur->end()) continue;
    if (!m.value().is_object() || !it->value().is_object()) {
      report = report || it->value() != m.value();
      continue;
    }
    if (it->value() == m.value()) {
      cur->erase(m.key());
      undo.undone.push_back({sub, std::nullopt, m.value()});
    } else {
      undoMadeTable(doc, sub, m.value().as_object(), undo);
      cur = objectAt(doc, key, key.size());
    }
  }
  if (report) undo.kept.push_back({key, std::nullopt, json::value(made)});
}

}  // namespace

Undo undoChanges(json::object& doc, const std::vector<Change>& changes) {
  Undo undo;
  for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
    const Change& c = *it;
    auto now = valueAt(doc, c.key);
    if (now != c.after) {
      if (!c.before && c.after && c.after->is_object() && now && now->is_object()) {
        undoMadeTable(doc, c.key, c.after->as_object(), undo);
      } else {
        undo.kept.push_back(c);
      }
      continue;
    }
    json::object* parent = objectAt(doc, c.key, c.key.size() - 1);
    if (c.before) {
      if (!parent) {
        // The tables on the way are gone: put them back around the value.
        auto r = setValues(doc, {{c.key, *c.before}});
        if (!r) {
          undo.kept.push_back(c);
          continue;
        }
      } else {
        (*parent)[c.key.back()] = *c.before;
      }
    } else if (parent) {
      parent->erase(c.key.back());
    }
    undo.undone.push_back(c);
  }
  return undo;
}

json::value changeToJson(const Change& change) {
  json::object o;
  json::array key;
  for (const auto& name : change.key) key.emplace_back(name);
  o["key"] = std::move(key);
  if (change.before) o["before"] = *change.before;
  if (change.after) o["after"] = *change.after;
  return o;
}

Result<Change> changeFromJson(const json::value& v) {
  const json::object* o = v.if_object();
  const json::value* key = o ? o->if_contains("key") : nullptr;
  if (!key || !key->is_array() || key->as_array().empty()) return Error("a change without a key");
  Change c;
  for (const auto& name : key->as_array()) {
    if (!name.is_string()) return Error("a change whose key is not a list of names");
    c.key.emplace_back(name.as_string());
  }
  if (const auto* b = o->if_contains("before")) c.before = *b;
  if (const auto* a = o->if_contains("after")) c.after = *a;
  if (!c.before && !c.after) return Error("a change with neither a before nor an after value");
  return c;
}

}  // namespace mervane::node
