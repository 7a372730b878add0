/*
 * Turns a route's key changes into file text and back. recordChanges keeps the texts around an
 * edit, and undoneText later uses them to choose between restoring, removing and editing the file.
 * When no line edit is possible the tree is written out, so doc must already hold the wanted
 * result.
 */
#include "node/routes/route_parts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "node/documents/formats.h"
#include "node/documents/textedit.h"
#include "node/routes/hookfiles.h"

namespace mervane::node {

namespace json = boost::json;

bool isExecutableFile(const std::string& path) {
  struct stat st;
  // stat follows links, so a linked program counts; a directory can pass X_OK too, hence the
  // regular-file test.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

Result<void> requireHook(const NodePaths& paths) {
  if (!isExecutableFile(paths.hook)) {
    return Error("the hook " + paths.hook + " is not installed (" + installFix() + ")");
  }
  return {};
}

Result<void> requireCdiFile(const NodePaths& paths) {
  auto files = cdiFilesOfHook(paths);
  if (!files) return files.error();
  if (files->empty()) {
    std::string dirs;
    for (const auto& d : paths.cdiDirs) dirs += (dirs.empty() ? "" : " or ") + d;
    return Error("no CDI file in " + dirs + " names the hook " + paths.hook +
                 " (the package puts /etc/cdi/mervane.json there: " + installFix() + ")");
  }
  return {};
}

std::string withBackup(const std::string& line, const std::string& backup) {
  return backup.empty() ? line : line + " (the old file: " + backup + ")";
}

std::string editedText(const std::optional<std::string>& old, const std::vector<Change>& changes,
                       const json::object& doc, bool toml, bool* rewritten) {
  std::string from = old.value_or("");
  // Empty text is not JSON, so a missing or empty file is edited as an empty object; empty TOML is
  // valid.
  auto t = toml ? editTomlText(from, changes, doc)
                : editJsonText(from.empty() ? "{}\n" : from, changes, doc);
  *rewritten = !t.has_value() && old.has_value();
  if (t) return *t;
  return toml ? writeToml(doc) : writeJson(doc);
}

void recordChanges(RouteRecord& rec, const std::string& file,
                   const std::optional<std::string>& before, const std::string& after,
                   const std::vector<Change>& changes) {
  FileChanges& f = rec.in(file);
  // Later calls move only after: with A to B, then B to C, the record holds A and C, and undo
  // returns to A.
  if (f.changes.empty()) {
    f.before = before;
    f.after = after;
  } else if (f.after && before && *f.after == *before) {
    f.after = after;
  } else {
    // Someone else wrote the file between two calls; restoring before would lose their edit, so
    // undo must go by keys.
    f.before.reset();
    f.after.reset();
  }
  f.changes.insert(f.changes.end(), changes.begin(), changes.end());
}

void reportKept(const Undo& undo, const std::string& file, Outcome& outcome) {
  for (const auto& c : undo.kept) {
    outcome.lines.push_back(file + ": left " + keyText(c.key) +
                            " as it is: it was changed after mervane-node enable");
  }
}

bool created(const RouteRecord& rec, const std::string& file) {
  return std::find(rec.created.begin(), rec.created.end(), file) != rec.created.end();
}

std::optional<std::string> undoneText(const FileChanges& f, const RouteRecord& rec,
                                      const std::string& now, const Undo& undo,
                                      const json::object& doc, bool toml, bool* rewritten) {
  *rewritten = false;
  // before is empty where there was no file, so this return can also mean removal.
  if (f.after && now == *f.after) return f.before;
  // A file that was there before enable stays, even when the undo leaves it empty.
  if (doc.empty() && created(rec, f.file)) return std::nullopt;
  auto t = toml ? undoTomlText(now, undo.undone, doc) : undoJsonText(now, undo.undone, doc);
  if (t) return t;
  *rewritten = true;
  return toml ? writeToml(doc) : writeJson(doc);
}

}  // namespace mervane::node
