/*
 * Turns one route on or off by editing the configuration of containerd or Docker, and keeps a
 * record per route so that turning it off takes back those same edits. enableRoute and
 * disableRoute read the record, hand over to the daemon's own function, and write the record back
 * once that has succeeded. An enable goes from checks of what is installed to a list of wanted
 * keys and values, then to the new text, a trial of it by the daemon's own reader where there is
 * one, and last the write. Lasting file changes go through the caller's Transaction, the record's
 * included.
 */
#include "node/routes.h"

#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <climits>

#include "node/containerd.h"
#include "node/docker.h"
#include "node/exec.h"
#include "node/files.h"
#include "node/formats.h"
#include "node/record.h"
#include "node/textedit.h"
#include "node/transaction.h"

namespace mervane::node {

namespace json = boost::json;

namespace {

using Wants = std::vector<std::pair<Key, json::value>>;

// The regular-file test matters because access() with X_OK also succeeds on a directory that may
// be searched. stat follows links, so a link to an executable counts.
bool isExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Walks the whole tree and stops at the first match. A string must equal the hook's path in full,
// and member names are not compared. For {"hooks":[{"path":"/x/hook"}]} and the hook /x/hook it
// goes object, array, object, string, and returns true.
bool namesHook(const json::value& v, const std::string& hook) {
  if (v.is_string()) return v.as_string() == hook;
  if (v.is_object()) {
    for (const auto& m : v.as_object()) {
      if (namesHook(m.value(), hook)) return true;
    }
  }
  if (v.is_array()) {
    for (const auto& e : v.as_array()) {
      if (namesHook(e, hook)) return true;
    }
  }
  return false;
}

// The installed hook, which every route runs.
Result<void> requireHook(const NodePaths& paths) {
  if (!isExecutableFile(paths.hook)) {
    return Error("the hook " + paths.hook +
                 " is not installed (apt-get install ./mervane_*.deb, or from your repository)");
  }
  return {};
}

// One matching file in any of the CDI directories is enough. An error from listing a directory is
// passed on as it is, so it is not mistaken for a missing CDI file.
Result<void> requireCdiFile(const NodePaths& paths) {
  auto files = cdiFilesOfHook(paths);
  if (!files) return files.error();
  if (files->empty()) {
    std::string dirs;
    // Two directories /a and /b come out as "/a or /b".
    for (const auto& d : paths.cdiDirs) dirs += (dirs.empty() ? "" : " or ") + d;
    return Error("no CDI file in " + dirs + " names the hook " + paths.hook +
                 " (the package puts /etc/cdi/mervane.json there: apt-get install --reinstall "
                 "./mervane_*.deb, or from your repository)");
  }
  return {};
}

// Every wanted value (its key as the dump names it), pruned as the dump
// shows it, is what containerd reads. The version line is no setting: the
// dump of containerd 2 says 3 whatever the file says.
Result<void> expectEffective(const json::object& dump, const Wants& wants, const std::string& owner,
                             const CriLayout& file, const CriLayout& shown) {
  for (const auto& [fileKey, value] : wants) {
    if (fileKey == Key{"version"}) continue;
    // The wanted keys are written in the file's layout while the dump may use another, so each one
    // is translated before the lookup.
    Key key = inLayout(fileKey, file, shown);
    auto now = valueAt(dump, key);
    // Both sides are pruned, so a zero value that one of them spells out and the other omits does
    // not count as a difference. A key missing from the dump is a failure.
    if (!now || withoutZeroValues(*now) != withoutZeroValues(value)) {
      return Error("containerd would not take " + keyText(key) + " from " + owner);
    }
  }
  return {};
}

// Whether an absolute pattern among config.toml's imports finds path.
bool matchedByImport(const ContainerdConfig& cfg, const std::string& path) {
  // An absent imports key, or one that is not an array, means no match; entries that are not
  // strings are passed over.
  const json::value* imports = cfg.mainDoc.if_contains("imports");
  if (!imports || !imports->is_array()) return false;
  for (const auto& e : imports->as_array()) {
    if (!e.is_string()) continue;
    std::string entry(e.as_string());
    // Relative entries and entries without a '*' are skipped: a plain path names one file and
    // would not pick up a new one.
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
    // A wildcard in the directory part stands for no single directory, so there is no one place to
    // put the file.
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
  // The candidate file is removed when this object goes, so it has to live until containerd has
  // read it; the returns below call containerdDump while it is still in scope.
  auto candidate = TempFile::beside(owner, text);
  if (!candidate) return candidate.error();
  // config.toml itself needs no swapping of imports: the new text carries its own imports line.
  if (owner == cfg.main) return containerdDump(candidate->path());
  bool imported = false;
  json::array files;
  for (const auto& f : cfg.imports) {
    // Copies the list of imports in order with owner's path exchanged for the candidate's, and
    // notes whether owner was among them at all.
    imported = imported || f.path == owner;
    files.emplace_back(f.path == owner ? candidate->path() : f.path);
  }
  if (!imported) {
    // A file that is not there yet, which a pattern of config.toml's imports
    // will find: it goes among the files of its directory in the glob's
    // (sorted) order.
    if (::access(owner.c_str(), F_OK) == 0 || !matchedByImport(cfg, owner)) return json::object();
    // The default place is the end. With imports conf.d/a.toml and conf.d/z.toml and owner
    // conf.d/mervane.toml, the loop stops at i = 1, since "z" sorts after "m", and the result is
    // a, candidate, z. The place matters because a later import can override an earlier one.
    size_t at = cfg.imports.size();
    for (size_t i = 0; i < cfg.imports.size(); ++i) {
      const std::string& p = cfg.imports[i].path;
      if (dirName(p) == dirName(owner) && p > owner) {
        at = i;
        break;
      }
    }
    // files holds one entry for each of cfg.imports, in the same order, so the index found there
    // is valid here too.
    files.insert(files.begin() + static_cast<std::ptrdiff_t>(at), json::value(candidate->path()));
  }
  // config.toml with its imports spelled out, the candidate among them in
  // owner's place: a pattern would find the file itself, not the candidate.
  json::object main = cfg.mainDoc;
  main["imports"] = std::move(files);
  // This second file refers to the first by path, so both have to exist during the dump below.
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
  // Points to a layout this struct does not own; copies of the struct share it.
  const CriLayout* file;
};

// Each step needs the one before: the version text gives the release, and the release together
// with the parsed configuration gives the layout. The first failure is returned, which stops both
// enabling and disabling before a file is changed.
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

// An empty backup means there was no old file to keep, and the line stays as it is.
std::string withBackup(const std::string& line, const std::string& backup) {
  return backup.empty() ? line : line + " (the old file: " + backup + ")";
}

// Appended straight to a file's path in an outcome line, hence the colon at its start.
constexpr const char* kRewritten =
    ": written whole from its parsed form, since its shape rules out a line edit (comments "
    "and layout are not kept; the old file is in the backup)";

// The file's new text: a proven line edit where the shape allows one, else
// the whole document written from its tree.
std::string editedText(const std::optional<std::string>& old, const std::vector<Change>& changes,
                       const json::object& doc, bool toml, bool* rewritten) {
  // An absent file and an empty one start from the same text, but rewritten is set only for a file
  // that existed: a new file has no comments or layout to lose.
  std::string from = old.value_or("");
  // The JSON editor is given an empty object to work in, because empty text is not valid JSON.
  // Empty TOML is a valid document and needs no such start.
  auto t = toml ? editTomlText(from, changes, doc)
                : editJsonText(from.empty() ? "{}\n" : from, changes, doc);
  *rewritten = !t.has_value() && old.has_value();
  if (t) return *t;
  return toml ? writeToml(doc) : writeJson(doc);
}

// What the route's record keeps of a file it changed: the changes, and the
// text before and after while nobody else has written the file in between.
void recordChanges(RouteRecord& rec, const std::string& file,
                   const std::optional<std::string>& before, const std::string& after,
                   const std::vector<Change>& changes) {
  // The before and after texts let disable put the old file back byte for byte, which is right
  // only while the file holds what the last enable wrote.
  FileChanges& f = rec.in(file);
  if (f.changes.empty()) {
    // An entry without changes, such as one left by an enable that found nothing to do, also
    // starts afresh here.
    f.before = before;
    f.after = after;
  } else if (f.after && before && *f.after == *before) {
    // A further enable on an untouched file keeps the oldest text and moves the newest on: after A
    // to B and then B to C, before is A and after is C.
    f.after = after;
  } else {
    // Somebody wrote the file in between, or it was removed. Restoring the old text would lose
    // their edits, so both texts are dropped and disable has to work from the list of changes.
    f.before.reset();
    f.after.reset();
  }
  f.changes.insert(f.changes.end(), changes.begin(), changes.end());
}

// Two layouts are in use throughout: shown for keys looked up in the dump, layout for keys in the
// files on disk. A key built with the wrong one can simply miss its value, which would look like a
// setting that is not there.
Result<Outcome> enableContainerd(Route route, const NodePaths& paths, Record& record,
                                 Transaction& tx) {
  Outcome outcome;
  auto node = supportedContainerd(paths);
  if (!node) return node.error();
  const ContainerdRelease& release = node->release;
  // cfg, release and layout refer into node or to what it points at, so node has to stay alive and
  // unmoved for the rest of the function.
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
  // The list is empty for a release that tolerates missing imports; otherwise the first missing
  // file ends the enable.
  for (const auto& missing :
       release.missingImportFails ? node->cfg.missing : std::vector<std::string>{}) {
    return Error(
        paths.containerdConfig + " imports " + missing +
        ", which is not there: containerd does not start so; create it or remove it from imports");
  }
  // The untouched configuration is dumped first, so that a refusal later on can be put down to the
  // change and not to what was there before.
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
  // A handler that the dump already shows is not moved to a drop-in; a repeated enable goes on
  // with the file criOwner names.
  if (route == Route::ContainerdHandler && release.keyMerge &&
      !valueAt(*dump, criKey(shown, {"containerd", "runtimes", kHandlerName}))) {
    auto path = ownDropIn(*cfg);
    // The wants are worked out against an empty document because the drop-in would be a new file.
    // An error here means just that no drop-in is used.
    auto h = path ? handlerWants(json::object(), *dump, paths.baseSpec, release, layout)
                  : Result<Wants>(Error("no drop-in"));
    if (h) {
      // The probe needs its version line as the real file will, or containerd would read its keys
      // under other plugin names.
      Wants probeWants = *h;
      probeWants.insert(probeWants.begin(), {Key{"version"}, layout.version});
      json::object probe;
      if (auto set = setValues(probe, probeWants); set) {
        auto tried = tryContainerd(*cfg, *path, writeToml(probe));
        // A refused trial, an empty result or a value that does not come through leaves dropIn
        // false, and the edit falls back to the owner without an error.
        dropIn = tried && !tried->empty() &&
                 expectEffective(*tried, probeWants, *path, layout, shown).has_value();
      }
    }
    if (dropIn) owner = *path;
  }
  std::string ownerDir = dirName(owner);
  // Makes just the last directory of the path; a missing parent is an error. It has to exist
  // before the trial, which puts its candidate beside owner.
  if (::mkdir(ownerDir.c_str(), 0755) != 0 && errno != EEXIST)
    return Error::path("mkdir", ownerDir, errno);
  // Three outcomes are kept apart: a read error ends the enable, no file leaves doc empty, and
  // text is parsed into doc.
  auto oldText = tx.read(owner);
  if (!oldText) return oldText.error();
  json::object doc;
  if (*oldText) {
    auto parsed = parseToml(**oldText, owner);
    if (!parsed) return parsed.error();
    doc = std::move(*parsed);
  }

  // Creates the route's entry in the record in memory if it is new. enableRoute does not write the
  // record when this function fails, so a half-filled entry is not saved.
  RouteRecord& rec = record.routes[std::string(routeName(route))];
  Wants wants;
  std::string specText;
  std::optional<std::string> oldSpec;
  if (route == Route::ContainerdHandler) {
    auto existing = valueAt(
        *dump, criKey(shown, {"containerd", "runtimes", kHandlerName, "base_runtime_spec"}));
    // A handler of this name with the same base spec is taken as already set up. One with another
    // spec is refused and not overwritten.
    if (existing && !(existing->is_string() && existing->as_string() == paths.baseSpec)) {
      return Error("containerd already has a runtime handler " + std::string(kHandlerName) +
                   " with another base runtime spec (" + json::serialize(*existing) + "), in " +
                   owner + ": mervane-node leaves it as it is");
    }
    // A handler's base spec is used in place of containerd's default one, so the file has to hold
    // the whole default with the hook added, not the hook alone.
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
    // With the handler in place already, wants stays empty and the configuration is left alone,
    // but the base spec below is still brought up to date. An error from handlerWants ends the
    // enable in either case.
    if (!existing) wants = std::move(*h);
  } else {
    std::string cdiDir = paths.cdiDirs.front();
    auto files = cdiFilesOfHook(paths);
    if (!files) return files.error();
    // The directory of the first CDI file found is preferred to the first in the list, so that
    // containerd is pointed at a directory that does hold the file.
    if (!files->empty()) cdiDir = dirName(files->front().first);
    wants = cdiWants(*dump, cdiDir, shown, layout);
    // Nothing is wanted and the file does not set enable_cdi itself: the release's default did it.
    // The line added here also keeps the plain "already enabled" from being reported at the end.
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
  // Applies the wants to doc and returns the changes this took. An empty list means the file
  // already had the values, and no configuration is then tried or written.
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
    // Being accepted is not enough, since another import may override the new value. The empty
    // object that tryContainerd returns for a file containerd does not read fails here too.
    if (auto e = expectEffective(*tried, wants, owner, layout, shown); !e) return e.error();
  }
  // The base spec before the configuration that names it: a handler whose
  // base spec is missing keeps the whole CRI plugin from loading.
  if (route == Route::ContainerdHandler && oldSpec != specText) {
    auto backup = tx.write(paths.baseSpec, specText, 0644);
    if (!backup) return backup.error();
    // A spec file that was there before is not listed, so disable will not remove it. The search
    // avoids a second entry when an earlier enable made the file and it has since been deleted.
    if (!oldSpec &&
        std::find(rec.created.begin(), rec.created.end(), paths.baseSpec) == rec.created.end())
      rec.created.push_back(paths.baseSpec);
    outcome.lines.push_back(withBackup(
        "wrote " + paths.baseSpec + ": containerd's default spec with the hook", *backup));
    // A new base spec needs the restart even when the configuration did not change.
    outcome.restart.insert("containerd");
  }
  if (!changes->empty()) {
    auto backup = tx.write(owner, text, 0644);
    if (!backup) return backup.error();
    if (!*oldText) {
      // Listing the file here lets disable remove it once nothing else is left in it.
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
  // An enable that changed no configuration still leaves an entry without changes, naming the
  // file. disable passes over such an entry without a message if the file is gone.
  if (rec.files.empty()) rec.in(owner);
  if (outcome.lines.empty())
    outcome.lines.push_back(std::string(routeName(route)) + ": already enabled");
  return outcome;
}

// Docker's route edits one JSON file and needs no layouts: the wanted keys are the same for each
// version. Both routes share the path from setValues on and differ in what must be installed and
// in the key they set.
Result<Outcome> enableDocker(Route route, const NodePaths& paths, Record& record, Transaction& tx) {
  Outcome outcome;
  auto version = dockerVersion();
  if (!version) return version.error();
  if (route == Route::DockerCdi && !version->atLeast(25, 0)) {
    return Error(
        "Docker " + version->text +
        " has no CDI (Docker 25 and later have it): use mervane-node enable docker-runtime");
  }
  if (auto r = requireHook(paths); !r) return r.error();
  Wants wants;
  if (route == Route::DockerCdi) {
    if (auto r = requireCdiFile(paths); !r) return r.error();
    wants.emplace_back(Key{"features", "cdi"}, true);
  } else {
    if (!isExecutableFile(paths.runcWrapper)) {
      return Error("the runc wrapper " + paths.runcWrapper +
                   " is not installed (apt-get install ./mervane_*.deb, or from your "
                   "repository)");
    }
    if (!isExecutableFile("/usr/bin/python3")) {
      return Error(
          "the runc wrapper needs /usr/bin/python3, which is not installed (apt-get install "
          "python3)");
    }
    // The value is the whole runtime object, not just its path, and it is compared as a whole
    // further down.
    wants.emplace_back(Key{"runtimes", "mervane"}, json::object{{"path", paths.runcWrapper}});
  }
  const std::string& file = paths.dockerConfig;
  auto text = tx.read(file);
  if (!text) return text.error();
  json::object doc;
  if (*text) {
    auto parsed = parseJsonObject(**text, file);
    if (!parsed)
      return Error::wrap("cannot read Docker's configuration, nothing was written", parsed.error());
    doc = std::move(*parsed);
  }
  if (route == Route::DockerRuntime) {
    auto existing = valueAt(doc, {"runtimes", "mervane"});
    // An entry that has the same path but also, say, runtimeArgs differs and is refused. An equal
    // one passes, and setValues then finds nothing to change.
    if (existing && *existing != wants.front().second) {
      return Error(file + " already has a runtime mervane (" + json::serialize(*existing) +
                   "): mervane-node leaves it as it is");
    }
  }
  auto changes = setValues(doc, wants);
  if (!changes) return Error::wrap(file, changes.error());
  RouteRecord& rec = record.routes[std::string(routeName(route))];
  if (changes->empty()) {
    // Keeps the route in the record although nothing was changed, so that disable knows it as
    // enabled.
    if (rec.files.empty()) rec.in(file);
    outcome.lines.push_back(std::string(routeName(route)) + ": already enabled");
    return outcome;
  }
  bool rewritten = false;
  std::string out = editedText(*text, *changes, doc, false, &rewritten);
  std::string dir = dirName(file);
  // The directory has to exist before the candidate can be put beside the file. A missing parent
  // directory is an error.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Error::path("mkdir", dir, errno);
  // A Docker version without a validating reader gets the new text without a trial.
  if (dockerValidates(*version)) {
    auto candidate = TempFile::beside(file, out);
    if (!candidate) return candidate.error();
    if (auto v = dockerValidate(candidate->path()); !v) {
      return Error::wrap("the changed configuration is refused, nothing was written", v.error());
    }
  }
  auto backup = tx.write(file, out, 0644);
  if (!backup) return backup.error();
  if (!*text) {
    rec.created.push_back(file);
    outcome.lines.push_back("created " + file);
  }
  if (rewritten) outcome.lines.push_back(file + kRewritten);
  for (const auto& c : *changes)
    outcome.lines.push_back(withBackup(file + ": set " + keyText(c.key), *backup));
  // Done after the write has succeeded, with the same text that was written, because disable
  // compares the file with it byte for byte.
  recordChanges(rec, file, *text, out, *changes);
  outcome.restart.insert("docker");
  return outcome;
}

// A kept change is one whose key no longer holds what enable set. It is reported and left, so that
// a later edit by the operator is not undone.
void reportKept(const Undo& undo, const std::string& file, Outcome& outcome) {
  for (const auto& c : undo.kept) {
    outcome.lines.push_back(file + ": left " + keyText(c.key) +
                            " as it is: it was changed after mervane-node enable");
  }
}

bool created(const RouteRecord& rec, const std::string& file) {
  return std::find(rec.created.begin(), rec.created.end(), file) != rec.created.end();
}

// The text a file gets back: the text from before enable, byte for byte,
// when nobody has written the file since; else the file with the undone
// changes taken out (a line edit where the shape allows, else written
// whole). Nothing: the file goes (enable made it, and nothing else is in
// it).
std::optional<std::string> undoneText(const FileChanges& f, const RouteRecord& rec,
                                      const std::string& now, const Undo& undo,
                                      const json::object& doc, bool toml, bool* rewritten) {
  *rewritten = false;
  // When enable made the file, before is empty, and returning it tells the caller to remove the
  // file. With before A and after B, a file still holding B gets A back, comments and all.
  if (f.after && now == *f.after) return f.before;
  // doc is the document with the changes already taken out. An empty one in a file that enable did
  // not make is still written back, not removed.
  if (doc.empty() && created(rec, f.file)) return std::nullopt;
  auto t = toml ? undoTomlText(now, undo.undone, doc) : undoJsonText(now, undo.undone, doc);
  if (t) return t;
  *rewritten = true;
  return toml ? writeToml(doc) : writeJson(doc);
}

// The configuration goes first and the other files the route made go last, the reverse of enable:
// a base spec removed while a handler still names it would keep the CRI plugin from loading.
Result<Outcome> disableContainerd(Route route, const NodePaths& paths, const RouteRecord& rec,
                                  Transaction& tx) {
  Outcome outcome;
  auto node = supportedContainerd(paths);
  if (!node) return node.error();
  const ContainerdConfig* cfg = &node->cfg;
  const CriLayout& shown = *node->release.dump;
  if (route == Route::ContainerdHandler) {
    // The default runtime is checked before any file is touched. If the dump fails, this check is
    // passed over and the undo goes on to the files.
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
  // Goes backwards, so the file that entered the record last is undone first.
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
    // Takes the changes out of doc itself and sorts them into undone and kept; the texts below are
    // made from this altered doc.
    Undo undo = undoChanges(doc, f.changes);
    reportKept(undo, f.file, outcome);
    // If each change was kept, the file is neither rewritten nor a reason for a restart.
    if (undo.undone.empty()) continue;
    bool rewritten;
    auto text = undoneText(f, rec, **now, undo, doc, true, &rewritten);
    if (!text) {
      auto backup = tx.remove(f.file);
      if (!backup) return backup.error();
      outcome.lines.push_back(withBackup("removed " + f.file, *backup));
    } else {
      // The trial here is for refusal alone. An empty result, for a file containerd no longer
      // reads, does not stop the undo.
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
  // Looks for a created file that is not one of the configuration files handled above, such as the
  // base spec. With created = {spec, config.toml} and files = {config.toml}, the spec makes others
  // true. Without such a file the extra dump is not needed.
  for (const auto& file : rec.created) {
    bool config = false;
    for (const auto& f : rec.files) config = config || f.file == file;
    others = others || !config;
  }
  if (!others) return outcome;
  // Taken after the loop above, so that it shows the configuration without the route.
  auto after = containerdDump(paths.containerdConfig, node->file->version);
  for (const auto& file : rec.created) {
    bool config = false;
    for (const auto& f : rec.files) config = config || f.file == file;
    if (config) continue;
    // Without a readable configuration nothing proves the file unused, so it is left and reported;
    // the disable still succeeds.
    if (!after) {
      outcome.lines.push_back("left " + file + ": containerd's configuration cannot be read (" +
                              after.error().message() + "), so it may still name it");
      continue;
    }
    bool named = false;
    // Looks at each runtime handler, not just the one enable added, since an operator may have
    // pointed another handler at the same spec file.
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

// Looks at the default runtime in the file as it is now, before undoing anything in it, because
// dockerd does not start with a default runtime that is not defined.
Result<Outcome> disableDocker(Route route, const RouteRecord& rec, Transaction& tx) {
  Outcome outcome;
  for (auto it = rec.files.rbegin(); it != rec.files.rend(); ++it) {
    const FileChanges& f = *it;
    auto now = tx.read(f.file);
    if (!now) return now.error();
    if (!*now) {
      if (!f.changes.empty()) outcome.lines.push_back(f.file + " is gone: nothing to undo");
      continue;
    }
    auto doc = parseJsonObject(**now, f.file);
    if (!doc)
      return Error::wrap("cannot read Docker's configuration, nothing was written", doc.error());
    if (route == Route::DockerRuntime) {
      auto def = valueAt(*doc, {"default-runtime"});
      if (def && def->is_string() && def->as_string() == "mervane") {
        return Error("Docker's default runtime is mervane (default-runtime in " + f.file +
                     "): dockerd would not start without it; set another default runtime first");
      }
    }
    Undo undo = undoChanges(*doc, f.changes);
    reportKept(undo, f.file, outcome);
    // Stands before the restart entry, so that a file left as it is asks for no restart.
    if (undo.undone.empty()) continue;
    outcome.restart.insert("docker");
    bool rewritten;
    auto text = undoneText(f, rec, **now, undo, *doc, false, &rewritten);
    if (!text) {
      auto backup = tx.remove(f.file);
      if (!backup) return backup.error();
      outcome.lines.push_back(withBackup("removed " + f.file, *backup));
      continue;
    }
    auto version = dockerVersion();
    // If the version cannot be found out, as when Docker has been removed, the undo goes ahead
    // without a trial.
    if (version && dockerValidates(*version)) {
      auto candidate = TempFile::beside(f.file, *text);
      if (!candidate) return candidate.error();
      if (auto v = dockerValidate(candidate->path()); !v) {
        return Error::wrap("the configuration without the route is refused, nothing was written",
                           v.error());
      }
    }
    auto backup = tx.write(f.file, *text, 0644);
    if (!backup) return backup.error();
    if (rewritten) outcome.lines.push_back(f.file + kRewritten);
    for (const auto& c : undo.undone)
      outcome.lines.push_back(withBackup(f.file + ": restored " + keyText(c.key), *backup));
  }
  return outcome;
}

bool isContainerd(Route route) {
  return route == Route::ContainerdHandler || route == Route::ContainerdCdi;
}

}  // namespace

// These names are what the command line takes and also the keys of the saved record. With a
// changed name, disable would no longer find a route that was enabled under the old one.
std::string_view routeName(Route route) {
  switch (route) {
    case Route::ContainerdHandler:
      return "containerd-handler";
    case Route::ContainerdCdi:
      return "containerd-cdi";
    case Route::DockerCdi:
      return "docker-cdi";
    case Route::DockerRuntime:
      return "docker-runtime";
  }
  // Reached just for a value outside the enumeration.
  return "";
}

// The name must match in full, case included; anything else gives nothing, which the command line
// reports as an unknown route.
std::optional<Route> routeByName(std::string_view name) {
  for (Route r : kRoutes) {
    if (routeName(r) == name) return r;
  }
  return std::nullopt;
}

// The same words go into Outcome::restart, where main.cc adds ".service" to form the unit to
// restart.
std::string_view routeDaemon(Route route) { return isContainerd(route) ? "containerd" : "docker"; }

// Just the hook and the runc wrapper move with the prefix; the other paths keep their defaults.
// The prefix /usr gives /usr/libexec/oci/hooks.d/mervane.
NodePaths NodePaths::forPrefix(const std::string& prefix) {
  NodePaths p;
  p.hook = prefix + "/libexec/oci/hooks.d/mervane";
  p.runcWrapper = prefix + "/libexec/mervane/mervane-runc";
  return p;
}

// Works the prefix out from where the running program lies: /usr/local/sbin/mervane-node gives
// /usr/local. A program run from elsewhere, such as a build directory, falls back to the prefix
// set at build time.
std::string installPrefix() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) {
    // readlink does not end its result with a null byte, so the length it returns is what bounds
    // the string.
    std::string exe(buf, static_cast<size_t>(n));
    constexpr std::string_view tail = "/sbin/mervane-node";
    if (exe.ends_with(tail)) {
      std::string prefix = exe.substr(0, exe.size() - tail.size());
      return prefix.empty() ? "/" : prefix;
    }
  }
  return MERVANE_INSTALL_PREFIX;
}

// A directory that cannot be listed is an error, but a file that cannot be read or parsed just
// adds its message to unreadable, so one broken file does not hide the others.
Result<JsonFiles> readJsonFilesIn(const std::string& dir) {
  JsonFiles found;
  auto files = listJsonFiles(dir);
  if (!files) return files.error();
  for (const auto& file : *files) {
    auto text = readFileIfExists(file);
    if (!text) {
      found.unreadable.push_back(text.error().message());
      continue;
    }
    if (!*text) continue;  // gone since the listing
    auto doc = parseJsonObject(**text, file);
    if (doc) {
      found.docs.emplace_back(file, std::move(*doc));
    } else {
      found.unreadable.push_back(doc.error().message());
    }
  }
  return found;
}

// The result follows the order of cdiDirs, and enableContainerd takes the directory of its first
// entry. Files that readJsonFilesIn could not read are passed over here.
Result<std::vector<std::pair<std::string, json::object>>> cdiFilesOfHook(const NodePaths& paths) {
  std::vector<std::pair<std::string, json::object>> found;
  for (const auto& dir : paths.cdiDirs) {
    auto files = readJsonFilesIn(dir);
    if (!files) return files.error();
    for (const auto& [file, doc] : files->docs) {
      auto kind = valueAt(doc, {"kind"});
      // Either sign is enough: the kind finds a file of this package that names a hook at another
      // path, and the search finds a file under another kind that runs this hook.
      if ((kind && kind->is_string() && kind->as_string() == kCdiKind) ||
          namesHook(doc, paths.hook)) {
        found.emplace_back(file, doc);
      }
    }
  }
  return found;
}

// The record is read first and written last, through the same Transaction as the configuration.
// The daemon's function fills in the route's entry between the two, and a failure there returns
// before the record is written.
Result<Outcome> enableRoute(Route route, const NodePaths& paths, Transaction& tx) {
  auto record = readRecord(tx, paths.record);
  if (!record) return record.error();
  auto outcome = isContainerd(route) ? enableContainerd(route, paths, *record, tx)
                                     : enableDocker(route, paths, *record, tx);
  if (!outcome) return outcome;
  if (auto w = writeRecord(tx, paths.record, *record); !w) return w.error();
  return outcome;
}

Result<Outcome> disableRoute(Route route, const NodePaths& paths, Transaction& tx) {
  auto record = readRecord(tx, paths.record);
  if (!record) return record.error();
  auto it = record->routes.find(std::string(routeName(route)));
  // Disabling a route that is not in the record succeeds with a message and touches no file, even
  // if somebody set up the same keys by hand.
  if (it == record->routes.end()) {
    Outcome outcome;
    outcome.lines.push_back(std::string(routeName(route)) +
                            ": not enabled by mervane-node, nothing to undo");
    return outcome;
  }
  auto outcome = isContainerd(route) ? disableContainerd(route, paths, it->second, tx)
                                     : disableDocker(route, it->second, tx);
  if (!outcome) return outcome;
  // The entry is erased after the undo because that function works on a reference to it. Keys that
  // were kept are dropped from the record too, so a second disable does not come back to them.
  record->routes.erase(it);
  if (auto w = writeRecord(tx, paths.record, *record); !w) return w.error();
  if (outcome->lines.empty())
    outcome->lines.push_back(std::string(routeName(route)) + ": nothing left to undo");
  return outcome;
}

// main.cc disables the routes in the order of this list for --all, so the order here is the order
// of the undo.
Result<std::vector<Route>> enabledRoutes(const NodePaths& paths, Transaction& tx) {
  auto record = readRecord(tx, paths.record);
  if (!record) return record.error();
  std::vector<Route> routes;
  // Docker's first, then containerd's CDI before its handler.
  for (Route r :
       {Route::DockerRuntime, Route::DockerCdi, Route::ContainerdCdi, Route::ContainerdHandler}) {
    if (record->routes.contains(std::string(routeName(r)))) routes.push_back(r);
  }
  return routes;
}

}  // namespace mervane::node
