// containerd's two routes: the runtime handler "mervane" (containerd-handler)
// and CDI in its CRI plugin (containerd-cdi), their set-up, take-down and
// check, and the daemon's own part of the check.
#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <functional>
#include <memory>

#include "node/documents/formats.h"
#include "node/routes/containerd.h"
#include "node/routes/distribution.h"
#include "node/routes/engine.h"
#include "node/routes/hookfiles.h"
#include "node/routes/layout.h"
#include "node/routes/route_parts.h"
#include "node/system/exec.h"
#include "node/system/files.h"
#include "node/system/transaction.h"

namespace mervane::node {

namespace json = boost::json;

namespace {

// Every wanted value (its key as the dump names it), pruned as the dump
// shows it, is what containerd reads. The version line is no setting: the
// dump of containerd 2 says 3 whatever the file says.
Result<void> expectEffective(const json::object& dump, const Wants& wants, const std::string& owner,
                             const CriLayout& file, const CriLayout& shown) {
  for (const auto& [fileKey, value] : wants) {
    if (fileKey == Key{"version"}) continue;
    Key key = inLayout(fileKey, file, shown);
    auto now = valueAt(dump, key);
    if (!now || withoutZeroValues(*now) != withoutZeroValues(value)) {
      return Error("containerd would not take " + keyText(key) + " from " + owner);
    }
  }
  return {};
}

// What the trial of any containerd route's change must show: the effective
// configuration changed only in the route's own keys (as the dump names
// them); the version line and the list of files read are no settings (and
// containerd 1.6 lists the imports in no fixed order).
TrialWants trialWantsOf(Route route, std::vector<Key> own) {
  TrialWants w;
  w.route = std::string(routeName(route));
  w.routeKeys = {{"version"}, {"imports"}};
  for (auto& k : own) w.routeKeys.push_back(std::move(k));
  return w;
}

// Whether an absolute pattern among config.toml's imports finds path.
bool matchedByImport(const ContainerdConfig& cfg, const std::string& path) {
  const json::value* imports = cfg.mainDoc.if_contains("imports");
  if (!imports || !imports->is_array()) return false;
  for (const auto& e : imports->as_array()) {
    if (!e.is_string()) continue;
    std::string entry(e.as_string());
    if (!entry.starts_with("/") || entry.find('*') == std::string::npos) continue;
    if (::fnmatch(entry.c_str(), path.c_str(), FNM_PATHNAME) == 0) return true;
  }
  return false;
}

// Where containerd 2 would read a drop-in of mervane-node's own without a
// change to config.toml: mervane.toml in the directory of an absolute
// pattern of its imports that finds that name ("conf.d/*.toml"), while no
// such file is there. containerd 2.1.9 has no default import, so a
// config.toml without such a pattern has none.
std::optional<std::string> ownDropIn(const ContainerdConfig& cfg) {
  const json::value* imports = cfg.mainDoc.if_contains("imports");
  if (!imports || !imports->is_array()) return std::nullopt;
  for (const auto& e : imports->as_array()) {
    if (!e.is_string()) continue;
    std::string dir = dirName(std::string(e.as_string()));
    if (dir.find_first_of("*?[") != std::string::npos) continue;
    std::string path = dir + "/mervane.toml";
    if (matchedByImport(cfg, path) && ::access(path.c_str(), F_OK) != 0) return path;
  }
  return std::nullopt;
}

// Where the parse-proof's candidates go: never beside the configuration,
// where an import pattern of the daemon could read one that a killed run
// left (a glob such as conf.d/* finds dot files too).
constexpr const char* kCandidates = "/tmp/config.toml";

// The configuration containerd would run with once owner held text: the
// candidate read in owner's place, merged with config.toml and every other
// import as containerd merges them. Nothing to try (an empty object) when
// owner is a file containerd does not read. Every import is spelled out by
// its path in the candidate config.toml, so that the candidates can live
// away from the configuration.
Result<json::object> tryContainerd(const ContainerdConfig& cfg, const std::string& owner,
                                   const std::string& text) {
  json::array files;
  if (owner == cfg.main) {
    auto doc = parseToml(text, owner);
    if (!doc) return doc.error();
    for (const auto& f : cfg.imports) files.emplace_back(f.path);
    if (!cfg.imports.empty() || doc->contains("imports")) (*doc)["imports"] = std::move(files);
    auto candidate = TempFile::beside(kCandidates, writeToml(*doc));
    if (!candidate) return candidate.error();
    return containerdDump(candidate->path());
  }
  // The owner's own imports are among config.toml's spelled-out list
  // already, in their order.
  auto ownerDoc = parseToml(text, owner);
  if (!ownerDoc) return ownerDoc.error();
  ownerDoc->erase("imports");
  auto candidate = TempFile::beside(kCandidates, writeToml(*ownerDoc));
  if (!candidate) return candidate.error();
  bool imported = false;
  for (const auto& f : cfg.imports) {
    imported = imported || f.path == owner;
    files.emplace_back(f.path == owner ? candidate->path() : f.path);
  }
  if (!imported) {
    // A file that is not there yet, which a pattern of config.toml's imports
    // will find: it goes among the files of its directory in the glob's
    // (sorted) order.
    if (::access(owner.c_str(), F_OK) == 0 || !matchedByImport(cfg, owner)) return json::object();
    size_t at = cfg.imports.size();
    for (size_t i = 0; i < cfg.imports.size(); ++i) {
      const std::string& p = cfg.imports[i].path;
      if (dirName(p) == dirName(owner) && p > owner) {
        at = i;
        break;
      }
    }
    files.insert(files.begin() + static_cast<std::ptrdiff_t>(at), json::value(candidate->path()));
  }
  // config.toml with its imports spelled out, the candidate among them in
  // owner's place: a pattern would find the file itself, not the candidate.
  json::object main = cfg.mainDoc;
  main["imports"] = std::move(files);
  auto mainCandidate = TempFile::beside(kCandidates, writeToml(main));
  if (!mainCandidate) return mainCandidate.error();
  return containerdDump(mainCandidate->path());
}

// The file of a route's own in conf.d or a distribution's drop-in
// directory: the layout's (mervane.toml) for the handler, beside it
// mervane-cdi.toml for CDI. Each route in a file of its own: the take-down
// of one gives back its file whole, and never a key, a version line or a
// file that the other still needs.
std::string ownFileOf(const Layout& where, Route route) {
  if (route != Route::ContainerdCdi) return where.routeFile;
  return dirName(where.routeFile) + "/mervane-cdi.toml";
}

// The directories a route's files need that are not there (a drop-in
// directory, conf.d, /etc/containerd on a k3s node): made through the run's
// transaction before the trial and the write (a run that fails removes
// them again), recorded with a trailing slash so that the take-down
// removes them once empty, and removed at once where the route is not
// written after all.
struct MadeDirs {
  std::vector<std::string> dirs;  // outermost first
  bool keep = false;
  Result<void> ensure(Transaction& tx, const std::string& dir) {
    auto made = tx.makeDir(dir);
    if (!made) return made.error();
    dirs.insert(dirs.end(), made->begin(), made->end());
    return {};
  }
  Result<void> forPlan(Transaction& tx, const Plan& plan) {
    for (const auto& step : plan.steps) {
      if (!step.text) continue;
      if (auto r = ensure(tx, dirName(step.path)); !r) return r;
    }
    return {};
  }
  // The directories made, in rec; and those another route of record made
  // that hold one of plan's files: shared, each goes with the last route
  // that has a file there.
  void record(RouteRecord& rec, const Record& record, const Plan& plan) {
    keep = true;
    std::vector<std::string> all = dirs;
    for (const auto& [name, other] : record.routes) {
      if (&other == &rec) continue;  // rec is record's own entry
      for (const auto& c : other.created) {
        if (!c.ends_with("/")) continue;
        std::string d = c.substr(0, c.size() - 1);
        for (const auto& step : plan.steps) {
          if (step.text && step.path.starts_with(c)) all.push_back(d);
        }
      }
    }
    std::stable_sort(all.begin(), all.end(), [](const std::string& a, const std::string& b) {
      return a.size() < b.size();
    });
    for (const auto& d : all) {
      if (!created(rec, d + "/")) rec.created.push_back(d + "/");
    }
  }
  ~MadeDirs() {
    if (keep) return;
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) ::rmdir(it->c_str());
  }
};

// A directory the route made goes once it holds nothing (innermost first),
// through the run's transaction (a run that fails makes it again): the node
// is as it was before enable.
// One that another route of the record has too stays for that route.
Result<void> removeMadeDirs(Route route, const NodePaths& paths, const RouteRecord& rec,
                            Transaction& tx, Outcome& outcome) {
  auto record = readRecord(tx, paths.record);
  if (!record) return record.error();
  for (auto it = rec.created.rbegin(); it != rec.created.rend(); ++it) {
    if (!it->ends_with("/")) continue;
    bool shared = false;
    for (const auto& [name, other] : record->routes) {
      shared = shared || (name != routeName(route) && created(other, *it));
    }
    if (shared) continue;
    std::string dir = it->substr(0, it->size() - 1);
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) continue;
    auto removed = tx.removeDir(dir);
    if (!removed) return removed.error();
    outcome.lines.push_back(*removed ? "removed " + dir + "/ (mervane-node made it)"
                                     : "left " + dir + "/: it holds files of others now");
  }
  return {};
}

// The installed containerd and its configuration, as far as mervane-node
// knows them: the release, config.toml with its imports, and the layout of
// those files.
struct Containerd {
  ContainerdRelease release;
  ContainerdConfig cfg;
  const CriLayout* file;
};

Result<Containerd> supportedContainerd(const NodePaths& paths) {
  auto v = containerdVersion();
  if (!v) return v.error();
  auto release = containerdRelease(*v);
  if (!release) return release.error();
  auto cfg = readContainerdConfig(paths.containerdConfig);
  if (!cfg) return cfg.error();
  auto layout = configLayout(*cfg, *release);
  if (!layout) return layout.error();
  const CriLayout* file = &effectiveLayout(*cfg, *release, **layout);
  return Containerd{std::move(*release), std::move(*cfg), file};
}

// What a route wants of the file whose CRI settings containerd uses: its
// keys, in that file's version (nothing: the route is there already), and a
// line to say where nothing is to change for another reason.
struct RouteKeys {
  Wants wants;
  std::string note;
};

// A file of the route's own, written before the configuration that names it.
struct OwnFile {
  FileStep step;
  bool isNew = false;  // not there before: the route made it
};

// A containerd route's plan: what it needs of the node, the keys it wants
// and the files of its own, and whether it may live in a drop-in of
// mervane-node's own. The engine (enableContainerd) does the rest for
// every route alike: it reads the files, edits the text, proves the edit by
// parsing and by containerd's trial, writes and records.
struct ContainerdRoutePlan {
  Route route;
  Result<void> (*require)(const Containerd& node, const NodePaths& paths);
  Result<RouteKeys> (*keys)(const Containerd& node, const json::object& dump,
                            const json::object& owner, const NodePaths& paths);
  Result<std::vector<OwnFile>> (*files)(const NodePaths& paths, Transaction& tx);
  bool ownDropIn;  // on key-merging containerd, into mervane-node's own drop-in
  // What its trial must show, after enable (true) or disable.
  TrialWants (*trialWants)(const CriLayout& shown, bool enable);
  // disable: what refuses the take-down (nullptr: nothing), and what it
  // takes out of a file beyond the recorded changes (nullptr: nothing).
  Result<void> (*mayGo)(const Containerd& node, const NodePaths& paths);
  void (*takeOut)(const CriLayout& layout, const FileChanges& f, const json::object& parsed,
                  json::object& doc, Undo& undo, Outcome& outcome);
};

// ---- containerd-handler: the runtime handler "mervane" and its base spec.

Result<void> handlerRequires(const Containerd&, const NodePaths& paths) {
  return requireHook(paths);
}

Result<RouteKeys> handlerKeys(const Containerd& node, const json::object& dump,
                              const json::object& owner, const NodePaths& paths) {
  const CriLayout& shown = *node.release.dump;
  auto existing =
      valueAt(dump, criKey(shown, {"containerd", "runtimes", kHandlerName, "base_runtime_spec"}));
  if (existing && !(existing->is_string() && existing->as_string() == paths.baseSpec)) {
    return Error("containerd already has a runtime handler " + std::string(kHandlerName) +
                 " with another base runtime spec (" + json::serialize(*existing) +
                 "): mervane-node leaves it as it is");
  }
  auto h = handlerWants(owner, dump, paths.baseSpec, node.release, *node.file);
  if (!h) return h.error();
  return RouteKeys{existing ? Wants{} : std::move(*h), ""};
}

Result<std::vector<OwnFile>> handlerFiles(const NodePaths& paths, Transaction& tx) {
  auto defaultSpec = runProgram({nodeLayout().ctr, "oci", "spec"});
  if (!defaultSpec) return defaultSpec.error();
  if (defaultSpec->status != 0) return Error("ctr oci spec: " + lastLines(defaultSpec->err, 2));
  auto spec = baseSpecWithHook(defaultSpec->out, paths.hook);
  if (!spec) return spec.error();
  std::string text = writeJson(*spec);
  auto old = tx.read(paths.baseSpec);
  if (!old) return old.error();
  if (*old == text) return std::vector<OwnFile>{};
  return std::vector<OwnFile>{
      {{paths.baseSpec,
        text,
        0644,
        {"wrote " + paths.baseSpec + ": containerd's default spec with the hook"}},
       !old->has_value()}};
}

TrialWants handlerTrialWants(const CriLayout& shown, bool enable) {
  TrialWants w = trialWantsOf(Route::ContainerdHandler,
                              {criKey(shown, {"containerd", "runtimes", kHandlerName})});
  w.handler = enable ? HandlerAfter::Present : HandlerAfter::Absent;
  return w;
}

// ---- containerd-cdi: CDI in the CRI plugin.

Result<void> cdiRequires(const Containerd& node, const NodePaths& paths) {
  if (!node.release.cdi) {
    return Error("containerd " + node.release.version.text +
                 " has no CDI (containerd 1.7 and later have it): use mervane-node enable "
                 "containerd-handler");
  }
  if (auto r = requireHook(paths); !r) return r.error();
  return requireCdiFile(paths);
}

Result<RouteKeys> cdiKeys(const Containerd& node, const json::object& dump,
                          const json::object& owner, const NodePaths& paths) {
  std::string cdiDir = paths.cdiDirs.front();
  auto files = cdiFilesOfHook(paths);
  if (!files) return files.error();
  if (!files->empty()) cdiDir = dirName(files->front().first);
  RouteKeys k{cdiWants(dump, cdiDir, *node.release.dump, *node.file), ""};
  if (k.wants.empty() && node.release.cdiByDefault &&
      !valueAt(owner, criKey(*node.file, {"enable_cdi"}))) {
    k.note = "containerd-cdi: containerd " + node.release.version.text +
             " has CDI on by default (enable_cdi = true, " + cdiDir +
             " in cdi_spec_dirs): nothing to change";
  }
  return k;
}

TrialWants cdiTrialWants(const CriLayout& shown, bool enable) {
  TrialWants w = trialWantsOf(Route::ContainerdCdi,
                              {criKey(shown, {"enable_cdi"}), criKey(shown, {"cdi_spec_dirs"})});
  w.cdi = enable;
  return w;
}

Result<std::vector<OwnFile>> noFiles(const NodePaths&, Transaction&) {
  return std::vector<OwnFile>{};
}

// The handler's take-down of a file, after the recorded changes are undone
// in doc: the handler's own table goes whole, with the operator's lines in
// it named; what enable put beside it stays while it is needed.
void handlerTakeOut(const CriLayout& layout, const FileChanges& f, const json::object& parsed,
                    json::object& doc, Undo& undo, Outcome& outcome) {
  // What enable added beside the handler's table (the default runtime's,
  // where a runtimes table replaces containerd's list) stays while other
  // runtimes are in that table and the default runtime is not.
  auto def = valueAt(doc, criKey(layout, {"containerd", "default_runtime_name"}));
  std::string defName = def && def->is_string() ? std::string(def->as_string()) : "runc";
  Key runtimesKey = criKey(layout, {"containerd", "runtimes"});
  Key defKey = criKey(layout, {"containerd", "runtimes", defName});
  Key ownKey = criKey(layout, {"containerd", "runtimes", kHandlerName});
  auto runtimes = valueAt(doc, runtimesKey);
  bool others = false;
  if (runtimes && runtimes->is_object()) {
    for (const auto& m : runtimes->as_object()) others = others || m.key() != kHandlerName;
  }
  if (others && !valueAt(doc, defKey)) {
    std::vector<Change> keep;
    for (const auto& c : f.changes) {
      bool forDefault =
          c.key.size() >= defKey.size() && std::equal(defKey.begin(), defKey.end(), c.key.begin());
      if (!forDefault) keep.push_back(c);
    }
    doc = parsed;
    undo = undoChanges(doc, keep);
  }
  // The handler's own table goes whole, with whatever was added to it
  // since: a table left behind keeps the route in effect.
  if (auto own = valueAt(doc, ownKey)) {
    // The lines of the table that are not enable's: added or changed
    // since, by the operator.
    std::optional<json::value> madeTable;
    for (const auto& c : f.changes) {
      if (!c.after || c.key.size() > ownKey.size() ||
          !std::equal(c.key.begin(), c.key.end(), ownKey.begin()))
        continue;
      Key rest(ownKey.begin() + static_cast<std::ptrdiff_t>(c.key.size()), ownKey.end());
      if (rest.empty()) {
        madeTable = *c.after;
      } else if (c.after->is_object()) {
        madeTable = valueAt(c.after->as_object(), rest);
      }
    }
    std::vector<std::pair<std::string, std::string>> leaves;
    std::function<void(const json::value&, const json::value*, Key)> walk =
        [&](const json::value& v, const json::value* made, Key at) {
          if (v.is_object() && !v.as_object().empty()) {
            for (const auto& m : v.as_object()) {
              Key next = at;
              next.push_back(std::string(m.key()));
              const json::value* sub =
                  made && made->is_object() ? made->as_object().if_contains(m.key()) : nullptr;
              walk(m.value(), sub, next);
            }
            return;
          }
          if (!made || *made != v) leaves.emplace_back(keyText(at), json::serialize(v));
        };
    walk(*own, madeTable ? &*madeTable : nullptr, ownKey);
    // As enable made it (no table before), so that the text edit takes
    // the table out; and with it each table above that enable made and
    // that is left empty (a runtimes table without runtimes would not
    // be containerd's list).
    Key at = ownKey;
    json::value made = *own;
    auto erase = [&](const Key& key) {
      json::object* table = &doc;
      for (size_t i = 0; i + 1 < key.size(); ++i) table = &(*table)[key[i]].as_object();
      table->erase(key.back());
    };
    erase(at);
    while (at.size() > 1) {
      Key up(at.begin(), at.end() - 1);
      auto above = valueAt(doc, up);
      bool byEnable = std::any_of(f.changes.begin(), f.changes.end(), [&](const Change& c) {
        // up is within a table that enable made
        return !c.before && c.key.size() <= up.size() &&
               std::equal(c.key.begin(), c.key.end(), up.begin());
      });
      if (!above || !above->is_object() || !above->as_object().empty() || !byEnable) break;
      json::object wrap;
      wrap[at.back()] = std::move(made);
      made = std::move(wrap);
      at = std::move(up);
      erase(at);
    }
    Change whole{at, std::nullopt, std::move(made)};
    for (const auto& [k, v] : leaves) {
      outcome.lines.push_back(f.file + ": removed " + k + " = " + v +
                              " with the handler's table (it was added after mervane-node "
                              "enable; the old file is in the backup)");
    }
    std::erase_if(undo.kept, [&](const Change& c) {
      return c.key.size() >= at.size() && std::equal(at.begin(), at.end(), c.key.begin());
    });
    undo.undone.push_back(std::move(whole));
  }
}

// Refuses to take the handler down while it is containerd's default runtime.
Result<void> handlerMayGo(const Containerd& node, const NodePaths& paths) {
  auto dump = containerdDump(paths.containerdConfig, node.file->version);
  if (!dump) return {};
  auto def = valueAt(*dump, criKey(*node.release.dump, {"containerd", "default_runtime_name"}));
  if (def && def->is_string() && def->as_string() == kHandlerName) {
    return Error("containerd's default runtime is " + std::string(kHandlerName) +
                 ": containerd would not start without it; set default_runtime_name in " +
                 node.cfg.criOwner(*node.file) + " to another handler first");
  }
  return {};
}

constexpr ContainerdRoutePlan kHandlerPlan{
    Route::ContainerdHandler, handlerRequires, handlerKeys,   handlerFiles, true,
    handlerTrialWants,        handlerMayGo,    handlerTakeOut};
constexpr ContainerdRoutePlan kCdiPlan{Route::ContainerdCdi, cdiRequires, cdiKeys, noFiles, false,
                                       cdiTrialWants,        nullptr,     nullptr};

Result<void> removeCreated(const Containerd& node, const NodePaths& paths, const RouteRecord& rec,
                           Transaction& tx, Outcome& outcome,
                           const std::optional<std::string>& rendered = std::nullopt);

// What disable's trial must show: the route's wants without it, but CDI
// left as it comes where containerd has it on by default and the route set
// no enable_cdi (only the directories of the CDI files): CDI was on before
// enable, and stays so.
TrialWants disableWants(const ContainerdRoutePlan& plan, const Containerd& node,
                        const RouteRecord& rec) {
  TrialWants wants = plan.trialWants(*node.release.dump, false);
  if (!wants.cdi || !node.release.cdiByDefault) return wants;
  for (const auto& f : rec.files) {
    for (const auto& c : f.changes) {
      if (!c.key.empty() && c.key.back() == "enable_cdi") return wants;
    }
  }
  wants.cdi = std::nullopt;
  return wants;
}

// ---- a distribution's template: the routes' lines after its base line.

// The base of the distribution's rendering as its rendered file shows it
// today, and its document. tmpl is the template as it is: the one that
// rendered the file, or, where the unit has not started since the route
// went in, that template without the route.
struct Base {
  std::string text;
  json::object doc;
};
Result<Base> renderedBase(const NodePaths& paths, const std::optional<std::string>& tmpl,
                          Transaction& tx) {
  auto rendered = tx.read(paths.containerdConfig);
  if (!rendered) return rendered.error();
  if (!*rendered) {
    return Error(paths.containerdConfig + " is not there: " + nodeLayout().unit +
                 " renders it when it starts; start it once, then try again");
  }
  auto base = baseOfRendered(**rendered, tmpl);
  if (!base && tmpl && templateHasRoute(*tmpl)) {
    auto without = templateWithoutRoute(*tmpl);
    if (without) base = baseOfRendered(**rendered, *without);
  }
  if (!base) return Error::wrap(paths.containerdConfig, base.error());
  auto doc = parseToml(*base, paths.containerdConfig + " (the base the template renders)");
  if (!doc) return doc.error();
  return Base{std::move(*base), std::move(*doc)};
}

// The lines every route of mervane-node holds in the template, but route's
// own: what the record says each other route put there.
Wants otherRoutesLines(const Record& record, Route route, const std::string& tmpl) {
  Wants wants;
  for (const auto& [name, rec] : record.routes) {
    if (name == routeName(route)) continue;
    for (const auto& f : rec.files) {
      if (f.file != tmpl) continue;
      for (const auto& c : f.changes) {
        if (c.after) wants.emplace_back(c.key, *c.after);
      }
    }
  }
  return wants;
}

// The template holding lines (nothing: the template as it was before
// mervane-node, or none), its rendering for the trial, into plan.
Result<void> planTemplate(const NodePaths& paths, const std::optional<std::string>& old,
                          const Wants& lines, const Base& base, Plan& plan, Outcome& outcome,
                          bool enable) {
  const Layout& where = nodeLayout();
  std::optional<std::string> text;
  if (lines.empty()) {
    if (!old || !templateHasRoute(*old)) return {};
    auto without = templateWithoutRoute(*old);
    if (!without) return Error::wrap(where.routeFile, without.error());
    text = *without;
  } else {
    auto edit = templateWithRoute(old, lines, base.doc);
    if (!edit) return Error::wrap(where.routeFile, edit.error());
    for (const auto& k : edit->skipped) {
      outcome.lines.push_back(where.routeFile + ": " + keyText(k) +
                              " is rendered already as the route needs it");
    }
    if (!edit->text.empty()) text = edit->text;
  }
  if (text == old) return {};
  FileStep step{where.routeFile, text, 0644, {}};
  std::string unit = where.unit.empty() ? std::string(kindName(where.kind)) : where.unit;
  if (!text) {
    step.lines.push_back("removed the template " + where.routeFile + " (mervane-node made it)");
  } else if (enable) {
    step.lines.push_back(std::string(old ? "changed the template " : "created the template ") +
                         where.routeFile + ": the route's lines after its base line (" + unit +
                         " renders " + paths.containerdConfig + " from it when it starts)");
  } else {
    step.lines.push_back("took the route's lines out of the template " + where.routeFile);
  }
  plan.steps.push_back(std::move(step));
  if (text) {
    auto rendered = renderForTrial(*text, base.text);
    if (!rendered) return Error::wrap(where.routeFile, rendered.error());
    plan.rendered[paths.containerdConfig] = *rendered;
  } else {
    plan.rendered[paths.containerdConfig] = base.text;
  }
  return {};
}

// enable on a template: the route's keys beside the base as the rendered
// file shows it, in the template after its base line, with the lines of
// mervane-node's other routes; proven by the trial of what the
// distribution will render.
Result<Outcome> enableTemplate(const ContainerdRoutePlan& plan, const NodePaths& paths,
                               Record& record, Transaction& tx) {
  const Route route = plan.route;
  const Layout& where = nodeLayout();
  Outcome outcome;
  auto node = supportedContainerd(paths);
  if (!node) return node.error();
  const CriLayout& shown = *node->release.dump;
  if (auto r = plan.require(*node, paths); !r) return r.error();
  auto dump = containerdDump(paths.containerdConfig, node->file->version);
  if (!dump)
    return Error::wrap("containerd refuses its configuration as it is (fix it first)",
                       dump.error());
  auto old = tx.read(where.routeFile);
  if (!old) return old.error();
  auto base = renderedBase(paths, *old, tx);
  if (!base) return base.error();
  // The template is read with its base as one file: the base's tables are
  // the ones the route's keys go beside.
  auto keys = plan.keys(*node, *dump, base->doc, paths);
  if (!keys) return Error::wrap(where.routeFile, keys.error());
  if (!keys->note.empty()) outcome.lines.push_back(keys->note);
  auto own = plan.files(paths, tx);
  if (!own) return own.error();
  Plan steps;
  for (const auto& f : *own) steps.steps.push_back(f.step);
  Wants lines = otherRoutesLines(record, route, where.routeFile);
  Wants mine = keys->wants;
  // A route already in the template, rendered, keeps its lines.
  if (mine.empty()) {
    for (const auto& f : record.routes[std::string(routeName(route))].files) {
      if (f.file != where.routeFile) continue;
      for (const auto& c : f.changes) {
        if (c.after) mine.emplace_back(c.key, *c.after);
      }
    }
  }
  lines.insert(lines.end(), mine.begin(), mine.end());
  if (!mine.empty()) {
    if (auto r = planTemplate(paths, *old, lines, *base, steps, outcome, true); !r)
      return r.error();
  }
  MadeDirs made;
  if (auto r = made.forPlan(tx, steps); !r) return r.error();
  auto proven = proveAndWrite(paths, steps, plan.trialWants(shown, true), tx, outcome);
  if (!proven) return proven.error();

  RouteRecord& rec = record.routes[std::string(routeName(route))];
  if (!steps.empty()) made.record(rec, record, steps);
  for (const auto& f : *own) {
    if (f.isNew && !created(rec, f.step.path)) rec.created.push_back(f.step.path);
  }
  if (!mine.empty()) {
    bool isNew = !*old;
    for (const auto& [name, other] : record.routes) {
      if (created(other, where.routeFile)) isNew = false;
    }
    if (isNew && !created(rec, where.routeFile)) rec.created.push_back(where.routeFile);
    FileChanges& f = rec.in(where.routeFile);
    if (f.changes.empty()) f.before = *old;
    f.changes.clear();
    for (const auto& [k, v] : mine) f.changes.push_back({k, std::nullopt, v});
  }
  if (!steps.empty()) outcome.restart.insert(restartName(where));
  if (rec.files.empty()) rec.in(where.routeFile);
  if (outcome.lines.empty())
    outcome.lines.push_back(std::string(routeName(route)) + ": already enabled");
  return outcome;
}

// disable on a template: the route's lines out, the other routes' lines
// kept; where none is left the template is given back as it was before
// mervane-node, byte for byte (its lines outside the route's markers are
// never touched), or goes where mervane-node made it.
Result<Outcome> disableTemplate(const ContainerdRoutePlan& plan, const NodePaths& paths,
                                const RouteRecord& rec, Transaction& tx) {
  const Layout& where = nodeLayout();
  Outcome outcome;
  auto node = supportedContainerd(paths);
  if (!node) return node.error();
  if (plan.mayGo) {
    if (auto r = plan.mayGo(*node, paths); !r) return r.error();
  }
  auto old = tx.read(where.routeFile);
  if (!old) return old.error();
  Plan steps;
  if (*old && templateHasRoute(**old)) {
    auto base = renderedBase(paths, *old, tx);
    if (!base) return base.error();
    auto record = readRecord(tx, paths.record);
    if (!record) return record.error();
    Wants lines = otherRoutesLines(*record, plan.route, where.routeFile);
    if (auto r = planTemplate(paths, *old, lines, *base, steps, outcome, false); !r)
      return r.error();
  } else {
    outcome.lines.push_back(where.routeFile + " holds no route of mervane-node: nothing to undo");
  }
  auto proven = proveAndWrite(paths, steps, disableWants(plan, *node, rec), tx, outcome);
  if (!proven) return proven.error();
  if (!steps.empty()) outcome.restart.insert(restartName(where));
  RouteRecord others = rec;
  std::erase(others.created, where.routeFile);
  others.files.clear();
  bool any = false;
  for (const auto& f : others.created) any = any || !f.ends_with("/");
  if (any) {
    std::optional<std::string> rendered;
    if (auto it = steps.rendered.find(paths.containerdConfig); it != steps.rendered.end())
      rendered = it->second;
    if (auto r = removeCreated(*node, paths, others, tx, outcome, rendered); !r) return r.error();
  }
  if (auto r = removeMadeDirs(plan.route, paths, rec, tx, outcome); !r) return r.error();
  return outcome;
}

// ---- the engine's enable, for every containerd route.

Result<Outcome> enableContainerd(const ContainerdRoutePlan& plan, const NodePaths& paths,
                                 Record& record, Transaction& tx) {
  if (nodeLayout().way == WayIn::Template) return enableTemplate(plan, paths, record, tx);
  const Route route = plan.route;
  Outcome outcome;
  auto node = supportedContainerd(paths);
  if (!node) return node.error();
  const ContainerdRelease& release = node->release;
  const ContainerdConfig* cfg = &node->cfg;
  const CriLayout& layout = *node->file;
  const CriLayout& shown = *release.dump;
  if (auto r = plan.require(*node, paths); !r) return r.error();
  for (const auto& missing :
       release.missingImportFails ? node->cfg.missing : std::vector<std::string>{}) {
    return Error(
        paths.containerdConfig + " imports " + missing +
        ", which is not there: containerd does not start so; create it or remove it from imports");
  }
  auto dump = containerdDump(paths.containerdConfig, layout.version);
  if (!dump)
    return Error::wrap("containerd refuses its configuration as it is (fix it first)",
                       dump.error());

  // Read: the file whose CRI settings containerd uses. On containerd 2,
  // which merges imports key by key, a route that may goes to a drop-in of
  // mervane-node's own where config.toml's imports already find one and
  // the dump proves that containerd takes the route from it: the operator's
  // files stay as they are.
  std::string owner = cfg->criOwner(layout);
  bool dropIn = false;
  const Layout& where = nodeLayout();
  // conf.d (containerd 2.2) and a distribution's drop-in directory: the
  // route is a file of its own there, whatever the route.
  const bool ownFile = where.way == WayIn::ConfD || where.way == WayIn::DropIn;
  if (ownFile) {
    owner = ownFileOf(where, route);
    dropIn = true;
  } else if (plan.ownDropIn && release.keyMerge) {
    auto path = ownDropIn(*cfg);
    auto k = path ? plan.keys(*node, *dump, json::object(), paths)
                  : Result<RouteKeys>(Error("no drop-in"));
    if (path && !k) return k.error();
    if (k && !k->wants.empty()) {
      Wants probeWants = k->wants;
      probeWants.insert(probeWants.begin(), {Key{"version"}, layout.version});
      json::object probe;
      if (auto set = setValues(probe, probeWants); !set) return set.error();
      auto tried = tryContainerd(*cfg, *path, writeToml(probe));
      // containerd's refusal of the drop-in says: no drop-in; a failure to
      // run it (or to write its candidate) is the run's.
      if (!tried && tried.error().rootErrno() != 0) return tried.error();
      dropIn = tried && !tried->empty() &&
               expectEffective(*tried, probeWants, *path, layout, shown).has_value();
    }
    if (dropIn) owner = *path;
  }
  MadeDirs made;
  if (auto r = made.ensure(tx, dirName(owner)); !r) return r.error();
  auto oldText = tx.read(owner);
  if (!oldText) return oldText.error();
  json::object doc;
  if (*oldText) {
    auto parsed = parseToml(**oldText, owner);
    if (!parsed) return parsed.error();
    doc = std::move(*parsed);
  }

  // Edit: the route's keys, in the file's version; its own files.
  auto keys = plan.keys(*node, *dump, doc, paths);
  if (!keys) return Error::wrap(owner, keys.error());
  Wants wants = std::move(keys->wants);
  if (!keys->note.empty()) outcome.lines.push_back(keys->note);
  auto own = plan.files(paths, tx);
  if (!own) return own.error();
  if (!*oldText && (owner == cfg->main || dropIn) && !wants.empty()) {
    // A new config.toml or drop-in: without its version it would be read as
    // version 1, whose plugins have other names.
    wants.insert(wants.begin(), {Key{"version"}, layout.version});
  }
  auto changes = setValues(doc, wants);
  if (!changes) return Error::wrap(owner, changes.error());
  std::string text;
  bool rewritten = false;
  if (!changes->empty()) {
    // Prove by parsing: the edited text read back, merged as containerd
    // merges it, holds every wanted value.
    text = editedText(*oldText, *changes, doc, true, &rewritten);
    // conf.d's files are read by default, from no import in config.toml:
    // there the daemon's trial is the proof.
    if (where.way != WayIn::ConfD) {
      auto tried = tryContainerd(*cfg, owner, text);
      if (!tried)
        return Error::wrap("the changed configuration is refused, nothing was written",
                           tried.error());
      if (auto e = expectEffective(*tried, wants, owner, layout, shown); !e) return e.error();
    }
  }

  // Try with containerd, then write: the route's own files before the
  // configuration that names them (a handler whose base spec is missing
  // keeps the whole CRI plugin from loading).
  Plan steps;
  for (const auto& f : *own) steps.steps.push_back(f.step);
  if (!changes->empty()) {
    FileStep step{owner, text, 0644, {}};
    if (!*oldText) step.lines.push_back("created " + owner);
    if (rewritten) step.lines.push_back(owner + kRewritten);
    for (const auto& c : *changes) step.lines.push_back(owner + ": set " + keyText(c.key));
    steps.steps.push_back(std::move(step));
  }
  if (auto r = made.forPlan(tx, steps); !r) return r.error();
  auto proven = proveAndWrite(paths, steps, plan.trialWants(shown, true), tx, outcome);
  if (!proven) return proven.error();

  // Record.
  RouteRecord& rec = record.routes[std::string(routeName(route))];
  for (const auto& f : *own) {
    if (f.isNew && !created(rec, f.step.path)) rec.created.push_back(f.step.path);
  }
  if (!changes->empty()) {
    if (!*oldText) rec.created.push_back(owner);
    recordChanges(rec, owner, *oldText, text, *changes);
  }
  if (!steps.empty()) made.record(rec, record, steps);
  if (!steps.empty()) outcome.restart.insert(restartName(nodeLayout()));
  if (rec.files.empty()) rec.in(owner);
  if (outcome.lines.empty())
    outcome.lines.push_back(std::string(routeName(route)) + ": already enabled");
  return outcome;
}

Result<Outcome> disableContainerd(const ContainerdRoutePlan& plan, const NodePaths& paths,
                                  const RouteRecord& rec, Transaction& tx) {
  if (nodeLayout().way == WayIn::Template) return disableTemplate(plan, paths, rec, tx);
  Outcome outcome;
  auto node = supportedContainerd(paths);
  if (!node) return node.error();
  if (plan.mayGo) {
    if (auto r = plan.mayGo(*node, paths); !r) return r.error();
  }
  // The plan: each file the route changed without the route's keys, proven
  // by the trial, then written.
  const CriLayout& layout = *node->file;
  Plan steps;
  for (auto it = rec.files.rbegin(); it != rec.files.rend(); ++it) {
    const FileChanges& f = *it;
    auto now = tx.read(f.file);
    if (!now) return now.error();
    if (!*now) {
      if (!f.changes.empty()) outcome.lines.push_back(f.file + " is gone: nothing to undo");
      continue;
    }
    auto parsed = parseToml(**now, f.file);
    if (!parsed) return parsed.error();
    json::object doc = *parsed;
    Undo undo = undoChanges(doc, f.changes);
    if (plan.takeOut) plan.takeOut(layout, f, *parsed, doc, undo, outcome);
    reportKept(undo, f.file, outcome);
    if (undo.undone.empty()) continue;
    bool rewritten;
    auto text = undoneText(f, rec, **now, undo, doc, true, &rewritten);
    FileStep step{f.file, text, 0644, {}};
    if (!text) {
      step.lines.push_back("removed " + f.file);
    } else {
      if (rewritten) step.lines.push_back(f.file + kRewritten);
      for (const auto& c : undo.undone)
        step.lines.push_back(f.file + ": restored " + keyText(c.key));
    }
    steps.steps.push_back(std::move(step));
  }
  TrialWants wants = disableWants(plan, *node, rec);
  auto proven = proveAndWrite(paths, steps, wants, tx, outcome);
  if (!proven) return proven.error();
  if (wants.cdi && *proven && !trialCdi(**proven)) {
    outcome.lines.push_back(wants.route +
                            ": containerd's trial cannot tell whether CDI is off (neither its "
                            "CRI service nor its dump reports enable_cdi)");
  }
  if (!steps.empty()) outcome.restart.insert(restartName(nodeLayout()));
  // The files the route made go once containerd's whole configuration, as
  // it reads it now (config.toml and every import), names them nowhere.
  bool others = false;
  for (const auto& file : rec.created) {
    bool config = file.ends_with("/");
    for (const auto& f : rec.files) config = config || f.file == file;
    others = others || !config;
  }
  if (others) {
    if (auto r = removeCreated(*node, paths, rec, tx, outcome); !r) return r.error();
  }
  if (auto r = removeMadeDirs(plan.route, paths, rec, tx, outcome); !r) return r.error();
  return outcome;
}

// The files the route made that are no configuration file (the base spec)
// go once containerd's whole configuration, as it reads it now, names them
// nowhere.
Result<void> removeCreated(const Containerd& node, const NodePaths& paths, const RouteRecord& rec,
                           Transaction& tx, Outcome& outcome,
                           const std::optional<std::string>& rendered) {
  const CriLayout& shown = *node.release.dump;
  // Where the distribution renders the configuration anew, what it will
  // render is read: the file of today still names what goes.
  std::optional<TempFile> candidate;
  if (rendered) {
    auto t = TempFile::beside(kCandidates, *rendered);
    if (!t) return t.error();
    candidate.emplace(std::move(*t));
  }
  auto after =
      containerdDump(candidate ? candidate->path() : paths.containerdConfig, node.file->version);
  for (const auto& file : rec.created) {
    bool config = file.ends_with("/");
    for (const auto& f : rec.files) config = config || f.file == file;
    if (config) continue;
    if (!after) {
      outcome.lines.push_back("left " + file + ": containerd's configuration cannot be read (" +
                              after.error().message() + "), so it may still name it");
      continue;
    }
    bool named = false;
    auto runtimes = valueAt(*after, criKey(shown, {"containerd", "runtimes"}));
    if (runtimes && runtimes->is_object()) {
      for (const auto& m : runtimes->as_object()) {
        if (!m.value().is_object()) continue;
        auto spec = valueAt(m.value().as_object(), {"base_runtime_spec"});
        named = named || (spec && spec->is_string() && spec->as_string() == file);
      }
    }
    if (named) {
      outcome.lines.push_back("left " + file + ": containerd's configuration still names it");
      continue;
    }
    if (auto now = tx.read(file); !now) return now.error();
    auto backup = tx.remove(file);
    if (!backup) return backup.error();
    outcome.lines.push_back("removed " + file);
  }
  return {};
}

// The --address (or -a) a running containerd was started with, where one
// runs with it: its socket is then not the configuration's.
std::optional<std::string> runningContainerdAddress() {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir("/proc"), ::closedir);
  if (!d) return std::nullopt;
  std::optional<std::string> found;
  long newest = 0;
  while (dirent* e = ::readdir(d.get())) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    std::string dir = std::string("/proc/") + e->d_name;
    auto comm = readFileIfExists(dir + "/comm");
    if (!comm || !*comm || **comm != "containerd\n") continue;
    auto cmdline = readFileIfExists(dir + "/cmdline");
    if (!cmdline || !*cmdline) continue;
    std::vector<std::string> args;
    for (size_t at = 0; at < (*cmdline)->size();) {
      size_t end = (*cmdline)->find('\0', at);
      if (end == std::string::npos) end = (*cmdline)->size();
      args.push_back((*cmdline)->substr(at, end - at));
      at = end + 1;
    }
    long pid = std::strtol(e->d_name, nullptr, 10);
    for (size_t i = 0; i + 1 <= args.size(); ++i) {
      std::optional<std::string> a;
      if ((args[i] == "--address" || args[i] == "-a") && i + 1 < args.size()) a = args[i + 1];
      if (args[i].starts_with("--address=")) a = args[i].substr(10);
      // The newest (the highest pid) of several, as the restart check takes
      // the newest.
      if (a && pid > newest) {
        newest = pid;
        found = a;
      }
    }
  }
  return found;
}

// What containerd's check saw, for its routes' checks.
struct ContainerdSeen : DaemonSeen {
  ContainerdSeen(const ContainerdRelease& release, const ContainerdConfig* cfg,
                 const CriLayout& file, std::string owner, bool handler, bool cdiOn, bool pending)
      : release(release),
        cfg(cfg),
        file(file),
        owner(std::move(owner)),
        handler(handler),
        cdiOn(cdiOn),
        pending(pending) {}
  const ContainerdRelease& release;
  const ContainerdConfig* cfg;  // nothing where config.toml cannot be read
  const CriLayout& file;        // the layout of its files
  std::string owner;            // the file whose CRI section containerd uses
  bool handler;                 // a handler mervane whose base spec runs the hook
  bool cdiOn;                   // enable_cdi, as containerd runs
  bool pending;                 // a file containerd reads changed after it started
  // The handlers the running containerd reports; nothing where none answers.
  std::optional<std::vector<std::string>> running;
};

// A route mervane-node enabled whose change the running containerd has not
// read yet: its pods fail until the restart.
void pendingRestart(Route route, const ContainerdSeen& seen, CheckSink& sink, const char* shows) {
  if (!sink.enabled(route) || !seen.pending) return;
  sink.problem("containerd",
               "mervane-node enabled " + std::string(routeName(route)) +
                   ", but containerd has not read it yet (restart pending)",
               shows,
               "systemctl restart containerd (without systemd: stop containerd and start it "
               "again)");
}

}  // namespace

Result<Outcome> enableContainerdHandler(const NodePaths& paths, Record& record, Transaction& tx) {
  return enableContainerd(kHandlerPlan, paths, record, tx);
}

Result<Outcome> disableContainerdHandler(const NodePaths& paths, const RouteRecord& rec,
                                         Transaction& tx) {
  return disableContainerd(kHandlerPlan, paths, rec, tx);
}

Result<Outcome> enableContainerdCdi(const NodePaths& paths, Record& record, Transaction& tx) {
  return enableContainerd(kCdiPlan, paths, record, tx);
}

Result<Outcome> disableContainerdCdi(const NodePaths& paths, const RouteRecord& rec,
                                     Transaction& tx) {
  return disableContainerd(kCdiPlan, paths, rec, tx);
}

bool checkContainerdHandler(const DaemonSeen& daemon, CheckSink& sink) {
  const auto& seen = static_cast<const ContainerdSeen&>(daemon);
  sink.line(std::string("  containerd-handler: ") +
            (seen.handler ? "enabled (RuntimeClass handler mervane)" : "not set up"));
  if (sink.enabled(Route::ContainerdHandler) && !seen.handler) {
    sink.problem(
        "containerd",
        "mervane-node enabled containerd-handler, but containerd has no working handler mervane",
        "failed to get sandbox runtime: no runtime for \"mervane\" is configured",
        "mervane-node enable containerd-handler, then restart containerd");
  }
  if (seen.handler)
    pendingRestart(Route::ContainerdHandler, seen, sink,
                   "failed to get sandbox runtime: no runtime for \"mervane\" is configured");
  if (seen.handler && !seen.pending && sink.enabled(Route::ContainerdHandler) && seen.running &&
      std::find(seen.running->begin(), seen.running->end(), kHandlerName) == seen.running->end()) {
    // The files have it, the running daemon has not: it did not read them.
    sink.problem("containerd",
                 "mervane-node enabled containerd-handler, but the running containerd does not "
                 "report the handler mervane",
                 "failed to get sandbox runtime: no runtime for \"mervane\" is configured",
                 "systemctl restart containerd (without systemd: stop containerd and start it "
                 "again)");
  }
  return seen.handler;
}

bool checkContainerdCdi(const DaemonSeen& daemon, CheckSink& sink) {
  const auto& seen = static_cast<const ContainerdSeen&>(daemon);
  const ContainerdRelease& release = seen.release;
  const ContainerdConfig* cfg = seen.cfg;
  const std::string& owner = seen.owner;
  bool cdiOn = seen.cdiOn;
  if (!release.cdi) {
    sink.line("  containerd-cdi: not available (containerd 1.6 has no CDI)");
  } else {
    bool own = cfg && valueAt(cfg->doc(owner), criKey(seen.file, {"enable_cdi"}));
    sink.line(std::string("  containerd-cdi: ") +
              (cdiOn ? "enable_cdi = true" : "enable_cdi = false") +
              (cdiOn && release.cdiByDefault && !own ? " (containerd's default)" : ""));
  }
  if (!cdiOn && cfg && release.cdi) {
    auto own = valueAt(cfg->mainDoc, criKey(seen.file, {"enable_cdi"}));
    bool ignored =
        !release.keyMerge && own && own->is_bool() && own->as_bool() && owner != cfg->main;
    if (ignored || sink.enabled(Route::ContainerdCdi)) {
      sink.problem(
          "containerd",
          ignored ? "enable_cdi = true in " + cfg->main + " is ignored: " + owner +
                        " replaces the CRI section as a whole"
                  : "mervane-node enabled containerd-cdi, but containerd runs with "
                    "enable_cdi = false",
          "nothing: containers that ask for mervane.dev/bundle=all start without it",
          "mervane-node enable containerd-cdi (sets it in " + owner + "), then restart containerd");
    }
  }
  if (cdiOn)
    pendingRestart(Route::ContainerdCdi, seen, sink,
                   "containers that ask for mervane.dev/bundle=all start without it");
  return cdiOn;
}

// containerd's trial of the node's files as they are, into the check: its
// JSON (c["trial"]), a problem where it fails or cannot run, each file
// whose CRI tables containerd ignores, and what the running containerd
// reports (c["running_handlers"]). Returns the trial (an error where it
// could not be staged) and the running daemon's handlers.
struct TrialSeen {
  Result<ContainerdTrial> trial;
  std::optional<std::vector<std::string>> running;
};
TrialSeen checkTrial(CheckSink& sink, const ContainerdConfig* cfg, const ContainerdRelease* release,
                     const CriLayout& file, const json::object* dump, json::object& c) {
  const NodePaths& paths = sink.paths;
  // containerd's trial of the files as they are: the verdict of the daemon
  // that reads them, which parsing and `config dump` cannot give (a key a
  // plugin drops, an import the daemon refuses, a CRI plugin that does not
  // load).
  ContainerdTrialInput asIs;
  asIs.binary = nodeLayout().binary;
  asIs.config = paths.containerdConfig;
  auto trial = runContainerdTrial(asIs);
  json::object t;
  if (!trial) {
    t["ran"] = false;
    t["why"] = trial.error().message();
  } else {
    t["ran"] = trial->ran;
    t["passed"] = trial->passed();
    json::array handlers;
    for (const auto& h : trial->handlers) handlers.emplace_back(h);
    t["handlers"] = std::move(handlers);
    if (!trial->why.empty()) t["why"] = trial->why;
    t["seconds"] = trial->seconds;
  }
  c["trial"] = t;
  if (!trial || !trial->ran) {
    std::string why = !trial ? trial.error().message() : trial->why;
    sink.problem("containerd",
                 "containerd's trial of its files could not run (" + why +
                     "), so nothing proves that containerd comes up with them",
                 "", "run mervane-node check as root on the node, where containerd is installed");
  } else if (!trial->passed()) {
    std::string what = !trial->missingImports.empty()
                           ? "containerd does not start with its files: an import names no file (" +
                                 trial->missingImports.front() + ")"
                       : !trial->started ? "containerd does not start with its files"
                                         : "containerd's CRI plugin does not load with its files: "
                                           "no pod starts on the node";
    std::string fix = !trial->missingImports.empty()
                          ? "remove " + trial->missingImports.front() + " from imports in " +
                                paths.containerdConfig + ", or create it"
                          : "correct the files; mervane-node keeps the files it replaced under " +
                                Transaction::backupDir(dirName(paths.record));
    sink.problem("containerd", what, quotedDaemonLines(*trial), fix);
  }
  if (cfg && release->keyMerge) {
    // Sections in the other version of containerd 2's two: their keys are
    // not read (a version 2 file beside a version 3 one).
    const CriLayout& whole = effectiveLayout(*cfg, *release, file);
    for (const auto& at : filesOfOtherLayout(*cfg, whole)) {
      sink.problem(
          "containerd",
          "containerd ignores the CRI settings of " + at.substr(0, at.find(": ")) +
              ": its tables are version " + std::to_string(whole.version == 3 ? 2 : 3) +
              " ones, and containerd reads the whole as version " + std::to_string(whole.version) +
              " (" + at + ")",
          trial && !trial->ignoredKeys.empty()
              ? "Ignoring unknown key in TOML for plugin ... key=" +
                    trial->ignoredKeys.front().substr(trial->ignoredKeys.front().find(' ') + 1)
              : "its settings do not take effect",
          "write every file containerd reads in one version (version " +
              std::to_string(whole.version) + ", or all of them as version 3)");
    }
  }
  // What the running containerd itself reports, through its own socket:
  // the --address it was started with, else its configuration's.
  // A distribution's containerd is asked through the distribution's socket.
  // A socket named with --containerd-socket is the one asked.
  std::string socket = nodeLayout().socket;
  if (nodeLayout().kind == LayoutKind::Debian && socket == "/run/containerd/containerd.sock") {
    if (auto a = valueAt(*dump, {"grpc", "address"});
        a && a->is_string() && !a->as_string().empty())
      socket = std::string(a->as_string());
    if (auto a = runningContainerdAddress()) socket = *a;
  }
  auto running = runningHandlers(socket);
  if (running) {
    json::array names;
    for (const auto& h : *running) names.emplace_back(h);
    c["running_handlers"] = std::move(names);
  }
  return TrialSeen{std::move(trial), std::move(running)};
}

void checkContainerd(CheckSink& sink) {
  const NodePaths& paths = sink.paths;
  auto start =
      startDaemonCheck(sink, "containerd", "containerd", paths.containerdConfig, containerdVersion);
  if (!start) return;
  json::object& c = start->entry;
  const Result<Version>& version = start->version;
  const std::string& name = start->name;
  auto cfg = readContainerdConfig(paths.containerdConfig);
  // A release or configuration version mervane-node does not know: its
  // routes can be neither read nor set up, which is not "not set up".
  auto release = version ? containerdRelease(*version) : Result<ContainerdRelease>(version.error());
  Result<const CriLayout*> layout = Error("no layout");
  if (release && cfg) layout = configLayout(*cfg, *release);
  if (!release || (cfg && !layout)) {
    std::string why = !release ? release.error().message() : layout.error().message();
    sink.problem("containerd", why, "",
                 "write " + paths.containerdConfig +
                     " as version 2 (containerd 1.6, 1.7) or 3 (containerd 2), the versions "
                     "mervane-node sets up, or set the routes up by hand (docs/containerd.md)");
    sink.line(name + ": " + why);
    c["unsupported"] = why;
    c["routes"] = json::object();
    sink.doc()["containerd"] = std::move(c);
    return;
  }
  const CriLayout& file = cfg ? **layout : *release->layoutOfNew;
  const CriLayout& shown = *release->dump;
  c["layout"] = file.version;
  auto dump = containerdDump(paths.containerdConfig, file.version);
  if (!dump) {
    std::string fix = "correct " + paths.containerdConfig;
    if (cfg && !cfg->missing.empty()) {
      fix = "remove " + cfg->missing.front() + " from imports in " + paths.containerdConfig +
            ", or create it";
    }
    fix += " (mervane-node keeps the files it replaced under " +
           Transaction::backupDir(dirName(paths.record)) + ")";
    sink.problem("containerd", "containerd does not start with its configuration",
                 dump.error().message(), fix);
    sink.line(name + ": its configuration is refused");
    c["routes"] = json::object();
    sink.doc()["containerd"] = std::move(c);
    return;
  }
  std::string owner = cfg ? cfg->criOwner(file) : paths.containerdConfig;
  c["cri_section_in"] = owner;
  if (cfg && !cfg->mainExists) {
    // No file, so no version of one: what enable would write is said.
    sink.line(name + ": no " + paths.containerdConfig +
              ": containerd runs on its defaults (enable would write a version " +
              std::to_string(file.version) + " file)");
    c["defaults"] = true;
  } else {
    sink.line(name + ": " + paths.containerdConfig + " (version " + std::to_string(file.version) +
              ")" + (owner != paths.containerdConfig ? ", CRI section from " + owner : ""));
  }
  {
    // A distribution writes its rendered file right before it starts
    // containerd: what the restart must read anew is the template or the
    // drop-in it renders from.
    const Layout& where = nodeLayout();
    bool rendered = where.kind != LayoutKind::Debian;
    std::vector<std::string> files;
    if (!rendered) files.push_back(paths.containerdConfig);
    if (rendered && where.way == WayIn::Template) files.push_back(where.routeFile);
    if (cfg) {
      for (const auto& f : cfg->imports) files.push_back(f.path);
    }
    files.push_back(paths.baseSpec);
    sink.restartPending(restartName(where), "containerd", files, c);
  }
  bool pending = c.contains("restart_pending") && c.at("restart_pending").as_bool();

  auto [trial, running] = checkTrial(sink, cfg ? &*cfg : nullptr, &*release, file, &*dump, c);
  bool trialHandler = trial && trial->passed() &&
                      std::find(trial->handlers.begin(), trial->handlers.end(), kHandlerName) !=
                          trial->handlers.end();

  // Every handler's base spec: one that cannot be read stops the CRI
  // plugin, and with it every pod of the node.
  bool handler = false;
  auto runtimes = valueAt(*dump, criKey(shown, {"containerd", "runtimes"}));
  if (runtimes && runtimes->is_object()) {
    for (const auto& m : runtimes->as_object()) {
      auto spec = m.value().is_object() ? valueAt(m.value().as_object(), {"base_runtime_spec"})
                                        : std::nullopt;
      if (!spec || !spec->is_string() || spec->as_string().empty()) continue;
      std::string path(spec->as_string());
      bool ours = m.key() == kHandlerName || path == paths.baseSpec;
      std::string fix = ours ? "mervane-node enable containerd-handler (writes it again)"
                             : "create it, or remove the handler " + std::string(m.key());
      auto text = readFileIfExists(path);
      if (!text || !*text) {
        std::string why =
            !text ? text.error().message() : "open " + path + ": no such file or directory";
        sink.problem(
            "containerd",
            "the base runtime spec of handler " + std::string(m.key()) + " (" + path +
                ") cannot be read: the CRI plugin does not load, and no pod starts on the node",
            "failed to create CRI service: failed to load base OCI spec from file: " + path +
                ": failed to open base OCI spec: " + path + ": " + why +
                "; the kubelet then sees: unknown service runtime.v1.RuntimeService",
            fix);
        continue;
      }
      auto doc = parseJsonObject(**text, path);
      if (!doc) {
        sink.problem(
            "containerd",
            "the base runtime spec of handler " + std::string(m.key()) +
                " is not JSON: the CRI plugin does not load, and no pod starts on the node",
            "failed to create CRI service: failed to load base OCI spec from file: " + path +
                ": failed to parse base OCI spec file: ...",
            fix);
        continue;
      }
      if (ours && !specHasHook(*doc, paths.hook)) {
        sink.problem("containerd",
                     "the base runtime spec of handler " + std::string(m.key()) + " (" + path +
                         ") does not run " + paths.hook,
                     "nothing: its pods start without the bundle", fix);
        continue;
      }
      if (ours) handler = true;
    }
  }
  auto cdi = valueAt(*dump, criKey(shown, {"enable_cdi"}));
  bool cdiOn = cdi && cdi->is_bool() && cdi->as_bool();
  ContainerdSeen seen(*release, cfg ? &*cfg : nullptr, file, owner, handler && trialHandler, cdiOn,
                      pending);
  seen.running = std::move(running);
  c["routes"] = checkRoutesOf("containerd", seen, sink);
  c["enable_cdi"] = cdiOn;
  sink.doc()["containerd"] = std::move(c);
}

}  // namespace mervane::node
