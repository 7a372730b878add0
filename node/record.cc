/*
 * Loads and saves the per-route record as one JSON document. Reading checks the shape as it goes
 * and returns an error instead of a partly filled record; writing builds the same shape and hands
 * it to replaceFile. An absent file and a record without routes mean the same in both directions.
 */
#include "node/record.h"

#include <sys/stat.h>

#include <cerrno>

#include "node/files.h"
#include "node/formats.h"

namespace mervane::node {

namespace json = boost::json;

Result<Record> readRecord(const std::string& path) {
  auto text = readFileIfExists(path);
  if (!text) return text.error();
  Record record;
  // Only a missing file counts as an empty record; a file with no text in it fails in the parser.
  if (!*text) return record;
  auto doc = parseJsonObject(**text, path);
  if (!doc) return doc.error();
  const json::value* routes = doc->if_contains("routes");
  if (!routes || !routes->is_object()) return Error(path + ": no routes");
  for (const auto& m : routes->as_object()) {
    const json::object* r = m.value().if_object();
    // r is null when the route is not an object, so that case ends in the same error as a missing
    // file name.
    const json::value* file = r ? r->if_contains("file") : nullptr;
    if (!file || !file->is_string())
      return Error(path + ": route " + std::string(m.key()) + " has no file");
    RouteRecord route;
    route.file = file->as_string();
    // A missing list leaves changes empty, but one unreadable entry fails the whole read.
    if (const json::value* changes = r->if_contains("changes"); changes && changes->is_array()) {
      for (const auto& c : changes->as_array()) {
        auto change = changeFromJson(c);
        if (!change) return Error::wrap(path + ": route " + std::string(m.key()), change.error());
        route.changes.push_back(std::move(*change));
      }
    }
    if (const json::value* created = r->if_contains("created"); created && created->is_array()) {
      for (const auto& f : created->as_array()) {
        // Entries that are not strings are passed over.
        if (f.is_string()) route.created.emplace_back(f.as_string());
      }
    }
    record.routes[m.key()] = std::move(route);
  }
  return record;
}

Result<void> writeRecord(const std::string& path, const Record& record) {
  if (record.routes.empty()) return removeFile(path);
  json::object routes;
  for (const auto& [name, route] : record.routes) {
    json::array changes;
    for (const auto& c : route.changes) changes.push_back(changeToJson(c));
    json::array created;
    for (const auto& f : route.created) created.emplace_back(f);
    routes[name] = json::object{
        {"file", route.file}, {"changes", std::move(changes)}, {"created", std::move(created)}};
  }
  json::object doc{{"routes", std::move(routes)}};
  std::string dir = dirName(path);
  // Makes only the last directory; its parent must exist. EEXIST is the usual case after the first
  // write.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Error::path("mkdir", dir, errno);
  // 0644 counts only for a new file, as replaceFile keeps the mode of an existing one.
  auto r = replaceFile(path, writeJson(doc), 0644, Backup::None);
  if (!r) return r.error();
  return {};
}

}  // namespace mervane::node
