// containerd's two routes: the runtime handler "mervane" (containerd-handler)
// and CDI in its CRI plugin (containerd-cdi), their set-up, take-down and
// check, and the daemon's own part of the check.
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/serialize.hpp>

#include "node/documents/formats.h"
#include "node/routes/containerd.h"
#include "node/routes/hookfiles.h"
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

// The configuration containerd would run with once owner held text: the
// candidate read in owner's place, merged with config.toml and every other
// import as containerd merges them. Nothing to try (an empty object) when
// owner is a file containerd does not read.
Result<json::object> tryContainerd(const ContainerdConfig& cfg, const std::string& owner,
                                   const std::string& text) {
  auto candidate = TempFile::beside(owner, text);
  if (!candidate) return candidate.error();
  if (owner == cfg.main) return containerdDump(candidate->path());
  bool imported = false;
  json::array files;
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
  auto mainCandidate = TempFile::beside(cfg.main, writeToml(main));
  if (!mainCandidate) return mainCandidate.error();
  return containerdDump(mainCandidate->path());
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
  return Containerd{std::move(*release), std::move(*cfg), *layout};
}

Result<Outcome> enableContainerd(Route route, const NodePaths& paths, Record& record,
                                 Transaction& tx) {
  Outcome outcome;
  auto node = supportedContainerd(paths);
  if (!node) return node.error();
  const ContainerdRelease& release = node->release;
  const ContainerdConfig* cfg = &node->cfg;
  const CriLayout& layout = *node->file;
  const CriLayout& shown = *release.dump;
  if (route == Route::ContainerdCdi && !release.cdi) {
    return Error("containerd " + release.version.text +
                 " has no CDI (containerd 1.7 and later have it): use mervane-node enable "
                 "containerd-handler");
  }
  if (auto r = requireHook(paths); !r) return r.error();
  if (route == Route::ContainerdCdi) {
    if (auto r = requireCdiFile(paths); !r) return r.error();
  }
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

  std::string owner = cfg->criOwner(layout);
  // On containerd 2, which merges imports key by key, the handler goes to a
  // drop-in of mervane-node's own where config.toml's imports already find
  // one and the dump proves that containerd takes the handler from it: the
  // operator's files stay as they are. Else the edit goes to the owner.
  bool dropIn = false;
  if (route == Route::ContainerdHandler && release.keyMerge &&
      !valueAt(*dump, criKey(shown, {"containerd", "runtimes", kHandlerName}))) {
    auto path = ownDropIn(*cfg);
    auto h = path ? handlerWants(json::object(), *dump, paths.baseSpec, release, layout)
                  : Result<Wants>(Error("no drop-in"));
    if (path && !h) return h.error();
    if (h) {
      Wants probeWants = *h;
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
  std::string ownerDir = dirName(owner);
  if (::mkdir(ownerDir.c_str(), 0755) != 0 && errno != EEXIST)
    return Error::path("mkdir", ownerDir, errno);
  auto oldText = tx.read(owner);
  if (!oldText) return oldText.error();
  json::object doc;
  if (*oldText) {
    auto parsed = parseToml(**oldText, owner);
    if (!parsed) return parsed.error();
    doc = std::move(*parsed);
  }

  RouteRecord& rec = record.routes[std::string(routeName(route))];
  Wants wants;
  std::string specText;
  std::optional<std::string> oldSpec;
  if (route == Route::ContainerdHandler) {
    auto existing = valueAt(
        *dump, criKey(shown, {"containerd", "runtimes", kHandlerName, "base_runtime_spec"}));
    if (existing && !(existing->is_string() && existing->as_string() == paths.baseSpec)) {
      return Error("containerd already has a runtime handler " + std::string(kHandlerName) +
                   " with another base runtime spec (" + json::serialize(*existing) + "), in " +
                   owner + ": mervane-node leaves it as it is");
    }
    auto defaultSpec = runProgram({"ctr", "oci", "spec"});
    if (!defaultSpec) return defaultSpec.error();
    if (defaultSpec->status != 0) return Error("ctr oci spec: " + lastLines(defaultSpec->err, 2));
    auto spec = baseSpecWithHook(defaultSpec->out, paths.hook);
    if (!spec) return spec.error();
    specText = writeJson(*spec);
    auto old = tx.read(paths.baseSpec);
    if (!old) return old.error();
    oldSpec = std::move(*old);
    auto h = handlerWants(doc, *dump, paths.baseSpec, release, layout);
    if (!h) return h.error();
    if (!existing) wants = std::move(*h);
  } else {
    std::string cdiDir = paths.cdiDirs.front();
    auto files = cdiFilesOfHook(paths);
    if (!files) return files.error();
    if (!files->empty()) cdiDir = dirName(files->front().first);
    wants = cdiWants(*dump, cdiDir, shown, layout);
    if (wants.empty() && release.cdiByDefault && !valueAt(doc, criKey(layout, {"enable_cdi"}))) {
      outcome.lines.push_back("containerd-cdi: containerd " + release.version.text +
                              " has CDI on by default (enable_cdi = true, " + cdiDir +
                              " in cdi_spec_dirs): nothing to change");
    }
  }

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
    text = editedText(*oldText, *changes, doc, true, &rewritten);
    auto tried = tryContainerd(*cfg, owner, text);
    if (!tried)
      return Error::wrap("the changed configuration is refused, nothing was written",
                         tried.error());
    if (auto e = expectEffective(*tried, wants, owner, layout, shown); !e) return e.error();
  }
  // The base spec before the configuration that names it: a handler whose
  // base spec is missing keeps the whole CRI plugin from loading.
  if (route == Route::ContainerdHandler && oldSpec != specText) {
    auto backup = tx.write(paths.baseSpec, specText, 0644);
    if (!backup) return backup.error();
    if (!oldSpec &&
        std::find(rec.created.begin(), rec.created.end(), paths.baseSpec) == rec.created.end())
      rec.created.push_back(paths.baseSpec);
    outcome.lines.push_back(withBackup(
        "wrote " + paths.baseSpec + ": containerd's default spec with the hook", *backup));
    outcome.restart.insert("containerd");
  }
  if (!changes->empty()) {
    auto backup = tx.write(owner, text, 0644);
    if (!backup) return backup.error();
    if (!*oldText) {
      rec.created.push_back(owner);
      outcome.lines.push_back("created " + owner);
    }
    if (rewritten) outcome.lines.push_back(owner + kRewritten);
    for (const auto& c : *changes) {
      outcome.lines.push_back(withBackup(owner + ": set " + keyText(c.key), *backup));
    }
    outcome.restart.insert("containerd");
    recordChanges(rec, owner, *oldText, text, *changes);
  }
  if (rec.files.empty()) rec.in(owner);
  if (outcome.lines.empty())
    outcome.lines.push_back(std::string(routeName(route)) + ": already enabled");
  return outcome;
}

Result<Outcome> disableContainerd(Route route, const NodePaths& paths, const RouteRecord& rec,
                                  Transaction& tx) {
  Outcome outcome;
  auto node = supportedContainerd(paths);
  if (!node) return node.error();
  const ContainerdConfig* cfg = &node->cfg;
  const CriLayout& shown = *node->release.dump;
  if (route == Route::ContainerdHandler) {
    auto dump = containerdDump(paths.containerdConfig, node->file->version);
    if (dump) {
      auto def = valueAt(*dump, criKey(shown, {"containerd", "default_runtime_name"}));
      if (def && def->is_string() && def->as_string() == kHandlerName) {
        return Error("containerd's default runtime is " + std::string(kHandlerName) +
                     ": containerd would not start without it; set default_runtime_name in " +
                     cfg->criOwner(*node->file) + " to another handler first");
      }
    }
  }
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
    json::object doc = std::move(*parsed);
    Undo undo = undoChanges(doc, f.changes);
    reportKept(undo, f.file, outcome);
    if (undo.undone.empty()) continue;
    bool rewritten;
    auto text = undoneText(f, rec, **now, undo, doc, true, &rewritten);
    if (!text) {
      auto backup = tx.remove(f.file);
      if (!backup) return backup.error();
      outcome.lines.push_back(withBackup("removed " + f.file, *backup));
    } else {
      auto tried = tryContainerd(*cfg, f.file, *text);
      if (!tried)
        return Error::wrap("the configuration without the route is refused, nothing was written",
                           tried.error());
      auto backup = tx.write(f.file, *text, 0644);
      if (!backup) return backup.error();
      if (rewritten) outcome.lines.push_back(f.file + kRewritten);
      for (const auto& c : undo.undone)
        outcome.lines.push_back(withBackup(f.file + ": restored " + keyText(c.key), *backup));
    }
    outcome.restart.insert("containerd");
  }
  // The files the route made go once containerd's whole configuration, as
  // it reads it now (config.toml and every import), names them nowhere.
  bool others = false;
  for (const auto& file : rec.created) {
    bool config = false;
    for (const auto& f : rec.files) config = config || f.file == file;
    others = others || !config;
  }
  if (!others) return outcome;
  auto after = containerdDump(paths.containerdConfig, node->file->version);
  for (const auto& file : rec.created) {
    bool config = false;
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
  return outcome;
}

// What containerd's check saw, for its routes' checks.
struct ContainerdSeen : DaemonSeen {
  ContainerdSeen(const ContainerdRelease& release, const ContainerdConfig* cfg,
                 const CriLayout& file, std::string owner, bool handler, bool cdiOn)
      : release(release),
        cfg(cfg),
        file(file),
        owner(std::move(owner)),
        handler(handler),
        cdiOn(cdiOn) {}
  const ContainerdRelease& release;
  const ContainerdConfig* cfg;  // nothing where config.toml cannot be read
  const CriLayout& file;        // the layout of its files
  std::string owner;            // the file whose CRI section containerd uses
  bool handler;                 // a handler mervane whose base spec runs the hook
  bool cdiOn;                   // enable_cdi, as containerd runs
};

}  // namespace

Result<Outcome> enableContainerdHandler(const NodePaths& paths, Record& record, Transaction& tx) {
  return enableContainerd(Route::ContainerdHandler, paths, record, tx);
}

Result<Outcome> disableContainerdHandler(const NodePaths& paths, const RouteRecord& rec,
                                         Transaction& tx) {
  return disableContainerd(Route::ContainerdHandler, paths, rec, tx);
}

Result<Outcome> enableContainerdCdi(const NodePaths& paths, Record& record, Transaction& tx) {
  return enableContainerd(Route::ContainerdCdi, paths, record, tx);
}

Result<Outcome> disableContainerdCdi(const NodePaths& paths, const RouteRecord& rec,
                                     Transaction& tx) {
  return disableContainerd(Route::ContainerdCdi, paths, rec, tx);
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
  return cdiOn;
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
  sink.line(name + ": " + paths.containerdConfig + " (version " + std::to_string(file.version) +
            ")" + (owner != paths.containerdConfig ? ", CRI section from " + owner : ""));
  if (cfg && !cfg->mainExists) {
    sink.line("  no " + paths.containerdConfig + ": containerd runs on its defaults");
    c["defaults"] = true;
  }
  {
    std::vector<std::string> files = {paths.containerdConfig};
    if (cfg) {
      for (const auto& f : cfg->imports) files.push_back(f.path);
    }
    files.push_back(paths.baseSpec);
    sink.restartPending("containerd", "containerd", files, c);
  }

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
  ContainerdSeen seen(*release, cfg ? &*cfg : nullptr, file, owner, handler, cdiOn);
  c["routes"] = checkRoutesOf("containerd", seen, sink);
  c["enable_cdi"] = cdiOn;
  sink.doc()["containerd"] = std::move(c);
}

}  // namespace mervane::node
