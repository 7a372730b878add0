// Configuration documents as mervane-node edits them: a JSON object tree.
//
// containerd's config.toml is read into the same tree (node/toml.h), so that
// one set of edits, and one record of them, serves both daemons. A key is the
// path of names from the top of the document to a value.
//
// An edit is recorded as Changes: the key, the value before (absent when the
// key was not there) and the value after (absent when the edit removed it).
// Where a key's tables did not exist, the change is made, and recorded, at
// the first missing table, with the whole new subtree as its value: undoing
// it then removes exactly the tables the edit created.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace mervane::node {

using Key = std::vector<std::string>;

struct Change {
  Key key;
  std::optional<boost::json::value> before;
  std::optional<boost::json::value> after;
};

// The key as TOML writes it: names joined by ".", each quoted when it is not
// a bare key (plugins."io.containerd.grpc.v1.cri".enable_cdi).
std::string keyText(const Key& key);

// The value at key, or nothing when a name on the way is missing or a value
// on the way is not an object.
std::optional<boost::json::value> valueAt(const boost::json::object& doc, const Key& key);

// Makes doc hold every (key, value) of want, in order, and returns the
// changes made (none for a key that already holds its value). Fails,
// leaving doc unchanged, when a value on a key's way is not an object:
// "<key text> is not a table".
Result<std::vector<Change>> setValues(boost::json::object& doc,
                                      const std::vector<std::pair<Key, boost::json::value>>& want);

// What undoing a list of changes did: the changes undone, and those left
// because the value at their key is no longer the one the change made (the
// operator changed it since).
struct Undo {
  std::vector<Change> undone;
  std::vector<Change> kept;
};

// Undoes changes in reverse order: where a key still holds the change's
// after value (or is still absent, for a removal), it gets its before value
// back, or is removed when it had none. A table the change made that holds
// other keys now loses only the tables within it that are still exactly as
// the change made them (undone, each as a change of its own); the rest of
// it is kept.
Undo undoChanges(boost::json::object& doc, const std::vector<Change>& changes);

// The record of a change as JSON: {"key": [...], "before": v, "after": v},
// an absent value left out; and back. The reader fails on anything else.
boost::json::value changeToJson(const Change& change);
Result<Change> changeFromJson(const boost::json::value& v);

}  // namespace mervane::node
