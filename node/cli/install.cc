/*
 * Sets a node up for the containerd handler and takes it down again. An install runs in one
 * Transaction: refusal checks, directories noted before they are made, the files, the install
 * record and the route, which settle then commits or rolls back together. Containerd is restarted
 * where needed, and the ready label's file is written only once a check finds the node ready. An
 * uninstall goes the other way: label off, containers drained, route disabled, containerd
 * restarted, files removed last. The record and the directory note, both beside node.record, tell
 * later runs what to remove.
 */
#include "node/cli/install.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>

#include "node/documents/formats.h"
#include "node/routes/layout.h"
#include "node/routes/routes.h"
#include "node/system/exec.h"
#include "node/system/files.h"
#include "node/system/record.h"
#include "node/system/transaction.h"

namespace mervane::node {

namespace json = boost::json;

namespace {

// Used when the layout names no unit. restartContainerd also compares with it, to print the plain
// name containerd for the usual unit.
constexpr const char* kUnit = "containerd.service";

// The unit whose restart restarts the node's containerd.
std::string unitOf(const Layout& layout) { return layout.unit.empty() ? kUnit : layout.unit; }
constexpr const char* kDefaultPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The suffix is the same under the image's prefix and the node's, so in readInstallFiles source
// and target differ by the prefix alone.
std::string nodeExecutable(const std::string& prefix) { return prefix + "/sbin/mervane-node"; }
// Only the first CDI directory is used; front() needs cdiDirs to be non-empty.
std::string cdiFileIn(const NodePaths& paths) { return paths.cdiDirs.front() + "/mervane.json"; }

// The hooks a CDI file names, or nothing when it is not a CDI file.
std::optional<std::set<std::string>> cdiHooks(const std::string& text) {
  // Text that is no JSON object gives nullopt, an object without hooks an empty set. The callers
  // treat both as a file that does not run their hook.
  auto doc = parseJsonObject(text, "cdi");
  if (!doc) return std::nullopt;
  std::set<std::string> hooks;
  auto edits = doc->if_contains("containerEdits");
  auto list = edits && edits->is_object() ? edits->as_object().if_contains("hooks") : nullptr;
  if (list && list->is_array()) {
    for (const auto& h : list->as_array()) {
      auto path = h.is_object() ? h.as_object().if_contains("path") : nullptr;
      // Entries of another shape are passed over, so one odd entry does not hide the paths of the
      // others.
      if (path && path->is_string()) hooks.insert(std::string(path->as_string()));
    }
  }
  return hooks;
}

// mkdir -p, each new directory 0755, and added to made (parents first).
Result<void> makeDirs(const std::string& dir, std::vector<std::string>* made = nullptr) {
  // Ends the recursion: dirName shortens the path until it reaches one of these or a directory
  // that exists.
  if (dir.empty() || dir == "/" || dir == ".") return {};
  struct stat st;
  // stat follows symlinks, so a link to a directory counts as a directory.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::path("mkdir", dir, ENOTDIR);
  }
  if (auto r = makeDirs(dirName(dir), made); !r) return r;
  if (::mkdir(dir.c_str(), 0755) != 0) {
    // Another process can make the directory between the stat and the mkdir. That is a success,
    // but the directory is not added to made, as this call did not make it.
    if (errno == EEXIST) return {};
    return Error::path("mkdir", dir, errno);
  }
  if (made) made->push_back(dir);
  return {};
}

// Looks at the path itself with lstat, so a symlink counts as there even when its target is gone.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A missing key or a value that is no array gives an empty list, and elements that are not strings
// are skipped; none of these is an error.
std::vector<std::string> stringsOf(const json::object& doc, const char* key) {
  std::vector<std::string> out;
  auto list = doc.if_contains(key);
  if (list && list->is_array()) {
    for (const auto& v : list->as_array()) {
      if (v.is_string()) out.emplace_back(v.as_string());
    }
  }
  return out;
}

// Keeps the order of to and appends what it lacks. Each push is seen by the next search, so
// repeats within from go too: {a, b} with {b, c, c} becomes {a, b, c}.
void addOnce(std::vector<std::string>& to, const std::vector<std::string>& from) {
  for (const auto& x : from) {
    if (std::find(to.begin(), to.end(), x) == to.end()) to.push_back(x);
  }
}

// Gives the exit status back, so that a caller can print and leave in one statement. Where the
// result is dropped, a second message follows that returns it.
int fail(Io& io, const std::string& message) {
  io.err << "mervane-node: " << message << "\n";
  return 1;
}

}  // namespace

// Only prefix, hook and runcWrapper are taken from nodePrefix; the other paths stay as given. The
// argument says where the files are read, the result where they go on the node.
NodePaths nodePathsFor(const NodePaths& paths) {
  NodePaths node = paths;
  NodePaths under = NodePaths::forPrefix(paths.nodePrefix);
  node.prefix = under.prefix;
  node.hook = under.hook;
  node.runcWrapper = under.runcWrapper;
  return node;
}

// Reads the contents into memory together with target and mode, so the sources need not be
// reachable any more when placeInstallFiles writes them, for instance after enterHostRoot has
// changed the root. One source that is missing or unreadable fails the whole list.
Result<std::vector<InstallFile>> readInstallFiles(const NodePaths& paths) {
  NodePaths node = nodePathsFor(paths);
  struct From {
    std::string from, to;
    mode_t mode;
  };
  const From files[] = {
      {nodeExecutable(paths.prefix), nodeExecutable(node.prefix), 0755},
      {paths.hook, node.hook, 0755},
      {paths.prefix + "/share/cdi/mervane.json", cdiFileIn(node), 0644},
  };
  std::vector<InstallFile> out;
  for (const auto& f : files) {
    auto text = readFileIfExists(f.from);
    if (!text) return Error::wrap("install", text.error());
    // Two layers: the Result holds a read that failed, the optional inside it a file that is not
    // there. Both end the install here, the second with a hint at the likely cause.
    if (!*text) {
      return Error("install: " + f.from +
                   ": no such file or directory (install copies the installer image's files: "
                   "run it from the image)");
    }
    out.push_back({f.to, std::move(**text), f.mode});
  }
  return out;
}

// Changes the root of the whole process, so absolute paths used after it are the node's. A
// directory that resolves to / needs no chroot, and none is tried.
Result<void> enterHostRoot(const std::string& dir) {
  char real[PATH_MAX];
  if (::realpath(dir.c_str(), real) == nullptr) return Error::path("--host-root", dir, errno);
  if (std::string(real) != "/") {
    if (::chroot(real) != 0) return Error::path("--host-root: chroot", dir, errno);
    // chroot does not move the working directory, which would stay outside the new root; relative
    // paths would still be resolved from there.
    if (::chdir("/") != 0) return Error::path("--host-root: chdir / in", dir, errno);
  }
  // The node's programs are found on the node's usual PATH: the image
  // sets one, a bare `kubectl exec` may not.
  if (const char* p = std::getenv("PATH"); p == nullptr || *p == '\0') {
    ::setenv("PATH", kDefaultPath, 1);
  }
  return {};
}

// Gives the first reason not to install, or nullopt. It only looks: installOnce calls it after
// taking the lock and before its own first change to a file, so a refusal has nothing of this run
// to put back.
std::optional<std::string> installRefusal(const NodePaths& node,
                                          const std::vector<InstallFile>& files) {
  struct stat st;
  if (::stat(node.systemd.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return "the node does not run systemd (no " + node.systemd +
           "): install restarts containerd through it; set the node up with mervane-node "
           "enable containerd-handler instead, and restart containerd yourself";
  }
  // The restart goes through the unit that runs the node's containerd
  // (node/routes/layout.h found it: containerd.service, k3s', RKE2's).
  const Layout& layout = nodeLayout();
  std::string unitName = unitOf(layout);
  // systemctl show exits with 0 even for a unit systemd does not know and prints not-found, so the
  // text decides and not the status alone. If the program could not be run or failed, state stays
  // empty and the comparison below refuses.
  auto unit = runProgram({"systemctl", "show", "--property=LoadState", "--value", unitName});
  std::string state = unit && unit->status == 0 ? unit->out : "";
  while (!state.empty() && (state.back() == '\n' || state.back() == ' ')) state.pop_back();
  if (state != "loaded") {
    // The bracket says how the query went: the state systemd gave, the last error line when it
    // gave none, or why systemctl could not be run.
    return "systemd has no " + unitName + " on the node (" +
           (unit ? "LoadState " + (state.empty() ? lastLines(unit->err, 1) : state)
                 : unit.error().message()) +
           "): install restarts containerd through it; name the unit that runs the node's "
           "containerd with --containerd-unit";
  }
  // A name with a slash is a path and is tested for execute permission directly; a bare name is
  // looked up by haveProgram. The message below makes the same distinction.
  if (layout.binary.find('/') != std::string::npos ? ::access(layout.binary.c_str(), X_OK) != 0
                                                   : !haveProgram(layout.binary)) {
    return layout.binary.find('/') != std::string::npos
               ? "the node's containerd " + layout.binary + " is not there"
               : "containerd is not installed on the node (not found in " + std::string(kHostPath) +
                     ")";
  }
  if (::stat(node.bundle.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return "the node has no driver bundle at " + node.bundle +
           " (yet): install tries again when the pod restarts";
  }
  // The handler of the package's mervane-node (or any other whose hook is
  // not install's) is that installation's to take down.
  if (auto spec = readFileIfExists(node.baseSpec); spec && *spec) {
    // A base spec that does not parse or has no createRuntime hooks leaves the set empty, and so
    // is refused like another installation's. With no base spec there is no handler to protect and
    // the test is skipped.
    auto doc = parseJsonObject(**spec, "base spec");
    std::set<std::string> hooks;
    auto h = doc ? doc->if_contains("hooks") : nullptr;
    auto list = h && h->is_object() ? h->as_object().if_contains("createRuntime") : nullptr;
    if (list && list->is_array()) {
      for (const auto& e : list->as_array()) {
        auto path = e.is_object() ? e.as_object().if_contains("path") : nullptr;
        if (path && path->is_string()) hooks.insert(std::string(path->as_string()));
      }
    }
    if (!hooks.contains(node.hook)) {
      return "containerd's handler mervane belongs to another installation of mervane (" +
             node.baseSpec + " does not run " + node.hook +
             "): take it down there first (mervane-node disable containerd-handler --restart)";
    }
  }
  std::string cdi = cdiFileIn(node);
  for (const auto& f : files) {
    if (f.to != cdi) continue;
    auto old = readFileIfExists(cdi);
    // A file with exactly the content to be written needs no test of its owner, since writing it
    // changes nothing. One that differs is replaced only if it already runs node.hook.
    if (!old || !*old || **old == f.content) continue;
    auto hooks = cdiHooks(**old);
    if (!hooks || !hooks->contains(node.hook)) {
      return cdi + " belongs to another installation of mervane (it does not run " + node.hook +
             "): remove that installation first (apt-get remove mervane, say)";
    }
  }
  return std::nullopt;
}

// Lies in the directory that beginRun hands to Transaction::begin, so the record sits with the
// rest of the run's state.
std::string installRecordPath(const NodePaths& node) {
  return dirName(node.record) + "/installed.json";
}

// Three outcomes: an error when the file cannot be read or parsed, an empty optional when there is
// none, else its lists. removeInstallFiles needs the difference: without a record it works the
// places out itself, while a broken one stops it before anything is removed.
Result<std::optional<InstallRecord>> readInstallRecord(const std::string& path) {
  auto text = readFileIfExists(path);
  if (!text) return text.error();
  if (!*text) return std::optional<InstallRecord>();
  auto doc = parseJsonObject(**text, path);
  if (!doc) return doc.error();
  return std::optional<InstallRecord>(
      InstallRecord{stringsOf(*doc, "files"), stringsOf(*doc, "dirs")});
}

// Holds one directory per line. makeNotedDirs writes it outside the transaction, so that it
// outlasts a run that is rolled back or killed.
std::string madeDirsPath(const NodePaths& node) { return dirName(node.record) + "/install-dirs"; }

Result<std::vector<std::string>> readMadeDirs(const NodePaths& node) {
  auto text = readFileIfExists(madeDirsPath(node));
  if (!text) return text.error();
  std::vector<std::string> dirs;
  // No note means that no directory is noted, which is not an error.
  if (!*text) return dirs;
  std::stringstream in(**text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) dirs.push_back(line);
  }
  return dirs;
}

// Like makeDirs, but each missing directory is written to the note before it is made. A run killed
// between the two steps leaves a note of a directory that may not exist, which removeInstallFiles
// passes over; in the other order it could leave a directory that nothing names. With only /a
// there, /a/b/c notes and makes /a/b, then notes and makes /a/b/c.
Result<void> makeNotedDirs(const NodePaths& node, Transaction& tx, const std::string& dir,
                           std::vector<std::string>* made) {
  if (dir.empty() || dir == "/" || dir == ".") return {};
  struct stat st;
  // A directory that is already there is neither noted nor added to made, so directories that were
  // on the node before are not claimed as install's.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::path("mkdir", dir, ENOTDIR);
  }
  if (auto r = makeNotedDirs(node, tx, dirName(dir), made); !r) return r;
  // Read again at each level, because the call for the parent has just added its own line.
  auto noted = readMadeDirs(node);
  if (!noted) return noted.error();
  // An entry left by an earlier run is not written twice.
  if (std::find(noted->begin(), noted->end(), dir) == noted->end()) {
    std::string text;
    for (const auto& d : *noted) text += d + "\n";
    text += dir + "\n";
    // The note's own directory has to exist before the note can be written, so it is made plainly,
    // without the transaction.
    if (auto d = makeDirs(dirName(madeDirsPath(node))); !d) return d;
    if (auto w = replaceFile(madeDirsPath(node), text, 0600); !w) return w;
  }
  // Through the run: one that fails removes it again.
  auto newDirs = tx.makeDir(dir);
  if (!newDirs) return newDirs.error();
  if (made) made->insert(made->end(), newDirs->begin(), newDirs->end());
  return {};
}

// Goes through the same transaction as the files it lists, so a rollback takes both back and no
// record is left of files that are gone. The two keys are those readInstallRecord looks for.
Result<void> writeInstallRecord(Transaction& tx, const std::string& path,
                                const InstallRecord& record) {
  json::object doc{{"files", json::array(record.files.begin(), record.files.end())},
                   {"dirs", json::array(record.dirs.begin(), record.dirs.end())}};
  auto w = tx.write(path, json::serialize(doc) + "\n", 0600, false);
  if (!w) return w.error();
  return {};
}

// Gives a message only when a record can be read and does not list paths.hook among its files. If
// it lists that hook, the set-up is this installation's own; no record, or one that cannot be
// read, gives nullopt.
std::optional<std::string> setUpByInstaller(const NodePaths& paths) {
  auto record = readInstallRecord(installRecordPath(paths));
  if (!record || !*record) return std::nullopt;
  const auto& files = (*record)->files;
  if (std::find(files.begin(), files.end(), paths.hook) != files.end()) return std::nullopt;
  // Looks for the installer's hook by the end of its path, to name it in the message. If none
  // matches, the message says which hook it is not.
  std::string theirs;
  for (const auto& f : files) {
    if (f.ends_with("/hooks.d/mervane")) theirs = f;
  }
  return "the node was set up by mervane-node install (the installer's pod; its hook " +
         (theirs.empty() ? std::string("is not ") + paths.hook : theirs) +
         "): this mervane-node leaves that handler alone; the clean-up DaemonSet "
         "(mervane-cleanup.yaml) takes it down";
}

// Stops at the first error and leaves the files before it changed in tx, so the caller must end
// the transaction with settle. The lines are returned rather than printed, because the changes do
// not count until the commit.
Result<std::vector<std::string>> placeInstallFiles(const std::vector<InstallFile>& files,
                                                   Transaction& tx, InstallRecord* made) {
  std::vector<std::string> lines;
  for (const auto& f : files) {
    auto dirs = tx.makeDir(dirName(f.to));
    if (!dirs) return Error::wrap("install", dirs.error());
    // Done before the contents are compared, so that a file which already has the right content is
    // recorded too and an uninstall finds it.
    if (made) {
      addOnce(made->dirs, *dirs);
      addOnce(made->files, {f.to});
    }
    auto old = tx.read(f.to);
    if (!old) return old.error();
    if (*old && **old == f.content) {
      lines.push_back(f.to + ": unchanged");
      continue;
    }
    // Not kept after the run: the files are mervane's own, and the image
    // holds them again.
    auto w = tx.write(f.to, f.content, f.mode, false);
    if (!w) return w.error();
    lines.push_back("installed " + f.to);
  }
  return lines;
}

// Works straight on the file system, with no rollback. The record and the note are removed only
// after what they list, so a run that fails halfway leaves them in place, and the next one goes
// through the same list and skips what is already gone.
Result<std::vector<std::string>> removeInstallFiles(const NodePaths& node) {
  std::vector<std::string> lines;
  std::string recordPath = installRecordPath(node);
  auto record = readInstallRecord(recordPath);
  if (!record) return record.error();
  InstallRecord r;
  if (*record) {
    r = **record;
  } else {
    // An install from before the record: its places, and the CDI file only
    // where it runs this hook (else it is another installation's).
    std::string cdi = cdiFileIn(node);
    auto text = readFileIfExists(cdi);
    if (!text) return text.error();
    if (*text) {
      auto hooks = cdiHooks(**text);
      if (hooks && hooks->contains(node.hook)) {
        r.files.push_back(cdi);
      } else {
        // Said here but not added to r.files, so the loop below does not touch the file.
        lines.push_back(cdi + ": kept (it does not run " + node.hook + ": not install's)");
      }
    }
    r.files.push_back(node.hook);
    r.files.push_back(nodeExecutable(node.prefix));
    for (std::string dir : {dirName(node.hook), dirName(nodeExecutable(node.prefix))}) {
      std::vector<std::string> up;
      // Collects the directories from the prefix down to dir, each parent put in front. With
      // prefix /opt/m and dir /opt/m/lib/hooks.d it gives /opt/m, /opt/m/lib, /opt/m/lib/hooks.d,
      // and stops at /opt, which is shorter than the prefix.
      for (; dir.size() >= node.prefix.size() && dir.starts_with(node.prefix); dir = dirName(dir))
        up.insert(up.begin(), dir);
      addOnce(r.dirs, up);
    }
  }
  // The CDI file first, the hook it names after it, mervane-node last.
  auto rank = [&](const std::string& f) {
    return f == node.hook ? 1 : f.ends_with(".json") ? 0 : 2;
  };
  std::stable_sort(r.files.begin(), r.files.end(),
                   [&](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
  for (const auto& path : r.files) {
    if (!exists(path)) continue;
    if (auto rm = removeFile(path); !rm) return rm.error();
    lines.push_back("removed " + path);
  }
  // The directories install made, deepest first, each only when empty:
  // the record's, and those the note has from a run that did not record
  // them.
  auto noted = readMadeDirs(node);
  if (!noted) return noted.error();
  addOnce(r.dirs, *noted);
  std::vector<std::string> dirs = r.dirs;
  // A directory's path is longer than that of any directory holding it, so sorting by length puts
  // children first: /opt/m/sbin (11 characters) goes before /opt/m (6). A parent tried first would
  // still hold its child and be kept.
  std::stable_sort(dirs.begin(), dirs.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& dir : dirs) {
    // rmdir refuses a directory with entries, so files that others put there stay. A system may
    // report that as ENOTEMPTY or as EEXIST. ENOENT passes without a line, as the note can name a
    // directory that was never made.
    if (::rmdir(dir.c_str()) == 0) {
      lines.push_back("removed " + dir + "/");
    } else if (errno == ENOTEMPTY || errno == EEXIST) {
      lines.push_back(dir + "/: kept (not empty)");
    } else if (errno != ENOENT) {
      return Error::path("rmdir", dir, errno);
    }
  }
  if (*record) {
    if (auto rm = removeFile(recordPath); !rm) return rm.error();
  }
  if (auto rm = removeFile(madeDirsPath(node)); !rm) return rm.error();
  // The record's copies' directory, once no record is left to name one.
  if (!exists(node.record) && ::rmdir(recordTextsDir(node.record).c_str()) != 0 &&
      errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST) {
    return Error::path("rmdir", recordTextsDir(node.record), errno);
  }
  return lines;
}

// Gives the first reason why the node may not carry the label, or nullopt when it is ready. A
// field that is missing or of another type counts as not ready, so an incomplete report does not
// put the label on.
std::optional<std::string> notReady(const Report& report) {
  // Problems from other places do not block. The "label" one that checkReadyLabel adds is among
  // those, so a finding about the label does not itself make the node unready.
  static const std::set<std::string> kBlocking = {"node", "hook", "kernel", "bundle", "containerd"};
  for (const auto& p : report.problems) {
    if (kBlocking.contains(p.where)) return p.where + ": " + p.problem;
  }
  auto c = report.doc.if_contains("containerd");
  if (!c || !c->is_object()) return "containerd: not checked";
  const auto& containerd = c->as_object();
  auto routes = containerd.if_contains("routes");
  auto handler = routes && routes->is_object()
                     ? routes->as_object().if_contains("containerd-handler")
                     : nullptr;
  if (!handler || !handler->is_bool() || !handler->as_bool()) {
    return "containerd's configuration has no working handler mervane";
  }
  // Three states in one field: no bool means that no containerd runs, true that the running one
  // has not read the changed configuration, false that it has.
  auto pending = containerd.if_contains("restart_pending");
  if (!pending || !pending->is_bool()) return "containerd does not run";
  if (pending->as_bool()) return "containerd runs with its configuration from before the change";
  return std::nullopt;
}

// The functions here go by whether the file exists and do not read it back, so writing it is what
// marks the node ready and removing it is what ends that.
Result<void> writeReadyFile(const std::string& path) {
  if (auto d = makeDirs(dirName(path)); !d) return d;
  return replaceFile(path, std::string(kReadyLabel) + "=true\n", 0644);
}

// True when a label was removed, false when there was none, which lets callers say what happened.
// An error from syncDir is returned although the file has already been removed.
Result<bool> removeReadyFile(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (auto r = removeFile(path); !r) return r.error();
  if (auto s = syncDir(dirName(path)); !s) return s.error();
  return true;
}

// Gives text to append to a failure's message, with its leading space, or "" when there was no
// label. A removal that failed is told in that text, so the failure first reported is not replaced
// by it.
std::string takeLabelOff(const NodePaths& node) {
  auto off = removeReadyFile(node.readyFile);
  if (!off) return " (and the ready label could not be taken off: " + off.error().message() + ")";
  return *off ? " (the ready label is taken off)" : "";
}

// Works on a report that the check has already filled: notReady reads its problems and its
// containerd part, so calling this earlier would judge an incomplete report.
void checkReadyLabel(const NodePaths& node, Report& report) {
  bool labelled = exists(node.readyFile);
  report.doc["ready_label"] = labelled;
  if (!labelled) {
    report.lines.push_back("ready label: none (" + node.readyFile + " is not there)");
    return;
  }
  auto why = notReady(report);
  report.lines.push_back("ready label: " + node.readyFile + " says " + kReadyLabel + "=true" +
                         (why ? "" : ", and the node is ready"));
  if (!why) return;
  report.problems.push_back(
      {"label",
       std::string("the node carries the ready label ") + kReadyLabel +
           "=true but is not ready: " + *why,
       "pods of the RuntimeClass mervane are sent to this node and fail to start",
       "take the label off: rm " + node.readyFile +
           " (the installer's pod puts it back once the node is ready)"});
}

// Four cases. Ready with the label, or not ready without it, needs nothing and gives an empty
// line; the other two remove or write the file and say so. waitRechecking prints only lines that
// are not empty, so its output shows changes and not every look.
Result<Followed> followReadiness(const NodePaths& node, const Report& report) {
  auto why = notReady(report);
  bool labelled = exists(node.readyFile);
  if (why) {
    if (!labelled) return Followed{false, ""};
    auto off = removeReadyFile(node.readyFile);
    if (!off) return off.error();
    return Followed{false, "node not ready: " + *why + " (the ready label is taken off)"};
  }
  if (labelled) return Followed{true, ""};
  if (auto w = writeReadyFile(node.readyFile); !w) return w.error();
  return Followed{true, "node ready again: " + node.readyFile + " says " + kReadyLabel + "=true"};
}

namespace {

// The restart through the node's systemd, which waits for containerd to be
// up; a containerd that takes longer is reported, not waited for.
constexpr int kRestartSeconds = 120;
// Fails in two ways: systemctl could not be run to its end, or it exited with another status than
// 0, in which case its last two error lines are quoted. The callers go on to check or remove files
// only after success.
Result<void> restartContainerd(Io& io) {
  std::string unit = unitOf(nodeLayout());
  auto out = runProgram({"systemctl", "restart", unit}, kRestartSeconds);
  if (!out) return Error("restart containerd: " + out.error().message());
  if (out->status != 0) {
    return Error("systemctl restart containerd: " + lastLines(out->err, 2) +
                 " (the configuration is changed: restart containerd yourself)");
  }
  io.out << "restarted " << (unit == kUnit ? std::string("containerd") : unit) << "\n";
  return {};
}

// Whether the check finds a change that the running containerd has not
// read (restart pending), or no containerd running.
bool restartPending(const Report& report) {
  // Anything but a plain false counts as pending. A report without the field thus leads to a
  // restart, not to the belief that containerd has read the change.
  auto c = report.doc.if_contains("containerd");
  auto pending = c && c->is_object() ? c->as_object().if_contains("restart_pending") : nullptr;
  return !pending || !pending->is_bool() || pending->as_bool();
}

// The lock, and what a killed run left put back first (a line each).
Result<Transaction> beginRun(Io& io, const NodePaths& node, const std::string& verb) {
  // The notes are printed before tx is looked at, so what was put back is told even when begin
  // fails. Install and uninstall pass the same directory and so share one lock.
  std::vector<std::string> notes;
  auto tx = Transaction::begin(dirName(node.record), &notes, runOptions(io, node, verb));
  for (const auto& n : notes) io.out << n << "\n";
  return tx;
}

// Ends a run's changes: committed when outcome holds, else every file put
// back. "" when committed, else the failure's message. A commit that
// failed after the journal went says that the change took: it is not
// undone.
std::string settle(Transaction& tx, Result<Outcome>& outcome) {
  // committed() tells on which side of the point of no return the commit failed. Past it the files
  // stay changed, and the text returned still makes the caller report a failure. Before it, the
  // commit's error replaces outcome and the rollback below runs.
  if (outcome) {
    if (auto c = tx.commit(&outcome->lines); !c) {
      if (tx.committed()) return "the change took: " + c.error().message();
      outcome = c.error();
    }
  }
  if (outcome) return "";
  std::vector<std::string> back;
  auto r = tx.rollback(&back);
  return outcome.error().message() +
         (r ? "; every file is as it was before this run" + leftBehind(back)
            : "; and putting the files back failed: " + r.error().message() +
                  " (the next run of mervane-node tries again)");
}

// Set by onStop and read by waitForStop; volatile sig_atomic_t is the type a signal handler may
// write. It is not set back to 0, so after one caught signal every later wait ends at once.
volatile sig_atomic_t stopSignal = 0;
void onStop(int sig) { stopSignal = sig; }

// catchStop catches only these two signals, so what is not SIGINT is SIGTERM.
std::string signalName(int sig) { return sig == SIGINT ? "SIGINT" : "SIGTERM"; }

// A waiting installer: every interval, the node checked and the label made
// to follow it; a line when the label changes. 0 when stopped.
int waitRechecking(Io& io, const NodePaths& node, const InstallOptions& options) {
  io.out << "waiting until stopped (stopping this process takes nothing down)";
  if (options.recheckSeconds > 0)
    io.out << "; looking at the node every " << options.recheckSeconds << " s";
  io.out << "\n" << std::flush;
  // Before the first check, so that a signal which comes while the node is looked at is remembered
  // in stopSignal and ends the next wait.
  catchStop();
  for (;;) {
    // With an interval of 0 or less this returns only for a signal, so the check below runs only
    // when a positive interval has passed.
    auto sig = waitForStop(options.recheckSeconds);
    if (sig) {
      io.out << "stopped by " << *sig << "\n";
      return 0;
    }
    auto followed = followReadiness(node, options.check(node));
    if (!followed) {
      // The label's file could not change: said, and looked at again next time.
      io.err << "mervane-node: install: the ready label: " << followed.error().message() << "\n";
    } else if (!followed->line.empty()) {
      io.out << followed->line << "\n";
    }
    // The next wait may be long; without the flush, lines could sit in the buffer until it is
    // over.
    io.out << std::flush;
    io.err << std::flush;
  }
}

}  // namespace

namespace {

// The install itself, under the lock, which it lets go when it returns.
int installOnce(Io& io, const std::vector<InstallFile>& files, const NodePaths& node,
                const InstallOptions& options) {
  auto tx = beginRun(io, node, "install");
  // This and the later failures take the label off as well, so that a failed install does not go
  // on drawing pods to the node.
  if (!tx) return fail(io, tx.error().message() + takeLabelOff(node));
  if (auto why = installRefusal(node, files))
    return fail(io, "install: " + *why + takeLabelOff(node));
  // The package's files (its hooks file is where only the package puts one)
  // are the package's: said, and left as they are.
  if (!node.hooksDirs.empty() && exists(node.hooksDirs.front() + "/mervane.json")) {
    io.out << "found the package of mervane (" << node.hooksDirs.front()
           << "/mervane.json): its files are left as they are\n";
  }
  // Starts from the earlier record, so what a former install made stays listed although this run
  // finds it in place and does not make it again.
  InstallRecord made;
  auto oldRecord = readInstallRecord(installRecordPath(node));
  if (oldRecord && *oldRecord) made = **oldRecord;
  // The directories first, each noted before it is made (the label's too,
  // so that the record has it): those an earlier run made and did not
  // record, as it failed or was killed, are the note's.
  Result<void> dirs = oldRecord ? Result<void>() : Result<void>(oldRecord.error());
  for (const auto& f : files) {
    if (dirs) dirs = makeNotedDirs(node, *tx, dirName(f.to), nullptr);
  }
  if (dirs) dirs = makeNotedDirs(node, *tx, dirName(node.readyFile), nullptr);
  if (dirs) {
    auto noted = readMadeDirs(node);
    if (noted) addOnce(made.dirs, *noted);
    if (!noted) dirs = noted.error();
  }
  auto placed =
      dirs ? placeInstallFiles(files, *tx, &made) : Result<std::vector<std::string>>(dirs.error());
  Result<void> recorded = placed ? writeInstallRecord(*tx, installRecordPath(node), made)
                                 : Result<void>(placed.error());
  // Comes after the files, so the hook and the program are in place in this transaction when the
  // route is turned on. disableRoute is its counterpart in uninstallFromNode.
  auto outcome = recorded ? enableRoute(Route::ContainerdHandler, node, *tx)
                          : Result<Outcome>(recorded.error());
  if (auto why = settle(*tx, outcome); !why.empty())
    return fail(io, "install: " + why + takeLabelOff(node));
  // Printed only after the commit, so a run that was rolled back does not claim to have installed
  // anything. placed holds a value here, since its error would have ended up in outcome.
  for (const auto& line : *placed) io.out << line << "\n";
  for (const auto& line : outcome->lines) io.out << line << "\n";
  // The label only once the running containerd has the handler: a pod the
  // RuntimeClass schedules here must find it. A node that is not ready
  // loses the label an earlier run gave it.
  auto notReadyNow = [&](const std::string& why) {
    std::string off = takeLabelOff(node);
    return fail(
        io, "install: the node is not ready: " + why + (off.empty() ? " (no ready label)" : off));
  };
  // A node with nothing to change is checked once: that check is also
  // the one that says whether the restart is still to come.
  bool changed = !outcome->restart.empty();
  // With a change the restart comes anyway, so the check is left until after it. Without one the
  // check can still find a restart pending, as when an earlier run committed and ended before it
  // restarted containerd.
  Report report = changed ? Report{} : options.check(node);
  if (changed || restartPending(report)) {
    if (auto r = restartContainerd(io); !r) {
      fail(io, r.error().message());
      return notReadyNow("containerd did not restart");
    }
    // A report from before the restart would still call it pending, so the node is looked at anew.
    report = options.check(node);
  }
  if (auto why = notReady(report)) {
    // On failure the whole check is printed, because the message that follows names only the first
    // reason.
    for (const auto& line : report.lines) io.out << line << "\n";
    return notReadyNow(*why);
  }
  if (auto w = writeReadyFile(node.readyFile); !w) {
    return fail(io, "install: the ready label: " + w.error().message() + takeLabelOff(node));
  }
  io.out << "node ready: " << node.readyFile << " says " << kReadyLabel << "=true\n";
  return 0;
}

}  // namespace

// Waits only after an install that succeeded; a failed one returns its status at once, even with
// wait set. installOnce is a function of its own so that its Transaction, and the lock with it, is
// gone by the time the wait begins.
int installOnNode(Io& io, const std::vector<InstallFile>& files, const NodePaths& node,
                  const InstallOptions& options) {
  int status = installOnce(io, files, node, options);
  if (status != 0 || !options.wait) return status;
  // Without the lock: another run (an operator's check or enable, the next
  // installer of a rollout) is not kept waiting by this one.
  return waitRechecking(io, node, options);
}

namespace {

// The address the node's running containerd was started with (--address;
// "" for its default), of the one with the highest pid where there are
// several; nullopt when none runs.
std::optional<std::string> containerdAddress() {
  std::optional<std::string> address;
  long long newest = -1;
  // The deleter closes the directory on every way out of the function.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir("/proc"), ::closedir);
  if (!d) return std::nullopt;
  while (dirent* e = ::readdir(d.get())) {
    // Processes are the entries that start with a digit; the rest of /proc is skipped. No pid
    // starts with 0.
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    std::string dir = std::string("/proc/") + e->d_name;
    auto comm = readFileIfExists(dir + "/comm");
    // comm ends with a newline. Comparing the whole text leaves out containerd-shim and other
    // names that merely begin alike.
    if (!comm || !*comm || **comm != "containerd\n") continue;
    auto cmdline = readFileIfExists(dir + "/cmdline");
    if (!cmdline || !*cmdline) continue;
    std::vector<std::string> args;
    std::istringstream in(**cmdline);
    // The kernel separates the arguments with NUL bytes: containerd, --address and /run/x.sock
    // come out as three strings.
    for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
    // Only a daemon: `containerd config dump` and the like are not.
    if (args.size() > 1 && !args[1].starts_with("-")) continue;
    long long pid = std::atoll(e->d_name);
    if (pid < newest) continue;
    newest = pid;
    // Empty and not nullopt: a daemon was found, which uses its default address unless an argument
    // below says otherwise. This also drops the address taken from a lower pid.
    address = std::string();
    for (size_t i = 1; i < args.size(); ++i) {
      if ((args[i] == "--address" || args[i] == "-a") && i + 1 < args.size()) {
        address = args[i + 1];
      } else if (args[i].starts_with("--address=")) {
        // "--address=" has 10 characters, so --address=/run/x.sock leaves /run/x.sock.
        address = args[i].substr(10);
      }
    }
  }
  return address;
}

}  // namespace

Result<std::vector<HandlerUser>> handlerUsers(const NodePaths& node) {
  auto address = containerdAddress();
  // No containerd runs: no container does.
  if (!address) return std::vector<HandlerUser>();
  std::vector<std::string> ctr = {"ctr"};
  // An empty address leaves the option out, and ctr then uses its own default.
  if (!address->empty()) ctr.insert(ctr.end(), {"--address", *address});
  return handlerUsersThrough(ctr, node.hook);
}

// Lists the running tasks in the k8s.io namespace, asks for each one's container and keeps those
// whose spec runs hook. ctrIn is the command with its leading options; the namespace is added
// behind them, as it must stand before the subcommand. A list that fails is an error, since an
// empty result would tell uninstall that nothing runs.
Result<std::vector<HandlerUser>> handlerUsersThrough(const std::vector<std::string>& ctrIn,
                                                     const std::string& hook) {
  std::vector<std::string> ctr = ctrIn;
  ctr.insert(ctr.end(), {"--namespace", "k8s.io"});
  // Each call passes at least two arguments, which the error text relies on when it prints
  // args[1].
  auto run = [&](std::vector<std::string> args) -> Result<std::string> {
    std::vector<std::string> argv = ctr;
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = runProgram(argv);
    if (!out) return Error("list the handler's containers: " + out.error().message());
    if (out->status != 0) {
      return Error("list the handler's containers: ctr " + args.front() + " " + args[1] + ": " +
                   lastLines(out->err, 2));
    }
    return out->out;
  };
  auto tasks = run({"tasks", "ls"});
  if (!tasks) return tasks.error();
  std::vector<HandlerUser> users;
  std::istringstream lines(*tasks);
  std::string line;
  std::getline(lines, line);  // TASK PID STATUS
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string id, pid, status;
    // Splits the row at whitespace: "abc 4242 RUNNING" gives the three fields. Shorter rows and
    // tasks in another state are skipped.
    if (!(fields >> id >> pid >> status) || status != "RUNNING") continue;
    auto info = run({"containers", "info", id});
    // A container that ended between the two calls is not waited for.
    if (!info) continue;
    auto doc = parseJsonObject(*info, "ctr containers info");
    if (!doc) continue;
    auto spec = doc->if_contains("Spec");
    auto hooks = spec && spec->is_object() ? spec->as_object().if_contains("hooks") : nullptr;
    bool ours = false;
    if (hooks && hooks->is_object()) {
      // All stages of the hooks are searched, whatever their names, so a container counts wherever
      // the path stands.
      for (const auto& [stage, list] : hooks->as_object()) {
        if (!list.is_array()) continue;
        for (const auto& h : list.as_array()) {
          auto path = h.is_object() ? h.as_object().if_contains("path") : nullptr;
          if (path && path->is_string() && path->as_string() == hook) ours = true;
        }
      }
    }
    if (!ours) continue;
    HandlerUser user{id, "", ""};
    if (auto labels = doc->if_contains("Labels"); labels && labels->is_object()) {
      auto label = [&](const char* key) {
        auto v = labels->as_object().if_contains(key);
        return v && v->is_string() ? std::string(v->as_string()) : std::string();
      };
      std::string ns = label("io.kubernetes.pod.namespace"), name = label("io.kubernetes.pod.name");
      // Gives namespace/name, such as shop/web-1. Without a pod name the field stays empty, and
      // describe falls back to the container's id.
      if (!name.empty()) user.pod = ns + "/" + name;
      user.container = label("io.kubernetes.container.name");
    }
    users.push_back(std::move(user));
  }
  return users;
}

namespace {

// Besides being shown, the text serves drain as a sign of change: the same containers in the same
// order give the same text.
std::string describe(const std::vector<HandlerUser>& users) {
  std::string text;
  for (const auto& u : users) {
    if (!text.empty()) text += ", ";
    text += u.pod.empty() ? "container " + u.id
                          : "pod " + u.pod + " (container " +
                                (u.container.empty() ? u.id.substr(0, 12) : u.container) + ")";
  }
  return text;
}

// The handler's containers waited for, up to drainSeconds. "" when none is
// left (or the take-down goes on regardless), else why uninstall stops.
std::string drain(Io& io, const NodePaths& node, const UninstallOptions& options) {
  auto users = options.users(node);
  // Not knowing who runs is no reason to go on: the error stops the uninstall, also when options
  // allow it to continue past the deadline.
  if (!users) return users.error().message();
  if (users->empty()) {
    io.out << "no container runs the handler mervane\n";
    return "";
  }
  auto start = std::chrono::steady_clock::now();
  auto deadline = start + std::chrono::seconds(options.drainSeconds);
  // The last list printed, so that a round with the same containers adds no line.
  std::string said;
  for (;;) {
    std::string now = describe(*users);
    if (now != said) {
      io.out << "waiting up to " << options.drainSeconds << " s for " << users->size()
             << (users->size() == 1 ? " container" : " containers")
             << " of the handler mervane to end: " << now << "\n"
             << std::flush;
      said = now;
    }
    // Comes after the message and before the sleep, so with drainSeconds at 0 there is one look,
    // one message and no wait.
    if (std::chrono::steady_clock::now() >= deadline) break;
    auto left = deadline - std::chrono::steady_clock::now();
    // Sleeps for the poll interval or for what is left, whichever is shorter. With 7.5 s left and
    // a poll of 5 s it sleeps 5 s, then 2.5 s. The lower bound of 1 keeps an interval of 0 from
    // turning the loop into a busy one.
    auto step = std::min<std::chrono::steady_clock::duration>(
        left, std::chrono::seconds(std::max(options.drainPollSeconds, 1)));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(step).count();
    // 2500 ms becomes 2 s and 500 * 1000000 ns, which keeps the nanoseconds below the 1000000000
    // that nanosleep accepts.
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
    // An interrupted sleep writes the time left into ts, so the next call sleeps the rest and not
    // the whole step again.
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    users = options.users(node);
    if (!users) return users.error().message();
    if (users->empty()) {
      io.out << "the handler's containers have ended\n";
      return "";
    }
  }
  std::string still = describe(*users);
  if (options.failWhenDrainTimesOut) {
    return "still running after " + std::to_string(options.drainSeconds) +
           " s on the handler mervane: " + still +
           "; nothing is taken down (delete those pods, or let the clean-up go on without "
           "them: --on-drain-timeout continue)";
  }
  io.out << "going on after " << options.drainSeconds << " s with " << still
         << " still running: a restart of their containers, and exec into them, will fail\n";
  return "";
}

}  // namespace

// Ends with 1 at the first step that fails, leaving the later ones undone. The order is what
// protects running pods: no label before the drain, no handler in the configuration before the
// restart, and no files removed until containerd has restarted without it.
int uninstallFromNode(Io& io, const NodePaths& node, const UninstallOptions& options) {
  struct stat st;
  if (::stat(node.systemd.c_str(), &st) != 0) {
    return fail(io, "uninstall: the node does not run systemd (no " + node.systemd +
                        "): use mervane-node disable containerd-handler, and restart containerd "
                        "yourself");
  }
  // The label first, under the lock (no install puts it back meanwhile);
  // the lock is not held through the grace and the drain, so that an
  // operator's check or enable is not kept waiting.
  bool labelled = false;
  {
    auto tx = beginRun(io, node, "uninstall");
    if (!tx) return fail(io, tx.error().message());
    auto label = removeReadyFile(node.readyFile);
    if (!label) return fail(io, "uninstall: the ready label: " + label.error().message());
    labelled = *label;
    // Commits only the label's removal, so a drain that fails later does not bring the label back.
    if (auto c = tx->commit(); !c) return fail(io, "uninstall: " + c.error().message());
  }
  io.out << (labelled ? "label off: removed " + node.readyFile : "no ready label") << "\n";
  // If there was no label to remove, nothing has to spread and the grace is skipped.
  if (labelled && options.labelGrace > 0) {
    io.out << "waiting " << options.labelGrace << " s for the label to go from the node\n"
           << std::flush;
    ::sleep(static_cast<unsigned>(options.labelGrace));
  }
  if (auto why = drain(io, node, options); !why.empty()) return fail(io, "uninstall: " + why);
  auto tx = beginRun(io, node, "uninstall");
  if (!tx) return fail(io, tx.error().message());
  // A label put back meanwhile (an installer's pod still running) goes too.
  if (auto again = removeReadyFile(node.readyFile); !again) {
    return fail(io, "uninstall: the ready label: " + again.error().message());
  } else if (*again) {
    io.out << "label off again: removed " << node.readyFile
           << " (an installer's pod put it back)\n";
  }
  auto outcome = disableRoute(Route::ContainerdHandler, node, *tx);
  if (auto why = settle(*tx, outcome); !why.empty()) return fail(io, "uninstall: " + why);
  for (const auto& line : outcome->lines) io.out << line << "\n";
  // The check runs only if disabling asked for no restart. It finds the case where an earlier run
  // changed the configuration but containerd has not read it yet.
  if (!outcome->restart.empty() || restartPending(checkNode(node))) {
    if (auto r = restartContainerd(io); !r) {
      fail(io, r.error().message());
      // Until the restart the running containerd still works with the old configuration, which
      // names the hook; removing the file now would break what it starts.
      return fail(io, "uninstall: containerd did not restart: the hook stays until it does");
    }
  }
  auto removed = removeInstallFiles(node);
  if (!removed) return fail(io, "uninstall: " + removed.error().message());
  for (const auto& line : *removed) io.out << line << "\n";
  io.out << "taken down: the handler, its files and the ready label are gone from the node\n";
  if (!options.wait) return 0;
  io.out << "waiting until stopped (stopping this process takes nothing down)\n" << std::flush;
  catchStop();
  // Dereferenced without a test, which relies on the default being a wait without a limit: only a
  // timed wait can return nullopt.
  io.out << "stopped by " << *waitForStop() << "\n";
  return 0;
}

// Call it before work that a signal must not cut short. The struct is zeroed, so SA_RESTART is not
// set, and a blocking call that a caught signal interrupts may return EINTR.
void catchStop() {
  struct sigaction sa {};
  sa.sa_handler = onStop;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
}

// Gives the name of the signal, or nullopt once the seconds have passed; 0 or less waits without a
// limit. The caller's signal mask is put back before it returns.
std::optional<std::string> waitForStop(int seconds) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Blocked only while waiting: a signal that came while the caller looked
  // at the node was caught (stopSignal), and the children it runs start
  // with neither blocked.
  ::sigprocmask(SIG_BLOCK, &set, &old);
  std::optional<std::string> got;
  // Read after the signals are blocked. One that came earlier has set stopSignal, and one that
  // comes now stays pending for the calls below. With the test first, a signal between the two
  // would be caught by the handler and the wait would still run its full time.
  if (stopSignal != 0) got = signalName(stopSignal);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!got) {
    int sig;
    if (seconds <= 0) {
      sig = ::sigwaitinfo(&set, nullptr);
    } else {
      // Worked out anew each round, so a call that returns early does not lengthen the whole wait.
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      // 2.5 s is 2500000000 ns and becomes 2 s and 500000000 ns.
      timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      sig = ::sigtimedwait(&set, nullptr, &ts);
    }
    // A timeout or an interruption gives -1, which matches neither, and the loop looks at the
    // deadline again.
    if (sig == SIGTERM || sig == SIGINT) got = signalName(sig);
  }
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
  return got;
}

}  // namespace mervane::node
