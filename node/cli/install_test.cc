// install and uninstall on a node under a temporary root, with the stand-in
// containerd, ctr and systemctl (node/cli/testdata/standin) first on PATH and
// the node's check replaced by the row's: what each outcome leaves of the
// ready label, what uninstall waits for and removes, and whose files each
// leaves alone.
#include "node/cli/install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "base/fd.h"
#include "node/cli/command.h"
#include "node/routes/engine.h"
#include "node/routes/layout.h"
#include "tests/support/node_standins.h"
#include "tests/support/tree.h"

namespace mervane::node {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testsupport::cdiText;
using testsupport::put;
using testsupport::slurp;
using testsupport::TempDir;

constexpr const char* kConfig = R"(version = 2

[plugins]
  [plugins."io.containerd.grpc.v1.cri"]
    sandbox_image = "registry.example/pause:3.9"
)";

// The check's verdicts, as notReady() reads them.
Report readyReport() {
  Report r;
  r.doc["containerd"] = json::object{{"restart_pending", false},
                                     {"routes", json::object{{"containerd-handler", true}}}};
  return r;
}
Report bundleLost() {
  Report r = readyReport();
  r.problems.push_back({"bundle", "/run/nvidia-bundle is not there", "", ""});
  return r;
}
Report handlerGone() {
  Report r = readyReport();
  r.doc["containerd"].as_object()["routes"] = json::object{{"containerd-handler", false}};
  return r;
}

// The stand-ins first on PATH, their knobs set, and every daemon
// mervane-node asks stood in, for one test.
class StandIns : public testsupport::NodeStandIns {
 public:
  explicit StandIns(const std::map<std::string, std::string>& env = {})
      : NodeStandIns(MERVANE_NODE_STANDINS, env) {}
};

// A node under a temporary root, as the installer image's mervane-node
// sees it after entering it: the image's files read, the node's paths.
class Node {
 public:
  Node() {
    NodePaths image;
    image.prefix = root("/image/opt/mervane");
    image.hook = image.prefix + "/libexec/oci/hooks.d/mervane";
    image.nodePrefix = root("/opt/mervane");
    image.containerdConfig = root("/etc/containerd/config.toml");
    image.baseSpec = root("/etc/containerd/mervane-base-spec.json");
    image.dockerConfig = root("/etc/docker/daemon.json");
    image.record = root("/var/lib/mervane/node.json");
    image.cdiDirs = {root("/etc/cdi"), root("/var/run/cdi")};
    image.hooksDirs = {root("/usr/share/containers/oci/hooks.d")};
    image.bundle = root("/run/nvidia-bundle");
    image.systemd = root("/run/systemd/system");
    image.readyFile = root("/etc/kubernetes/node-feature-discovery/features.d/mervane");
    put(image.prefix + "/sbin/mervane-node", "node v2\n");
    put(image.hook, "hook v2\n");
    put(image.prefix + "/share/cdi/mervane.json", cdiText(root("/opt/mervane")));
    fs::create_directories(image.systemd);
    fs::create_directories(image.bundle);
    put(image.containerdConfig, kConfig);
    auto files = readInstallFiles(image);
    EXPECT_TRUE(files) << files.error().message();
    if (files) files_ = *files;
    node_ = nodePathsFor(image);
  }
  std::string root(const std::string& path) const { return dir_.path() + path; }
  const NodePaths& paths() const { return node_; }
  NodePaths& paths() { return node_; }
  bool labelled() const { return fs::exists(node_.readyFile); }

  struct Run {
    int status;
    std::string out, err;
  };
  Run install(InstallOptions options) const {
    std::ostringstream out, err;
    Io io{out, err};
    int status = installOnNode(io, files_, node_, options);
    return {status, out.str(), err.str()};
  }
  Run install(const Report& report) const {
    return install(InstallOptions{false, 0, [report](const NodePaths&) { return report; }});
  }
  Run uninstall(UninstallOptions options) const {
    std::ostringstream out, err;
    Io io{out, err};
    int status = uninstallFromNode(io, node_, options);
    return {status, out.str(), err.str()};
  }
  // A command line run as the package's mervane-node would (its hook
  // under /usr), on this node.
  Run package(const std::vector<std::string>& args) const {
    NodePaths p = node_;
    p.prefix = root("/usr");
    p.hook = root("/usr/libexec/oci/hooks.d/mervane");
    std::ostringstream out, err;
    Io io{out, err};
    int status = runCommand(args, p, io);
    return {status, out.str(), err.str()};
  }

 private:
  TempDir dir_;
  NodePaths node_;
  std::vector<InstallFile> files_;
};

UninstallOptions noUsers() {
  UninstallOptions o;
  o.users = [](const NodePaths&) { return Result<std::vector<HandlerUser>>(); };
  return o;
}

// Each outcome of install, on a node an earlier run labelled: only ready
// leaves the label, every other takes it off before install returns.
TEST(InstallLabel, EveryOutcomeButReadyTakesTheLabelOff) {
  struct Case {
    const char* name;
    std::function<void(Node&)> setUp;
    Report report;  // what the check after the restart finds
    std::map<std::string, std::string> env;
    int status;
    bool labelled;
    std::string says;
  };
  const Case cases[] = {
      {"refused: no bundle",
       [](Node& n) { fs::remove_all(n.paths().bundle); },
       readyReport(),
       {},
       1,
       false,
       "install: the node has no driver bundle at {bundle} (yet): install tries again when the pod "
       "restarts (the ready label is taken off)"},
      {"refused: no systemd",
       [](Node& n) { fs::remove_all(n.paths().systemd); },
       readyReport(),
       {},
       1,
       false,
       "install: the node does not run systemd"},
      {"failed enable: containerd's configuration does not parse",
       [](Node& n) { put(n.paths().containerdConfig, "version = 2\n[plugins\n"); },
       readyReport(),
       {},
       1,
       false,
       "(the ready label is taken off)"},
      {"failed restart",
       {},
       readyReport(),
       {{"STANDIN_FAIL", "containerd.service"}},
       1,
       false,
       "install: the node is not ready: containerd did not restart (the ready label is taken off)"},
      {"failed check: the bundle",
       {},
       bundleLost(),
       {},
       1,
       false,
       "install: the node is not ready: bundle: /run/nvidia-bundle is not there (the ready label "
       "is taken off)"},
      {"failed check: no handler in the running containerd",
       {},
       handlerGone(),
       {},
       1,
       false,
       "install: the node is not ready: containerd's configuration has no working handler mervane "
       "(the ready label is taken off)"},
      {"ready", {}, readyReport(), {}, 0, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node node;
    ASSERT_TRUE(writeReadyFile(node.paths().readyFile));
    if (c.setUp) c.setUp(node);
    StandIns standIns(c.env);
    auto run = node.install(c.report);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_EQ(node.labelled(), c.labelled);
    std::string says = c.says;
    if (auto at = says.find("{bundle}"); at != std::string::npos)
      says.replace(at, 8, node.paths().bundle);
    EXPECT_NE(run.err.find(says), std::string::npos) << run.err;
    if (c.labelled) {
      EXPECT_EQ(slurp(node.paths().readyFile), std::string(kReadyLabel) + "=true\n");
      EXPECT_NE(run.out.find("node ready: "), std::string::npos) << run.out;
    }
  }
}

// After a ready install, the label follows the node: off when it stops
// being ready, once; back when it is ready again.
TEST(InstallLabel, FollowsTheNodeAfterReady) {
  Node node;
  StandIns standIns;
  ASSERT_EQ(node.install(readyReport()).status, 0);
  ASSERT_TRUE(node.labelled());
  struct Step {
    const char* name;
    Report report;
    bool labelled;
    std::string line;
  };
  const Step steps[] = {
      {"still ready", readyReport(), true, ""},
      {"the bundle gone", bundleLost(), false,
       "node not ready: bundle: /run/nvidia-bundle is not there (the ready label is taken off)"},
      {"still not ready", handlerGone(), false, ""},
      {"ready again", readyReport(), true,
       "node ready again: " + node.paths().readyFile + " says " + kReadyLabel + "=true"},
      {"the handler gone", handlerGone(), false,
       "node not ready: containerd's configuration has no working handler mervane (the ready "
       "label is taken off)"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto f = followReadiness(node.paths(), s.report);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->ready, s.labelled);
    EXPECT_EQ(f->line, s.line);
    EXPECT_EQ(node.labelled(), s.labelled);
  }
}

// The waiting installer looks again at its interval: a child process runs
// install --wait with a check that reads a switch file; the label goes and
// comes back with it, and SIGTERM ends the wait with status 0.
TEST(InstallLabel, TheWaitingInstallerLooksAgain) {
  Node node;
  StandIns standIns;
  std::string sw = node.root("/ready-switch"), log = node.root("/install.log");
  put(sw, "");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto run = node.install(InstallOptions{
        true, 1, [sw](const NodePaths&) { return fs::exists(sw) ? readyReport() : bundleLost(); }});
    std::ofstream(log) << run.out << run.err;
    ::_exit(run.status);
  }
  auto until = [&](bool labelled) {
    for (int i = 0; i < 100 && node.labelled() != labelled; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return node.labelled() == labelled;
  };
  EXPECT_TRUE(until(true));
  // It waits without the lock: another run gets it. The label is written
  // just before the install lets the lock go, so the first try may come
  // before that; one that waits holding it would keep every try out. (No
  // ASSERT here: the child must still be stopped below.)
  {
    Fd fd(::open(node.root("/var/lib/mervane/node.lock").c_str(), O_RDWR | O_CLOEXEC));
    EXPECT_GE(fd.get(), 0);
    bool got = false;
    for (int i = 0; i < 100 && !got; ++i) {
      got = ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
      if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(got) << "the waiting installer holds the lock";
  }
  fs::remove(sw);
  EXPECT_TRUE(until(false));
  put(sw, "");
  EXPECT_TRUE(until(true));
  // Let it reach its wait before the signal (a signal while it looks is kept too).
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::kill(pid, SIGTERM);
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << slurp(log);
  std::string text = slurp(log);
  for (const std::string& line : std::vector<std::string>{
           std::string(
               "waiting until stopped (stopping this process takes nothing down); looking at "
               "the node every 1 s\n"),
           "node not ready: bundle: /run/nvidia-bundle is not there (the ready label is taken "
           "off)\n",
           "node ready again: " + node.paths().readyFile + " says " + kReadyLabel + "=true\n",
           std::string("stopped by SIGTERM\n")}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "in:\n" << text;
  }
}

// check's word on the label.
TEST(InstallLabel, CheckReportsTheLabel) {
  struct Case {
    const char* name;
    bool labelled;
    Report report;
    std::string line;
    std::string problem;  // "" for none
  };
  const Case cases[] = {
      {"no label, ready", false, readyReport(), "ready label: none ({file} is not there)", ""},
      {"no label, not ready", false, bundleLost(), "ready label: none ({file} is not there)", ""},
      {"label, ready", true, readyReport(),
       "ready label: {file} says feature.node.kubernetes.io/mervane-ready=true, and the node is "
       "ready",
       ""},
      {"label, not ready", true, handlerGone(),
       "ready label: {file} says feature.node.kubernetes.io/mervane-ready=true",
       "the node carries the ready label feature.node.kubernetes.io/mervane-ready=true but is not "
       "ready: containerd's configuration has no working handler mervane"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node node;
    if (c.labelled) {
      ASSERT_TRUE(writeReadyFile(node.paths().readyFile));
    }
    Report r = c.report;
    size_t problems = r.problems.size();
    checkReadyLabel(node.paths(), r);
    std::string line = c.line;
    line.replace(line.find("{file}"), 6, node.paths().readyFile);
    EXPECT_EQ(r.lines.back(), line);
    EXPECT_EQ(r.doc["ready_label"].as_bool(), c.labelled);
    if (c.problem.empty()) {
      EXPECT_EQ(r.problems.size(), problems);
    } else {
      ASSERT_EQ(r.problems.size(), problems + 1);
      EXPECT_EQ(r.problems.back().where, "label");
      EXPECT_EQ(r.problems.back().problem, c.problem);
      EXPECT_EQ(r.problems.back().fix, "take the label off: rm " + node.paths().readyFile +
                                           " (the installer's pod puts it back once the node is "
                                           "ready)");
    }
  }
}

// disable containerd-handler and uninstall take the label off first.
TEST(InstallLabel, DisableAndUninstallTakeItOffFirst) {
  {
    Node node;
    StandIns standIns;
    ASSERT_EQ(node.install(readyReport()).status, 0);
    std::ostringstream out, err;
    Io io{out, err};
    ASSERT_EQ(runCommand({"disable", "containerd-handler"}, node.paths(), io), 0) << err.str();
    EXPECT_FALSE(node.labelled());
    // Right after the first line, which names the node's containerd.
    EXPECT_EQ(out.str().find("\nlabel off: removed " + node.paths().readyFile + "\n"),
              out.str().find('\n'))
        << out.str();
  }
  {
    Node node;
    StandIns standIns;
    ASSERT_EQ(node.install(readyReport()).status, 0);
    auto run = node.uninstall(noUsers());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(node.labelled());
    EXPECT_EQ(run.out.find("label off: removed " + node.paths().readyFile + "\n"), 0u) << run.out;
  }
}

// The drain: the handler's containers named and waited for; when the time
// is up, the take-down goes on or fails as asked.
TEST(Uninstall, DrainsTheHandlersContainers) {
  const std::vector<HandlerUser> gpu = {{"0123456789abcdef", "e2e/gpu", "main"}};
  struct Case {
    const char* name;
    int endsAfter;  // the listing that first finds none (0: never)
    bool failWhenDrainTimesOut;
    int status;
    bool takenDown;
    std::vector<std::string> says;
  };
  const Case cases[] = {
      {"ends within the time",
       2,
       true,
       0,
       true,
       {"waiting up to 2 s for 1 container of the handler mervane to end: pod e2e/gpu (container "
        "main)\n",
        "the handler's containers have ended\n"}},
      {"still there: fail",
       0,
       true,
       1,
       false,
       {"waiting up to 2 s for 1 container of the handler mervane to end: pod e2e/gpu (container "
        "main)\n",
        "mervane-node: uninstall: still running after 2 s on the handler mervane: pod e2e/gpu "
        "(container main); nothing is taken down (delete those pods, or let the clean-up go on "
        "without them: --on-drain-timeout continue)\n"}},
      {"still there: go on",
       0,
       false,
       0,
       true,
       {"going on after 2 s with pod e2e/gpu (container main) still running: a restart of their "
        "containers, and exec into them, will fail\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node node;
    StandIns standIns;
    ASSERT_EQ(node.install(readyReport()).status, 0);
    int calls = 0;
    UninstallOptions o;
    o.drainSeconds = 2;
    o.drainPollSeconds = 1;
    o.failWhenDrainTimesOut = c.failWhenDrainTimesOut;
    o.users = [&](const NodePaths&) {
      ++calls;
      return Result<std::vector<HandlerUser>>(
          c.endsAfter && calls >= c.endsAfter ? std::vector<HandlerUser>{} : gpu);
    };
    auto run = node.uninstall(o);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    for (const auto& s : c.says)
      EXPECT_NE((run.out + run.err).find(s), std::string::npos) << s << run.out << run.err;
    EXPECT_FALSE(node.labelled());
    EXPECT_EQ(fs::exists(node.paths().baseSpec), !c.takenDown);
    EXPECT_EQ(fs::exists(node.root("/opt/mervane")), !c.takenDown);
  }
}

// The listing through ctr: running tasks whose spec names the hook.
TEST(Uninstall, ListsTheContainersThatRunTheHook) {
  TempDir dir;
  std::string hook = "/opt/mervane/libexec/oci/hooks.d/mervane";
  auto info = [&](const std::string& pod, const std::string& path) {
    return R"({"ID": "x", "Labels": {"io.kubernetes.pod.namespace": "e2e", "io.kubernetes.pod.name": ")" +
           pod +
           R"(", "io.kubernetes.container.name": "main"}, "Spec": {"hooks": {"createRuntime": [{"path": ")" +
           path + R"("}]}}})";
  };
  put(dir / "c/ours.json", info("gpu", hook));
  put(dir / "c/stopped.json", info("done", hook));
  put(dir / "c/package.json", info("pkg", "/usr/libexec/oci/hooks.d/mervane"));
  put(dir / "c/plain.json", R"({"ID": "plain", "Labels": {}, "Spec": {"process": {}}})");
  put(dir / "tasks",
      "ours 10 RUNNING\nstopped 11 STOPPED\npackage 12 RUNNING\nplain 13 RUNNING\ngone 14 "
      "RUNNING\n");
  StandIns standIns({{"STANDIN_TASKS", dir / "tasks"}, {"STANDIN_CONTAINERS", dir / "c"}});
  auto users = handlerUsersThrough({"ctr", "--address", "/run/c.sock"}, hook);
  ASSERT_TRUE(users) << users.error().message();
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ((*users)[0].id, "ours");
  EXPECT_EQ((*users)[0].pod, "e2e/gpu");
  EXPECT_EQ((*users)[0].container, "main");
}

// Only its own files: uninstall removes what install's record names and the
// directories install made, when empty; nothing else.
TEST(Uninstall, RemovesOnlyWhatInstallPutThere) {
  Node node;
  StandIns standIns;
  // There before install: /etc/kubernetes, kept; features.d and /etc/cdi are install's.
  fs::create_directories(node.root("/etc/kubernetes"));
  ASSERT_EQ(node.install(readyReport()).status, 0);
  auto record = readInstallRecord(installRecordPath(node.paths()));
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->dirs,
            (std::vector<std::string>{
                node.root("/opt"), node.root("/opt/mervane"), node.root("/opt/mervane/sbin"),
                node.root("/opt/mervane/libexec"), node.root("/opt/mervane/libexec/oci"),
                node.root("/opt/mervane/libexec/oci/hooks.d"), node.root("/etc/cdi"),
                node.root("/etc/kubernetes/node-feature-discovery"),
                node.root("/etc/kubernetes/node-feature-discovery/features.d")}));
  EXPECT_EQ(fs::status(installRecordPath(node.paths())).permissions(), fs::perms(0600));
  // Another installation's file in a directory install made.
  put(node.root("/etc/cdi/vendor.json"), "{}\n");
  auto run = node.uninstall(noUsers());
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_FALSE(fs::exists(node.root("/opt")));
  EXPECT_FALSE(fs::exists(node.root("/etc/kubernetes/node-feature-discovery")));
  EXPECT_TRUE(fs::exists(node.root("/etc/kubernetes")));
  EXPECT_EQ(slurp(node.root("/etc/cdi/vendor.json")), "{}\n");
  EXPECT_FALSE(fs::exists(node.root("/etc/cdi/mervane.json")));
  EXPECT_FALSE(fs::exists(installRecordPath(node.paths())));
  EXPECT_NE(run.out.find(node.root("/etc/cdi") + "/: kept (not empty)\n"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("removed " + node.root("/opt/mervane") + "/\n"), std::string::npos)
      << run.out;
  EXPECT_EQ(slurp(node.paths().containerdConfig), kConfig);
}

// A node without the record (set up before it): the CDI file at install's
// place that runs another hook is another installation's, and stays.
TEST(Uninstall, WithoutARecordKeepsAnotherInstallationsCdiFile) {
  Node node;
  StandIns standIns;
  ASSERT_EQ(node.install(readyReport()).status, 0);
  fs::remove(installRecordPath(node.paths()));
  std::string cdi = node.root("/etc/cdi/mervane.json");
  put(cdi, cdiText("/usr"));
  auto run = node.uninstall(noUsers());
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(slurp(cdi), cdiText("/usr"));
  EXPECT_NE(run.out.find(cdi + ": kept (it does not run " + node.paths().hook + ": not install's)"),
            std::string::npos)
      << run.out;
  EXPECT_FALSE(fs::exists(node.root("/opt/mervane/sbin")));
}

// install on a node where the package set up the handler, and the package
// on a node install set up: each says what it found and changes nothing of
// the other's.
TEST(Install, LeavesThePackagesHandlerAndThePackageLeavesInstalls) {
  {
    Node node;
    StandIns standIns;
    put(node.root("/usr/libexec/oci/hooks.d/mervane"), "package hook\n");
    fs::permissions(node.root("/usr/libexec/oci/hooks.d/mervane"), fs::perms(0755));
    auto enabled = node.package({"enable", "containerd-handler"});
    ASSERT_EQ(enabled.status, 0) << enabled.err;
    std::string config = slurp(node.paths().containerdConfig);
    std::string spec = slurp(node.paths().baseSpec);
    auto run = node.install(readyReport());
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("install: containerd's handler mervane belongs to another installation "
                           "of mervane (" +
                           node.paths().baseSpec + " does not run " + node.paths().hook +
                           "): take it down there first"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(slurp(node.paths().containerdConfig), config);
    EXPECT_EQ(slurp(node.paths().baseSpec), spec);
    EXPECT_FALSE(fs::exists(node.root("/opt/mervane")));
    EXPECT_FALSE(node.labelled());
  }
  {
    // The package installed, no route enabled: install says so, and
    // leaves its files.
    Node node;
    StandIns standIns;
    std::string hooksFile = node.paths().hooksDirs.front() + "/mervane.json";
    put(hooksFile, "{\"package\": true}\n");
    auto run = node.install(readyReport());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("found the package of mervane (" + hooksFile +
                           "): its files are left as they are\n"),
              std::string::npos)
        << run.out;
    ASSERT_EQ(node.uninstall(noUsers()).status, 0);
    EXPECT_EQ(slurp(hooksFile), "{\"package\": true}\n");
  }
  {
    Node node;
    StandIns standIns;
    ASSERT_EQ(node.install(readyReport()).status, 0);
    std::string config = slurp(node.paths().containerdConfig);
    std::string spec = slurp(node.paths().baseSpec);
    std::string says =
        "the node was set up by mervane-node install (the installer's pod; its hook " +
        node.paths().hook + "): this mervane-node leaves that handler alone";
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"enable", "containerd-handler"}, {"disable", "containerd-handler"}}) {
      SCOPED_TRACE(args[0]);
      auto run = node.package(args);
      EXPECT_EQ(run.status, 1);
      EXPECT_NE(run.err.find(says), std::string::npos) << run.err;
    }
    auto all = node.package({"disable", "--all"});
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_NE(all.out.find("containerd-handler: left as it is: " + says), std::string::npos)
        << all.out;
    EXPECT_EQ(slurp(node.paths().containerdConfig), config);
    EXPECT_EQ(slurp(node.paths().baseSpec), spec);
    EXPECT_TRUE(node.labelled());
  }
}

// install on a k3s node (no containerd.service): the route in k3s'
// template, the restart of k3s.service, the node ready; uninstall gives the
// template back (none: it goes) and takes the label off.
TEST(Install, K3sNodeThroughItsTemplateAndUnit) {
  Node node;
  const std::string etc = node.root("/var/lib/rancher/k3s/agent/etc/containerd");
  const std::string bin = node.root("/var/lib/rancher/k3s/data/current/bin");
  put(etc + "/config.toml",
      "# File generated by k3s. DO NOT EDIT. Use config.toml.tmpl instead.\n"
      "version = 2\n\n"
      "[plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.runc]\n"
      "  runtime_type = \"io.containerd.runc.v2\"\n");
  fs::create_directories(bin);
  for (const char* program : {"containerd", "ctr"})
    fs::create_symlink(std::string(MERVANE_NODE_STANDINS) + "/" + program, bin + "/" + program);
  fs::remove(node.paths().containerdConfig);
  const std::string log = node.root("/systemctl.log");
  StandIns standIns({{"STANDIN_LOG", log}});
  // The daemon's trial as the stand-in containerd answers it.
  auto oldRunner = setContainerdTrialRunner(testsupport::standInContainerdTrial);
  LayoutOverrides o;
  o.unit = "k3s.service";
  o.config = etc + "/config.toml";
  auto layout = findLayout(systemProbe(), o);
  ASSERT_TRUE(layout) << layout.error().message();
  ASSERT_EQ(layout->way, WayIn::Template);
  const Layout saved = nodeLayout();
  useLayout(*layout);
  node.paths().containerdConfig = layout->config;

  auto run = node.install(readyReport());
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(node.labelled());
  EXPECT_EQ(slurp(log), "k3s.service\n");
  EXPECT_NE(run.out.find("restarted k3s.service\n"), std::string::npos) << run.out;
  std::string tmpl = slurp(etc + "/config.toml.tmpl");
  EXPECT_TRUE(tmpl.starts_with("{{ template \"base\" . }}\n")) << tmpl;
  EXPECT_NE(tmpl.find("[plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.mervane]\n"),
            std::string::npos)
      << tmpl;

  auto down = node.uninstall(noUsers());
  EXPECT_EQ(down.status, 0) << down.out << down.err;
  EXPECT_FALSE(node.labelled());
  EXPECT_FALSE(fs::exists(etc + "/config.toml.tmpl")) << down.out;
  EXPECT_FALSE(fs::exists(node.paths().baseSpec)) << down.out;
  useLayout(saved);
  setContainerdTrialRunner(oldRunner);
}
}  // namespace
}  // namespace mervane::node
