#include "node/cli/install.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>

#include "node/documents/formats.h"
#include "node/system/exec.h"
#include "node/system/files.h"
#include "node/system/transaction.h"

namespace mervane::node {

namespace json = boost::json;

namespace {

constexpr const char* kUnit = "containerd.service";
constexpr const char* kDefaultPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

std::string nodeExecutable(const std::string& prefix) { return prefix + "/sbin/mervane-node"; }
std::string cdiFileIn(const NodePaths& paths) { return paths.cdiDirs.front() + "/mervane.json"; }

// The hooks a CDI file names, or nothing when it is not a CDI file.
std::optional<std::set<std::string>> cdiHooks(const std::string& text) {
  auto doc = parseJsonObject(text, "cdi");
  if (!doc) return std::nullopt;
  std::set<std::string> hooks;
  auto edits = doc->if_contains("containerEdits");
  auto list = edits && edits->is_object() ? edits->as_object().if_contains("hooks") : nullptr;
  if (list && list->is_array()) {
    for (const auto& h : list->as_array()) {
      auto path = h.is_object() ? h.as_object().if_contains("path") : nullptr;
      if (path && path->is_string()) hooks.insert(std::string(path->as_string()));
    }
  }
  return hooks;
}

// mkdir -p, each new directory 0755.
Result<void> makeDirs(const std::string& dir) {
  if (dir.empty() || dir == "/" || dir == ".") return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::path("mkdir", dir, ENOTDIR);
  }
  if (auto r = makeDirs(dirName(dir)); !r) return r;
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Error::path("mkdir", dir, errno);
  return {};
}

}  // namespace

NodePaths nodePathsFor(const NodePaths& paths) {
  NodePaths node = paths;
  NodePaths under = NodePaths::forPrefix(paths.nodePrefix);
  node.prefix = under.prefix;
  node.hook = under.hook;
  node.runcWrapper = under.runcWrapper;
  return node;
}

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
    if (!*text) {
      return Error("install: " + f.from +
                   ": no such file or directory (install copies the installer image's files: "
                   "run it from the image)");
    }
    out.push_back({f.to, std::move(**text), f.mode});
  }
  return out;
}

Result<void> enterHostRoot(const std::string& dir) {
  char real[PATH_MAX];
  if (::realpath(dir.c_str(), real) == nullptr) return Error::path("--host-root", dir, errno);
  if (std::string(real) != "/") {
    if (::chroot(real) != 0) return Error::path("--host-root: chroot", dir, errno);
    if (::chdir("/") != 0) return Error::path("--host-root: chdir / in", dir, errno);
  }
  // The node's programs are found on the node's usual PATH: the image
  // sets one, a bare `kubectl exec` may not.
  if (const char* p = std::getenv("PATH"); p == nullptr || *p == '\0') {
    ::setenv("PATH", kDefaultPath, 1);
  }
  return {};
}

std::optional<std::string> installRefusal(const NodePaths& node,
                                          const std::vector<InstallFile>& files) {
  struct stat st;
  if (::stat(node.systemd.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return "the node does not run systemd (no " + node.systemd +
           "): install restarts containerd through it; set the node up with mervane-node "
           "enable containerd-handler instead, and restart containerd yourself";
  }
  // The restart goes through the unit: a containerd that another service
  // runs (k3s', RKE2's) is started from a configuration of that service's
  // own, which install would not be editing.
  auto unit = runProgram({"systemctl", "show", "--property=LoadState", "--value", kUnit});
  std::string state = unit && unit->status == 0 ? unit->out : "";
  while (!state.empty() && (state.back() == '\n' || state.back() == ' ')) state.pop_back();
  if (state != "loaded") {
    return std::string("systemd has no ") + kUnit + " on the node (" +
           (unit ? "LoadState " + (state.empty() ? lastLines(unit->err, 1) : state)
                 : unit.error().message()) +
           "): install restarts containerd through it; a containerd run by another service, "
           "from that service's own configuration, is that service's to set up";
  }
  if (!haveProgram("containerd")) {
    return "containerd is not installed on the node (not found in " + std::string(kHostPath) + ")";
  }
  if (::stat(node.bundle.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return "the node has no driver bundle at " + node.bundle +
           " (yet): install tries again when the pod restarts";
  }
  std::string cdi = cdiFileIn(node);
  for (const auto& f : files) {
    if (f.to != cdi) continue;
    auto old = readFileIfExists(cdi);
    if (!old || !*old || **old == f.content) continue;
    auto hooks = cdiHooks(**old);
    if (!hooks || !hooks->contains(node.hook)) {
      return cdi + " belongs to another installation of mervane (it does not run " + node.hook +
             "): remove that installation first (apt-get remove mervane, say)";
    }
  }
  return std::nullopt;
}

Result<std::vector<std::string>> placeInstallFiles(const std::vector<InstallFile>& files,
                                                   Transaction& tx) {
  std::vector<std::string> lines;
  for (const auto& f : files) {
    if (auto d = makeDirs(dirName(f.to)); !d) return Error::wrap("install", d.error());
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

Result<std::vector<std::string>> removeInstallFiles(const NodePaths& node) {
  std::vector<std::string> lines;
  for (const auto& path : {cdiFileIn(node), node.hook, nodeExecutable(node.prefix)}) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (auto r = removeFile(path); !r) return r.error();
    lines.push_back("removed " + path);
  }
  // The directories install made, from the deepest up to the prefix, as
  // far as they are empty.
  for (std::string dir : {dirName(node.hook), dirName(nodeExecutable(node.prefix))}) {
    while (dir.size() >= node.prefix.size() && dir.starts_with(node.prefix)) {
      if (::rmdir(dir.c_str()) != 0) break;
      dir = dirName(dir);
    }
  }
  return lines;
}

std::optional<std::string> notReady(const Report& report) {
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
  auto pending = containerd.if_contains("restart_pending");
  if (!pending || !pending->is_bool()) return "containerd does not run";
  if (pending->as_bool()) return "containerd runs with its configuration from before the change";
  return std::nullopt;
}

Result<void> writeReadyFile(const std::string& path) {
  if (auto d = makeDirs(dirName(path)); !d) return d;
  return replaceFile(path, std::string(kReadyLabel) + "=true\n", 0644);
}

Result<bool> removeReadyFile(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (auto r = removeFile(path); !r) return r.error();
  if (auto s = syncDir(dirName(path)); !s) return s.error();
  return true;
}

std::string waitForStop() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  for (;;) {
    int sig = ::sigwaitinfo(&set, nullptr);
    if (sig == SIGTERM) return "SIGTERM";
    if (sig == SIGINT) return "SIGINT";
  }
}

}  // namespace mervane::node
