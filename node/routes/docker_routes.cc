// Docker's two routes: its cdi feature (docker-cdi) and the runc wrapper as
// its runtime "mervane" (docker-runtime), each a plan (what it needs, the
// keys it wants in daemon.json, what refuses its change) that one engine
// carries out; their checks, and the daemon's own part of the check.
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <cerrno>

#include "node/documents/formats.h"
#include "node/routes/docker.h"
#include "node/routes/engine.h"
#include "node/routes/route_parts.h"
#include "node/system/exec.h"
#include "node/system/files.h"
#include "node/system/transaction.h"

namespace mervane::node {

namespace json = boost::json;

namespace {

// A Docker route's plan: what it needs of the node, the keys it wants in
// daemon.json, and what refuses its change. The engine (enableDocker,
// disableDocker) does the rest for every route alike: it reads the file,
// edits the text, proves the edit with Docker's own reader, writes,
// records, and undoes from the record.
struct DockerRoutePlan {
  Route route;
  Result<void> (*require)(const Version& version, const NodePaths& paths);
  Wants (*wants)(const NodePaths& paths);
  // enable: a key of the route that holds another value is the operator's
  // (left as it is, the change refused) rather than the route's to set.
  bool othersValueRefuses;
  // enable: a line to say where the route is in effect with nothing to
  // change (nothing: change what it wants).
  std::optional<std::string> (*inEffect)(const Version& version, const json::object& doc);
  // disable: what refuses the take-down (nullptr: nothing).
  Result<void> (*mayGo)(const json::object& doc, const std::string& file);
};

// ---- docker-cdi: Docker's cdi feature.

Result<void> cdiRequires(const Version& version, const NodePaths& paths) {
  if (!version.atLeast(25, 0)) {
    return Error(
        "Docker " + version.text +
        " has no CDI (Docker 25 and later have it): use mervane-node enable docker-runtime");
  }
  if (auto r = requireHook(paths); !r) return r.error();
  return requireCdiFile(paths);
}

Wants cdiWants(const NodePaths&) { return {{Key{"features", "cdi"}, true}}; }

// As containerd 2 with enable_cdi: the route is there, nothing to change and
// nothing to record.
std::optional<std::string> cdiInEffect(const Version& version, const json::object& doc) {
  if (!dockerCdiByDefault(version) || valueAt(doc, {"features", "cdi"})) return std::nullopt;
  return "docker-cdi: Docker " + version.text +
         " has CDI on by default (features.cdi is not set): nothing to change";
}

// ---- docker-runtime: the runc wrapper as the runtime "mervane".

Result<void> runtimeRequires(const Version&, const NodePaths& paths) {
  if (auto r = requireHook(paths); !r) return r.error();
  if (!isExecutableFile(paths.runcWrapper)) {
    return Error("the runc wrapper " + paths.runcWrapper + " is not installed (" + installFix() +
                 ")");
  }
  if (!isExecutableFile("/usr/bin/python3")) {
    return Error(
        "the runc wrapper needs /usr/bin/python3, which is not installed (apt-get install "
        "python3)");
  }
  return {};
}

Wants runtimeWants(const NodePaths& paths) {
  return {{Key{"runtimes", "mervane"}, json::object{{"path", paths.runcWrapper}}}};
}

// Refuses to take the runtime away while it is Docker's default.
Result<void> runtimeMayGo(const json::object& doc, const std::string& file) {
  auto def = valueAt(doc, {"default-runtime"});
  if (def && def->is_string() && def->as_string() == "mervane") {
    return Error("Docker's default runtime is mervane (default-runtime in " + file +
                 "): dockerd would not start without it; set another default runtime first");
  }
  return {};
}

constexpr DockerRoutePlan kCdiPlan{Route::DockerCdi, cdiRequires, cdiWants, false,
                                   cdiInEffect,      nullptr};
constexpr DockerRoutePlan kRuntimePlan{
    Route::DockerRuntime, runtimeRequires, runtimeWants, true, nullptr, runtimeMayGo};

// ---- the engine's enable and disable, for every Docker route.

Result<Outcome> enableDocker(const DockerRoutePlan& plan, const NodePaths& paths, Record& record,
                             Transaction& tx) {
  const std::string name(routeName(plan.route));
  Outcome outcome;
  auto version = dockerVersion();
  if (!version) return version.error();
  if (auto r = plan.require(*version, paths); !r) return r.error();
  Wants wants = plan.wants(paths);
  // Read.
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
  if (plan.othersValueRefuses) {
    for (const auto& [key, value] : wants) {
      auto existing = valueAt(doc, key);
      if (existing && *existing != value) {
        return Error(file + " already has " + keyText(key) + " (" + json::serialize(*existing) +
                     "): mervane-node leaves it as it is");
      }
    }
  }
  if (plan.inEffect) {
    if (auto line = plan.inEffect(*version, doc)) {
      outcome.lines.push_back(*line);
      return outcome;
    }
  }
  // Edit.
  auto changes = setValues(doc, wants);
  if (!changes) return Error::wrap(file, changes.error());
  RouteRecord& rec = record.routes[name];
  if (changes->empty()) {
    if (rec.files.empty()) rec.in(file);
    outcome.lines.push_back(name + ": already enabled");
    return outcome;
  }
  bool rewritten = false;
  std::string out = editedText(*text, *changes, doc, false, &rewritten);
  // Through the run: a run that fails removes it again.
  if (auto made = tx.makeDir(dirName(file)); !made) return made.error();
  // Tried by Docker's own reader, then written and recorded.
  if (auto v = proveDockerConfig(file, out); !v) {
    return Error::wrap("the changed configuration is refused, nothing was written", v.error());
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
  recordChanges(rec, file, *text, out, *changes);
  outcome.restart.insert("docker");
  return outcome;
}

Result<Outcome> disableDocker(const DockerRoutePlan& plan, const RouteRecord& rec,
                              Transaction& tx) {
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
    if (plan.mayGo) {
      if (auto r = plan.mayGo(*doc, f.file); !r) return r.error();
    }
    Undo undo = undoChanges(*doc, f.changes);
    reportKept(undo, f.file, outcome);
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
    if (auto v = proveDockerConfig(f.file, *text); !v) {
      return Error::wrap("the configuration without the route is refused, nothing was written",
                         v.error());
    }
    auto backup = tx.write(f.file, *text, 0644);
    if (!backup) return backup.error();
    if (rewritten) outcome.lines.push_back(f.file + kRewritten);
    for (const auto& c : undo.undone)
      outcome.lines.push_back(withBackup(f.file + ": restored " + keyText(c.key), *backup));
  }
  return outcome;
}

// What Docker's check saw, for its routes' checks.
struct DockerSeen : DaemonSeen {
  DockerSeen(const Version* version, bool cdiOn, bool cdiDefault, bool cdiOff,
             std::optional<json::value> runtime, bool runtimeSet)
      : version(version),
        cdiOn(cdiOn),
        cdiDefault(cdiDefault),
        cdiOff(cdiOff),
        runtime(std::move(runtime)),
        runtimeSet(runtimeSet) {}
  const Version* version;              // nothing where dockerd --version failed
  bool cdiOn;                          // CDI on: features.cdi, or Docker's default
  bool cdiDefault;                     // on by Docker's default, daemon.json silent
  bool cdiOff;                         // features.cdi = false
  std::optional<json::value> runtime;  // runtimes.mervane.path in daemon.json
  bool runtimeSet;                     // and it is a string
};

}  // namespace

Result<Outcome> enableDockerCdi(const NodePaths& paths, Record& record, Transaction& tx) {
  return enableDocker(kCdiPlan, paths, record, tx);
}

Result<Outcome> disableDockerCdi(const NodePaths&, const RouteRecord& rec, Transaction& tx) {
  return disableDocker(kCdiPlan, rec, tx);
}

Result<Outcome> enableDockerRuntime(const NodePaths& paths, Record& record, Transaction& tx) {
  return enableDocker(kRuntimePlan, paths, record, tx);
}

Result<Outcome> disableDockerRuntime(const NodePaths&, const RouteRecord& rec, Transaction& tx) {
  return disableDocker(kRuntimePlan, rec, tx);
}

bool checkDockerCdi(const DaemonSeen& daemon, CheckSink& sink) {
  const auto& seen = static_cast<const DockerSeen&>(daemon);
  if (seen.version && !seen.version->atLeast(25, 0)) {
    sink.line("  docker-cdi: not available (Docker 25 and later have CDI)");
  } else {
    sink.line(std::string("  docker-cdi: ") +
              (seen.cdiOn    ? (seen.cdiDefault ? "on (Docker's default; features.cdi is not set)"
                                                : "features.cdi = true")
               : seen.cdiOff ? "features.cdi = false"
                             : "features.cdi is not set"));
  }
  if (sink.enabled(Route::DockerCdi) && !seen.cdiOn) {
    sink.problem("docker", "mervane-node enabled docker-cdi, but Docker's cdi feature is off",
                 "docker run --device mervane.dev/bundle=all: could not select device driver "
                 "\"cdi\" (exit status 125)",
                 "mervane-node enable docker-cdi, then restart docker");
  }
  return seen.cdiOn;
}

bool checkDockerRuntime(const DaemonSeen& daemon, CheckSink& sink) {
  const auto& seen = static_cast<const DockerSeen&>(daemon);
  const auto& runtime = seen.runtime;
  bool runtimeSet = seen.runtimeSet;
  sink.line(std::string("  docker-runtime: ") +
            (runtimeSet ? "runtime mervane: " + std::string(runtime->as_string()) : "not set up"));
  if (sink.enabled(Route::DockerRuntime) && !runtimeSet) {
    sink.problem("docker",
                 "mervane-node enabled docker-runtime, but " + sink.paths.dockerConfig +
                     " has no runtime mervane",
                 "docker run --runtime mervane: unknown or invalid runtime name: mervane",
                 "mervane-node enable docker-runtime, then restart docker");
  }
  if (runtimeSet && !std::string(runtime->as_string()).empty() &&
      ::access(std::string(runtime->as_string()).c_str(), X_OK) != 0) {
    sink.problem(
        "docker",
        "the runtime mervane names " + std::string(runtime->as_string()) + ", which is not there",
        "containers run with --runtime mervane fail to start",
        installFix() + ", or mervane-node disable docker-runtime");
  }
  return runtimeSet;
}

void checkDocker(CheckSink& sink) {
  const NodePaths& paths = sink.paths;
  auto start = startDaemonCheck(sink, "docker", "dockerd", paths.dockerConfig, dockerVersion);
  if (!start) return;
  json::object& d = start->entry;
  const Result<Version>& version = start->version;
  const std::string& name = start->name;
  auto text = readFileIfExists(paths.dockerConfig);
  json::object doc;
  if (!text) {
    sink.problem("docker", "its configuration cannot be read", text.error().message(),
                 "make it readable by root");
  } else if (*text) {
    auto parsed = parseJsonObject(**text, paths.dockerConfig);
    if (!parsed) {
      sink.problem("docker", "dockerd does not start with its configuration",
                   "unable to configure the Docker daemon with file " + paths.dockerConfig + ": " +
                       parsed.error().message(),
                   "correct " + paths.dockerConfig +
                       " (mervane-node keeps the files it replaced under " +
                       Transaction::backupDir(dirName(paths.record)) + ")");
    } else {
      doc = std::move(*parsed);
      if (version && dockerValidates(*version)) {
        if (auto v = dockerValidate(paths.dockerConfig); !v) {
          sink.problem("docker", "dockerd does not start with its configuration",
                       v.error().message(), "correct " + paths.dockerConfig);
        }
      }
    }
  }
  auto cdi = valueAt(doc, {"features", "cdi"});
  bool cdiDefault = !cdi && version && dockerCdiByDefault(*version);
  bool cdiOff = cdi && cdi->is_bool() && !cdi->as_bool();
  bool cdiOn = (cdi && cdi->is_bool() && cdi->as_bool()) || cdiDefault;
  auto runtime = valueAt(doc, {"runtimes", "mervane", "path"});
  bool runtimeSet = runtime && runtime->is_string();
  // The routes' key first, where the document has always had it.
  d["routes"] = json::object();
  sink.line(name + ": " + paths.dockerConfig);
  sink.restartPending("docker", "dockerd", {paths.dockerConfig}, d);
  DockerSeen seen(version ? &*version : nullptr, cdiOn, cdiDefault, cdiOff, std::move(runtime),
                  runtimeSet);
  d["routes"] = checkRoutesOf("docker", seen, sink);
  sink.doc()["docker"] = std::move(d);
}

}  // namespace mervane::node
