/*
 * Switches a route on or off by editing a daemon's configuration as a JSON document in memory and
 * noting each change in a record on disk. enableRoute and disableRoute read the record, pass the
 * work to the containerd or Docker function, and write the record back only when that function
 * succeeds. The enable functions fill in the route's record entry as they go; the disable
 * functions only read it to learn what to undo. In each of them the checks and the trial by the
 * daemon's own reader come before the configuration is replaced. A file that the configuration
 * names is written before it and removed after it.
 */
#include "node/routes.h"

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

namespace mervane::node {

namespace json = boost::json;

namespace {

using Wants = std::vector<std::pair<Key, json::value>>;

// stat follows symbolic links, so a link to an executable counts. The regular-file test is needed
// because X_OK on a directory only means that it can be searched.
bool isExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Searches depth first through objects and arrays and compares whole strings, so a hook path
// followed by arguments does not match. Only values are compared, never member names: {"hooks":
// [{"path": HOOK}]} matches at the value of "path".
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
    return Error("the hook " + paths.hook + " is not installed (apt-get install mervane)");
  }
  return {};
}

Result<void> requireCdiFile(const NodePaths& paths) {
  if (cdiFilesOfHook(paths).empty()) {
    std::string dirs;
    // With the default directories this reads "/etc/cdi or /var/run/cdi".
    for (const auto& d : paths.cdiDirs) dirs += (dirs.empty() ? "" : " or ") + d;
    return Error(
        "no CDI file in " + dirs + " names the hook " + paths.hook +
        " (the package puts /etc/cdi/mervane.json there: apt-get install --reinstall mervane)");
  }
  return {};
}

// Every wanted value, pruned as the dump shows it, is what containerd reads.
Result<void> expectEffective(const json::object& dump, const Wants& wants,
                             const std::string& owner) {
  for (const auto& [key, value] : wants) {
    auto now = valueAt(dump, key);
    // A key absent from the dump fails like a wrong value. A dump that succeeds only proves that
    // containerd could read the file, not that the setting took hold, so both have to be checked.
    if (!now || withoutZeroValues(*now) != withoutZeroValues(value)) {
      return Error("containerd would not take " + keyText(key) + " from " + owner);
    }
  }
  return {};
}

// The configuration containerd would run with once owner held text.
Result<json::object> tryContainerd(const ContainerdConfig& cfg, const std::string& owner,
                                   const std::string& text) {
  // The dump is given only a path, so the candidate objects have to stay in scope until
  // containerdDump has returned.
  auto candidate = TempFile::beside(owner, text);
  if (!candidate) return candidate.error();
  if (owner == cfg.main) return containerdDump(candidate->path());
  // An imported file: config.toml importing the candidate in its place.
  json::object main = cfg.mainDoc;
  // Stays false when no import is literally the owner's path; the candidate is then dumped by
  // itself.
  bool replaced = false;
  if (json::value* imports = main.if_contains("imports"); imports && imports->is_array()) {
    for (auto& entry : imports->as_array()) {
      if (!entry.is_string()) continue;
      std::string path(entry.as_string());
      // A relative import counts from the directory of the main file: with
      // /etc/containerd/config.toml, "conf.d/a.toml" becomes "/etc/containerd/conf.d/a.toml" and
      // can then equal owner. The comparison is of text, so a pattern never matches here.
      if (!path.empty() && path[0] != '/') path = dirName(cfg.main) + "/" + path;
      if (path == owner) {
        entry = candidate->path();
        replaced = true;
      }
    }
  }
  if (!replaced)
    return containerdDump(candidate->path());  // imported by a pattern or another import
  // The edited import list exists only in this second temporary file, which lets containerd merge
  // the candidate with everything else while the real main file stays untouched.
  auto mainCandidate = TempFile::beside(cfg.main, writeToml(main));
  if (!mainCandidate) return mainCandidate.error();
  return containerdDump(mainCandidate->path());
}

// Accepts 1.6 up to but not including 2.0: 1.7 passes, 1.5 and 2.0 are refused.
Result<Version> supportedContainerd() {
  auto v = containerdVersion();
  if (!v) return v.error();
  if (!v->atLeast(1, 6) || v->atLeast(2, 0)) {
    return Error("containerd " + (v->text.empty() ? std::string("(no version)") : v->text) +
                 ": mervane-node edits the configuration of containerd 1.6 and 1.7");
  }
  return v;
}

Result<ContainerdConfig> readSupportedConfig(const NodePaths& paths) {
  auto cfg = readContainerdConfig(paths.containerdConfig);
  if (!cfg) return cfg.error();
  // A main file that does not exist passes without a version check, because enableContainerd then
  // adds version = 2 itself.
  if (cfg->mainExists) {
    auto version = valueAt(cfg->mainDoc, {"version"});
    // A file with no version key is refused too, as is a version that is not an integer, such as
    // the string "2".
    if (!version || !version->is_int64() || version->as_int64() != 2) {
      return Error(
          paths.containerdConfig +
          ": not a version 2 configuration (version = 2): mervane-node edits version 2 files only");
    }
  }
  // Returns at the first missing import, so the message names one at a time.
  for (const auto& missing : cfg->missing) {
    return Error(
        paths.containerdConfig + " imports " + missing +
        ", which is not there: containerd does not start so; create it or remove it from imports");
  }
  return cfg;
}

// r.backup is empty when no old file was kept, and the line then stays as it is.
std::string withBackup(const std::string& line, const Replaced& r) {
  return r.backup.empty() ? line : line + " (the old file: " + r.backup + ")";
}

// Does its checks, builds the list of wanted values from containerd's present configuration, tries
// the result and then writes. It edits record in place even on paths that later fail; that is
// harmless only because enableRoute drops the record on an error.
Result<Outcome> enableContainerd(Route route, const NodePaths& paths, Record& record) {
  Outcome outcome;
  auto version = supportedContainerd();
  if (!version) return version.error();
  if (route == Route::ContainerdCdi && !version->atLeast(1, 7)) {
    return Error("containerd " + version->text +
                 " has no CDI (containerd 1.7 and later have it): use mervane-node enable "
                 "containerd-handler");
  }
  if (auto r = requireHook(paths); !r) return r.error();
  if (route == Route::ContainerdCdi) {
    if (auto r = requireCdiFile(paths); !r) return r.error();
  }
  auto cfg = readSupportedConfig(paths);
  if (!cfg) return cfg.error();
  // The configuration as it stands has to load before anything is changed; otherwise a later
  // refusal could not be put down to the change. The same dump then supplies the values that the
  // wants are built from.
  auto dump = containerdDump(paths.containerdConfig);
  if (!dump)
    return Error::wrap("containerd refuses its configuration as it is (fix it first)",
                       dump.error());

  // operator[] makes the entry if there is none, so a route found already enabled is still
  // recorded and can be disabled later. An existing entry keeps its earlier changes and created
  // files.
  RouteRecord& rec = record.routes[std::string(routeName(route))];
  Wants wants;
  std::string specText;
  bool writeSpec = false, specIsNew = false;
  if (route == Route::ContainerdHandler) {
    auto existing =
        valueAt(*dump, criKey({"containerd", "runtimes", kHandlerName, "base_runtime_spec"}));
    // Three cases: no base spec for this handler means it is still to be set up; our own path
    // means it was done before, and wants stays empty; any other value belongs to someone else and
    // ends the run.
    if (existing && !(existing->is_string() && existing->as_string() == paths.baseSpec)) {
      return Error("containerd already has a runtime handler " + std::string(kHandlerName) +
                   " with another base runtime spec (" + json::serialize(*existing) + "), in " +
                   cfg->criOwner() + ": mervane-node leaves it as it is");
    }
    // The spec is built from what the installed ctr prints, so a run after that output has changed
    // produces a different text and the file is written again.
    auto defaultSpec = runProgram({"ctr", "oci", "spec"});
    if (!defaultSpec) return defaultSpec.error();
    if (defaultSpec->status != 0) return Error("ctr oci spec: " + lastLines(defaultSpec->err, 2));
    auto spec = baseSpecWithHook(defaultSpec->out, paths.hook);
    if (!spec) return spec.error();
    specText = writeJson(*spec);
    auto old = readFileIfExists(paths.baseSpec);
    if (!old) return old.error();
    // The outer result tells a failed read, the inner one an absent file. Identical bytes are not
    // written again, so a repeated enable asks for no restart.
    writeSpec = !*old || **old != specText;
    specIsNew = !*old;
    auto h = handlerWants(cfg->doc(cfg->criOwner()), *dump, paths.baseSpec);
    if (!h) return h.error();
    // handlerWants runs even when the handler exists, so its errors still end the run, but its
    // values are used only for a new handler.
    if (!existing) wants = std::move(*h);
  } else {
    std::string cdiDir = paths.cdiDirs.front();
    auto files = cdiFilesOfHook(paths);
    // The directory of the first file found wins over the first configured one: if only
    // /var/run/cdi holds a matching file, that directory is passed on and not /etc/cdi.
    if (!files.empty()) cdiDir = dirName(files.front().first);
    wants = cdiWants(*dump, cdiDir);
  }

  std::string owner = cfg->criOwner();
  // A copy, so that cfg keeps the unedited documents, which tryContainerd needs to rebuild the
  // main file around the candidate.
  json::object doc = cfg->doc(owner);
  if (!cfg->mainExists) {
    // A new config.toml: without its version it would be read as version 1,
    // whose plugins have other names.
    wants.insert(wants.begin(), {Key{"version"}, 2});
    // Marks the file as made by this route, which lets disableContainerd delete it once nothing is
    // left in it.
    rec.created.push_back(owner);
  }
  auto changes = setValues(doc, wants);
  if (!changes) return Error::wrap(owner, changes.error());
  std::string text;
  // An empty list means that every wanted value was already there, so there is nothing to try or
  // write.
  if (!changes->empty()) {
    text = writeToml(doc);
    auto tried = tryContainerd(*cfg, owner, text);
    if (!tried)
      return Error::wrap("the changed configuration is refused, nothing was written",
                         tried.error());
    if (auto e = expectEffective(*tried, wants, owner); !e) return e.error();
  }
  // The base spec before the configuration that names it: a handler whose
  // base spec is missing keeps the whole CRI plugin from loading.
  if (writeSpec) {
    auto r = replaceFile(paths.baseSpec, specText, 0644);
    if (!r) return r.error();
    if (specIsNew) rec.created.push_back(paths.baseSpec);
    outcome.lines.push_back(
        withBackup("wrote " + paths.baseSpec + ": containerd's default spec with the hook", *r));
    outcome.restart.insert("containerd");
  }
  if (!changes->empty()) {
    auto r = replaceFile(owner, text, 0644);
    if (!r) {
      // The record is not saved after an error, so a base spec made in this run would be left with
      // nothing to remove it. The result of the removal is dropped, and the caller sees the error
      // of the write.
      if (specIsNew) (void)removeFile(paths.baseSpec);
      return r.error();
    }
    for (const auto& c : *changes) {
      outcome.lines.push_back(withBackup(owner + ": set " + keyText(c.key), *r));
    }
    outcome.restart.insert("containerd");
    // An entry ties its changes to a single file, so changes are added only when they went to that
    // file. They go after the older ones, which keeps the list in the order the edits were made.
    if (rec.file.empty() || rec.file == owner) {
      rec.file = owner;
      rec.changes.insert(rec.changes.end(), changes->begin(), changes->end());
    }
  }
  // Set even when nothing changed, because disableContainerd needs a file to work on.
  if (rec.file.empty()) rec.file = owner;
  if (outcome.lines.empty())
    outcome.lines.push_back(std::string(routeName(route)) + ": already enabled");
  return outcome;
}

// Follows the same steps as enableContainerd for Docker's single JSON file, with no imports to
// resolve. The record receives the changes only after the file has been replaced.
Result<Outcome> enableDocker(Route route, const NodePaths& paths, Record& record) {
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
                   " is not installed (apt-get install mervane)");
    }
    if (!isExecutableFile("/usr/bin/python3")) {
      return Error(
          "the runc wrapper needs /usr/bin/python3, which is not installed (apt-get install "
          "python3)");
    }
    wants.emplace_back(Key{"runtimes", "mervane"}, json::object{{"path", paths.runcWrapper}});
  }
  const std::string& file = paths.dockerConfig;
  auto text = readFileIfExists(file);
  if (!text) return text.error();
  // Stays empty when the file does not exist, so a missing configuration is treated like {}.
  json::object doc;
  if (*text) {
    auto parsed = parseJsonObject(**text, file);
    if (!parsed)
      return Error::wrap("cannot read Docker's configuration, nothing was written", parsed.error());
    doc = std::move(*parsed);
  }
  if (route == Route::DockerRuntime) {
    auto existing = valueAt(doc, {"runtimes", "mervane"});
    // wants holds just the one runtime entry here, and the whole object has to be equal. An entry
    // with the same path but an extra member, such as runtimeArgs, differs and is left alone.
    if (existing && *existing != wants.front().second) {
      return Error(file + " already has a runtime mervane (" + json::serialize(*existing) +
                   "): mervane-node leaves it as it is");
    }
  }
  auto changes = setValues(doc, wants);
  if (!changes) return Error::wrap(file, changes.error());
  RouteRecord& rec = record.routes[std::string(routeName(route))];
  rec.file = file;
  // Only a file that this run is about to make counts as created; disableDocker deletes a file on
  // the strength of this mark.
  if (!*text && !changes->empty()) rec.created.push_back(file);
  if (changes->empty()) {
    outcome.lines.push_back(std::string(routeName(route)) + ": already enabled");
    return outcome;
  }
  std::string out = writeJson(doc);
  // Docker versions that cannot validate a file skip the trial, and the new text is then written
  // on the strength of the checks above.
  if (dockerValidates(*version)) {
    auto candidate = TempFile::beside(file, out);
    if (!candidate) return candidate.error();
    if (auto v = dockerValidate(candidate->path()); !v) {
      return Error::wrap("the changed configuration is refused, nothing was written", v.error());
    }
  }
  std::string dir = dirName(file);
  // Makes the last directory level only; EEXIST is the usual case and no error.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Error::path("mkdir", dir, errno);
  auto r = replaceFile(file, out, 0644);
  if (!r) return r.error();
  for (const auto& c : *changes)
    outcome.lines.push_back(withBackup(file + ": set " + keyText(c.key), *r));
  rec.changes.insert(rec.changes.end(), changes->begin(), changes->end());
  outcome.restart.insert("docker");
  return outcome;
}

// Reports the changes that undoChanges left alone. They do not make disabling fail.
void reportKept(const Undo& undo, const std::string& file, Outcome& outcome) {
  for (const auto& c : undo.kept) {
    outcome.lines.push_back(file + ": left " + keyText(c.key) +
                            " as it is: it was changed after mervane-node enable");
  }
}

// Unlike enabling, this asks for no hook, no CDI file and no particular containerd version, so a
// route can still be taken down after those have changed.
Result<Outcome> disableContainerd(Route route, const NodePaths& paths, const RouteRecord& rec) {
  Outcome outcome;
  auto cfg = readContainerdConfig(paths.containerdConfig);
  if (!cfg) return cfg.error();
  if (route == Route::ContainerdHandler) {
    auto dump = containerdDump(paths.containerdConfig);
    // A failed dump skips this check instead of ending the run.
    if (dump) {
      auto def = valueAt(*dump, criKey({"containerd", "default_runtime_name"}));
      if (def && def->is_string() && def->as_string() == kHandlerName) {
        return Error("containerd's default runtime is " + std::string(kHandlerName) +
                     ": containerd would not start without it; set default_runtime_name in " +
                     cfg->criOwner() + " to another handler first");
      }
    }
  }
  json::object doc;
  // The main file is already parsed in cfg; another file is read again here, and if it is gone doc
  // stays empty.
  if (rec.file == cfg->main) {
    doc = cfg->mainDoc;
  } else {
    auto text = readFileIfExists(rec.file);
    if (!text) return text.error();
    if (*text) {
      auto parsed = parseToml(**text, rec.file);
      if (!parsed) return parsed.error();
      doc = std::move(*parsed);
    }
  }
  // Edits doc in place and sorts the recorded changes into undone and kept; only undone ones lead
  // to a write or a restart.
  Undo undo = undoChanges(doc, rec.changes);
  reportKept(undo, rec.file, outcome);
  json::object after;
  bool haveAfter = false;
  bool madeFile = std::find(rec.created.begin(), rec.created.end(), rec.file) != rec.created.end();
  // All three conditions matter: a file that was there before enabling is never deleted, even when
  // empty, and one that gained other settings is rewritten below instead.
  if (!undo.undone.empty() && doc.empty() && madeFile) {
    // enable made config.toml, and nothing else is in it: containerd's
    // defaults again.
    if (auto r = removeFile(rec.file); !r) return r.error();
    outcome.lines.push_back("removed " + rec.file);
    outcome.restart.insert("containerd");
  } else if (!undo.undone.empty()) {
    std::string text = writeToml(doc);
    // containerd accepting the file is enough here, with no expectEffective, since no particular
    // value is being asked for.
    auto tried = tryContainerd(*cfg, rec.file, text);
    if (!tried)
      return Error::wrap("the configuration without the route is refused, nothing was written",
                         tried.error());
    after = std::move(*tried);
    haveAfter = true;
    auto r = replaceFile(rec.file, text, 0644);
    if (!r) return r.error();
    for (const auto& c : undo.undone)
      outcome.lines.push_back(withBackup(rec.file + ": restored " + keyText(c.key), *r));
    outcome.restart.insert("containerd");
  }
  // The files the route made go once no runtime names them.
  if (!haveAfter) {
    auto dump = containerdDump(paths.containerdConfig);
    if (dump) {
      after = std::move(*dump);
      haveAfter = true;
    }
  }
  for (const auto& file : rec.created) {
    if (file == rec.file) continue;
    // Without a dump nobody can tell whether the file is in use, so it counts as named and stays.
    bool named = !haveAfter;
    if (haveAfter) {
      auto runtimes = valueAt(after, criKey({"containerd", "runtimes"}));
      if (runtimes && runtimes->is_object()) {
        // Looks at every runtime and not just this route's handler, because another one may point
        // at the same base spec, and deleting it would break that one.
        for (const auto& m : runtimes->as_object()) {
          auto spec = valueAt(m.value().as_object(), {"base_runtime_spec"});
          named = named || (spec && spec->is_string() && spec->as_string() == file);
        }
      }
    }
    if (named) {
      outcome.lines.push_back("left " + file + ": containerd's configuration still names it");
      continue;
    }
    if (auto r = removeFile(file); !r) return r.error();
    outcome.lines.push_back("removed " + file);
  }
  return outcome;
}

// A configuration file that no longer exists is a success with a message, so disableRoute goes on
// to drop the record entry.
Result<Outcome> disableDocker(Route route, const NodePaths& paths, const RouteRecord& rec) {
  Outcome outcome;
  auto text = readFileIfExists(rec.file);
  if (!text) return text.error();
  if (!*text) {
    outcome.lines.push_back(rec.file + " is gone: nothing to undo");
    return outcome;
  }
  auto doc = parseJsonObject(**text, rec.file);
  if (!doc)
    return Error::wrap("cannot read Docker's configuration, nothing was written", doc.error());
  if (route == Route::DockerRuntime) {
    auto def = valueAt(*doc, {"default-runtime"});
    if (def && def->is_string() && def->as_string() == "mervane") {
      return Error("Docker's default runtime is mervane (default-runtime in " + rec.file +
                   "): dockerd would not start without it; set another default runtime first");
    }
  }
  Undo undo = undoChanges(*doc, rec.changes);
  reportKept(undo, rec.file, outcome);
  // Nothing to undo, or everything was changed since: the file is not written and Docker needs no
  // restart.
  if (undo.undone.empty()) return outcome;
  outcome.restart.insert("docker");
  if (doc->empty() &&
      std::find(rec.created.begin(), rec.created.end(), rec.file) != rec.created.end()) {
    // enable made the file, and nothing else is in it.
    if (auto r = removeFile(rec.file); !r) return r.error();
    outcome.lines.push_back("removed " + rec.file);
    return outcome;
  }
  std::string out = writeJson(*doc);
  auto version = dockerVersion();
  // Failing to learn Docker's version only skips the validation; it does not stop the route from
  // being disabled.
  if (version && dockerValidates(*version)) {
    auto candidate = TempFile::beside(rec.file, out);
    if (!candidate) return candidate.error();
    if (auto v = dockerValidate(candidate->path()); !v) {
      return Error::wrap("the configuration without the route is refused, nothing was written",
                         v.error());
    }
  }
  auto r = replaceFile(rec.file, out, 0644);
  if (!r) return r.error();
  for (const auto& c : undo.undone)
    outcome.lines.push_back(withBackup(rec.file + ": restored " + keyText(c.key), *r));
  (void)paths;
  return outcome;
}

// Routes not listed here go to the Docker functions, and routeDaemon answers "docker" for them, so
// a new containerd route has to be added.
bool isContainerd(Route route) {
  return route == Route::ContainerdHandler || route == Route::ContainerdCdi;
}

}  // namespace

// These names are also the keys of the record's routes, so changing one would cut existing records
// off from their route.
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
  return "";
}

// Exact match over kRoutes; a route left out of that array cannot be found by name.
std::optional<Route> routeByName(std::string_view name) {
  for (Route r : kRoutes) {
    if (routeName(r) == name) return r;
  }
  return std::nullopt;
}

std::string_view routeDaemon(Route route) { return isContainerd(route) ? "containerd" : "docker"; }

// Only these two paths depend on the prefix; the rest keep their defaults. With "/usr" the hook is
// /usr/libexec/oci/hooks.d/mervane.
NodePaths NodePaths::forPrefix(const std::string& prefix) {
  NodePaths p;
  p.hook = prefix + "/libexec/oci/hooks.d/mervane";
  p.runcWrapper = prefix + "/libexec/mervane/mervane-runc";
  return p;
}

std::string installPrefix() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) {
    // readlink adds no terminating zero, so the string is built from the returned length.
    std::string exe(buf, static_cast<size_t>(n));
    constexpr std::string_view tail = "/sbin/mervane-node";
    if (exe.ends_with(tail)) {
      // "/usr/sbin/mervane-node" has 22 characters and the tail 18, which leaves "/usr". A program
      // at "/sbin/mervane-node" leaves nothing, hence the "/" below.
      std::string prefix = exe.substr(0, exe.size() - tail.size());
      return prefix.empty() ? "/" : prefix;
    }
  }
  return MERVANE_INSTALL_PREFIX;
}

std::vector<std::pair<std::string, json::object>> readJsonFilesIn(const std::string& dir) {
  std::vector<std::pair<std::string, json::object>> docs;
  for (const auto& file : listJsonFiles(dir)) {
    auto text = readFileIfExists(file);
    // Unreadable files, files that have vanished since the listing and text that is no JSON object
    // are skipped without a message.
    if (!text || !*text) continue;
    auto doc = parseJsonObject(**text, file);
    if (doc) docs.emplace_back(file, std::move(*doc));
  }
  return docs;
}

// A file counts by its kind or by holding the hook's path anywhere in its values, and is added
// once even if both hold. Results follow the order of cdiDirs, which enableContainerd relies on
// when it takes the first.
std::vector<std::pair<std::string, json::object>> cdiFilesOfHook(const NodePaths& paths) {
  std::vector<std::pair<std::string, json::object>> found;
  for (const auto& dir : paths.cdiDirs) {
    for (const auto& [file, doc] : readJsonFilesIn(dir)) {
      auto kind = valueAt(doc, {"kind"});
      if ((kind && kind->is_string() && kind->as_string() == kCdiKind) ||
          namesHook(doc, paths.hook)) {
        found.emplace_back(file, doc);
      }
    }
  }
  return found;
}

Result<Outcome> enableRoute(Route route, const NodePaths& paths) {
  // Read before anything is touched, so an unreadable record stops the run with the configuration
  // unchanged.
  auto record = readRecord(paths.record);
  if (!record) return record.error();
  auto outcome = isContainerd(route) ? enableContainerd(route, paths, *record)
                                     : enableDocker(route, paths, *record);
  if (!outcome) return outcome;
  if (auto w = writeRecord(paths.record, *record); !w) return w.error();
  return outcome;
}

Result<Outcome> disableRoute(Route route, const NodePaths& paths) {
  auto record = readRecord(paths.record);
  if (!record) return record.error();
  auto it = record->routes.find(std::string(routeName(route)));
  // A route with no entry is a success, and the daemon's files are not even read.
  if (it == record->routes.end()) {
    Outcome outcome;
    outcome.lines.push_back(std::string(routeName(route)) +
                            ": not enabled by mervane-node, nothing to undo");
    return outcome;
  }
  auto outcome = isContainerd(route) ? disableContainerd(route, paths, it->second)
                                     : disableDocker(route, paths, it->second);
  if (!outcome) return outcome;
  // Erased only now because the disable functions work on a reference to this entry. It goes even
  // when some changes were kept.
  record->routes.erase(it);
  if (auto w = writeRecord(paths.record, *record); !w) return w.error();
  if (outcome->lines.empty())
    outcome->lines.push_back(std::string(routeName(route)) + ": nothing left to undo");
  return outcome;
}

// Walks a list of its own, since kRoutes has the containerd routes first; a new route has to be
// added to both.
Result<std::vector<Route>> enabledRoutes(const NodePaths& paths) {
  auto record = readRecord(paths.record);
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
