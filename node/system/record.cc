#include "node/system/record.h"

#include "node/documents/formats.h"
#include "node/system/files.h"
#include "node/system/transaction.h"

namespace mervane::node {

namespace json = boost::json;

namespace {

std::optional<std::string> optionalText(const json::object& o, std::string_view name) {
  const json::value* v = o.if_contains(name);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

Result<FileChanges> fileFromJson(const json::object& o, const std::string& where) {
  FileChanges f;
  const json::value* file = o.if_contains("file");
  if (!file || !file->is_string()) return Error(where + " has no file");
  f.file = file->as_string();
  if (const json::value* changes = o.if_contains("changes"); changes && changes->is_array()) {
    for (const auto& c : changes->as_array()) {
      auto change = changeFromJson(c);
      if (!change) return Error::wrap(where, change.error());
      f.changes.push_back(std::move(*change));
    }
  }
  f.before = optionalText(o, "before");
  f.after = optionalText(o, "after");
  return f;
}

}  // namespace

FileChanges& RouteRecord::in(const std::string& file) {
  for (auto& f : files) {
    if (f.file == file) return f;
  }
  files.push_back({file, {}, std::nullopt, std::nullopt});
  return files.back();
}

Result<Record> parseRecord(const std::optional<std::string>& text, const std::string& path) {
  Record record;
  if (!text) return record;
  auto doc = parseJsonObject(*text, path);
  if (!doc) return doc.error();
  const json::value* routes = doc->if_contains("routes");
  if (!routes || !routes->is_object()) return Error(path + ": no routes");
  for (const auto& m : routes->as_object()) {
    std::string where = path + ": route " + std::string(m.key());
    const json::object* r = m.value().if_object();
    if (!r) return Error(where + " is not an object");
    RouteRecord route;
    if (const json::value* files = r->if_contains("files"); files && files->is_array()) {
      for (const auto& f : files->as_array()) {
        if (!f.is_object()) return Error(where + ": a file entry that is not an object");
        auto entry = fileFromJson(f.as_object(), where);
        if (!entry) return entry.error();
        route.files.push_back(std::move(*entry));
      }
    } else {
      // The form of earlier versions: one file, its changes beside it.
      auto entry = fileFromJson(*r, where);
      if (!entry) return entry.error();
      route.files.push_back(std::move(*entry));
    }
    if (const json::value* created = r->if_contains("created"); created && created->is_array()) {
      for (const auto& f : created->as_array()) {
        if (f.is_string()) route.created.emplace_back(f.as_string());
      }
    }
    record.routes[m.key()] = std::move(route);
  }
  return record;
}

Result<Record> readRecord(const std::string& path) {
  auto text = readFileIfExists(path);
  if (!text) return text.error();
  return parseRecord(*text, path);
}

Result<Record> readRecord(Transaction& tx, const std::string& path) {
  auto text = tx.read(path);
  if (!text) return text.error();
  return parseRecord(*text, path);
}

Result<void> writeRecord(Transaction& tx, const std::string& path, const Record& record) {
  if (record.routes.empty()) {
    auto r = tx.remove(path);
    if (!r) return r.error();
    return {};
  }
  json::object routes;
  for (const auto& [name, route] : record.routes) {
    json::array files;
    for (const auto& f : route.files) {
      json::array changes;
      for (const auto& c : f.changes) changes.push_back(changeToJson(c));
      json::object o{{"file", f.file}, {"changes", std::move(changes)}};
      if (f.before) o["before"] = *f.before;
      if (f.after) o["after"] = *f.after;
      files.push_back(std::move(o));
    }
    json::array created;
    for (const auto& f : route.created) created.emplace_back(f);
    routes[name] = json::object{{"files", std::move(files)}, {"created", std::move(created)}};
  }
  auto r = tx.write(path, writeJson(json::object{{"routes", std::move(routes)}}), 0644, false);
  if (!r) return r.error();
  return {};
}

}  // namespace mervane::node
