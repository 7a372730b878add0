#include "node/system/trial.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/fd.h"
#include "base/sys.h"
#include "node/documents/formats.h"
#include "node/routes/docker.h"
#include "node/system/exec.h"
#include "node/system/grpc.h"
#include "node/system/trial_places.h"

namespace mervane::node {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kTrialPath =
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr size_t kMaxLog = 1 << 20;
constexpr size_t kMaxMessage = 8 << 20;
constexpr int kNoProc = 125;  // the daemon's process could not mount its proc

// --- The messages between the trial and its namespace's first process ---
// One tag byte, four length bytes, the text.

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool sendMessage(int fd, char tag, std::string_view text) {
  std::string m(1, tag);
  for (int i = 3; i >= 0; --i) m.push_back(static_cast<char>((text.size() >> (8 * i)) & 0xff));
  m.append(text);
  return writeAll(fd, m);
}

// Reads one message by the deadline; nullopt at end of file or time.
std::optional<std::pair<char, std::string>> readMessage(int fd, Clock::time_point deadline,
                                                        std::string& buf) {
  for (;;) {
    if (buf.size() >= 5) {
      size_t len = 0;
      for (int i = 1; i <= 4; ++i) len = (len << 8) | static_cast<uint8_t>(buf[i]);
      if (len > kMaxMessage) return std::nullopt;
      if (buf.size() >= 5 + len) {
        std::pair<char, std::string> m{buf[0], buf.substr(5, len)};
        buf.erase(0, 5 + len);
        return m;
      }
    }
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (ms <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(ms));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return std::nullopt;
    char chunk[65536];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

std::string errnoText(std::string_view what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// --- Inside the trial's mount namespace ---

// The real path of the deepest part of path that exists, and the parts
// below it that do not.
std::pair<std::string, std::vector<std::string>> existingPart(const std::string& path) {
  std::vector<std::string> missing;
  std::string p = path;
  for (;;) {
    char real[PATH_MAX];
    if (::realpath(p.c_str(), real)) {
      std::reverse(missing.begin(), missing.end());
      return {real, missing};
    }
    auto slash = p.rfind('/');
    missing.push_back(p.substr(slash + 1));
    p = slash == 0 ? "/" : p.substr(0, slash);
  }
}

struct Stage {
  std::string dir;  // the stage: a tmpfs of this namespace over an empty host directory
  int views = 0;
};

// Covers dir with a view of itself built on the stage: each entry but
// `drop` bound (recursively) from the original or copied (symlinks), and
// the directories of `add` (a chain below dir) made, ending in an empty
// file when addFile. So a new path appears, or a file goes, without hiding
// any other entry of dir, and nothing changes on the node's file system.
std::optional<std::string> viewOf(Stage& stage, const std::string& dir, const std::string& drop,
                                  const std::vector<std::string>& add, bool addFile) {
  if (dir == "/") return "cannot make a view of /";
  std::string view = stage.dir + "/view" + std::to_string(stage.views++);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return errnoText("stat", dir);
  if (::mkdir(view.c_str(), st.st_mode & 07777) != 0) return errnoText("mkdir", view);
  if (::chown(view.c_str(), st.st_uid, st.st_gid) != 0) return errnoText("chown", view);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return errnoText("open", dir);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != ".." && n != drop) names.push_back(n);
  }
  ::closedir(d);
  for (const auto& n : names) {
    std::string from = (dir == "/" ? "" : dir) + "/" + n, to = view + "/" + n;
    struct stat es {};
    if (::lstat(from.c_str(), &es) != 0) return errnoText("lstat", from);
    if (S_ISLNK(es.st_mode)) {
      char target[PATH_MAX];
      ssize_t len = ::readlink(from.c_str(), target, sizeof target - 1);
      if (len < 0) return errnoText("readlink", from);
      if (::symlink(std::string(target, static_cast<size_t>(len)).c_str(), to.c_str()) != 0)
        return errnoText("symlink", to);
      continue;
    }
    if (S_ISDIR(es.st_mode)) {
      if (::mkdir(to.c_str(), 0700) != 0) return errnoText("mkdir", to);
    } else {
      int fd = ::open(to.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
      if (fd < 0) return errnoText("create", to);
      ::close(fd);
    }
    if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      return errnoText("bind", from);
  }
  std::string at = view;
  for (size_t i = 0; i < add.size(); ++i) {
    at += "/" + add[i];
    bool file = addFile && i + 1 == add.size();
    if (file) {
      int fd = ::open(at.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0) return errnoText("create", at);
      ::close(fd);
    } else if (::mkdir(at.c_str(), 0755) != 0) {
      return errnoText("mkdir", at);
    }
  }
  if (::mount(view.c_str(), dir.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
    return errnoText("bind the view over", dir);
  return std::nullopt;
}

// Makes path (a file or a directory) appear in this namespace only.
std::optional<std::string> makeHere(Stage& stage, const std::string& path, bool file) {
  auto [base, missing] = existingPart(path);
  if (missing.empty()) return std::nullopt;
  return viewOf(stage, base, "", missing, file);
}

std::optional<std::string> stageFiles(Stage& stage, const ContainerdTrialInput& input) {
  if (::mount("tmpfs", stage.dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") != 0)
    return errnoText("mount a tmpfs on", stage.dir);
  int n = 0;
  for (const auto& [path, content] : input.files) {
    if (!content) {
      // A removed file: its directory's view without it.
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      auto [base, missing] = existingPart(path.substr(0, path.rfind('/')));
      if (auto e = viewOf(stage, base, path.substr(path.rfind('/') + 1), {}, false)) return e;
      continue;
    }
    if (auto e = makeHere(stage, path, true)) return e;
    std::string copy = stage.dir + "/file" + std::to_string(n++);
    int fd = ::open(copy.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return errnoText("create", copy);
    bool ok = writeAll(fd, *content);
    ::close(fd);
    if (!ok) return errnoText("write", copy);
    // Bound read-only: the daemon reads the candidate and cannot change it.
    if (::mount(copy.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, path.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
      return errnoText("bind the candidate over", path);
  }
  for (auto d : {"root", "state"})
    if (::mkdir((stage.dir + "/" + d).c_str(), 0700) != 0) return errnoText("mkdir", stage.dir);
  return std::nullopt;
}

void loopbackUp() {
  // The CRI streaming server listens on 127.0.0.1: the namespace's own
  // loopback, down until set up.
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    (void)::ioctl(s, SIOCSIFFLAGS, &ifr);
  }
  ::close(s);
}

// In a child: the program with a clean environment, from /, stdin
// /dev/null. It is killed when the one that started it ends (set here,
// after any change of user, which clears it).
[[noreturn]] void execDaemon(const std::vector<std::string>& argv, int outFd, int errFd) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0) _exit(127);
  if (::chdir("/") != 0) _exit(127);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  char path[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  char lc[] = "LC_ALL=C";
  char* env[] = {path, lc, nullptr};
  ::execve(args[0], args.data(), env);
  _exit(127);
}

// The namespace's first process: stages the files, runs `config dump` and
// sends it, covers the places the trial sends back, starts the daemon as
// the first process of a pid namespace of its own, sends its pid, and
// waits for it. Ends with 0 after the daemon, 1 when the set-up failed
// (its message sent).
[[noreturn]] void namespaceMain(const ContainerdTrialInput& input, const std::string& binary,
                                Stage stage, int toParent, int fromParent, int logFd) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  auto refuse = [&](const std::string& why) {
    sendMessage(toParent, 'X', why);
    _exit(1);
  };
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
    refuse(std::string("unshare: ") + std::strerror(errno));
  // Private before any mount: nothing the trial mounts reaches the node.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    refuse(std::string("make / private: ") + std::strerror(errno));
  loopbackUp();
  if (auto e = stageFiles(stage, input)) {
    sendMessage(toParent, 'S', *e);
    _exit(1);
  }

  {  // config dump, in this namespace, its stdout to a pipe
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) refuse("pipe");
    pid_t pid = ::fork();
    if (pid < 0) refuse("fork");
    // Its stderr is not the daemon's log: the daemon's own start says the same.
    int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (pid == 0) execDaemon({binary, "--config", input.config, "config", "dump"}, out[1], devNull);
    ::close(devNull);
    ::close(out[1]);
    std::string dump;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(out[0], chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (dump.size() < kMaxMessage - 16) dump.append(chunk, static_cast<size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!sendMessage(toParent, ok ? 'D' : 'F', dump)) _exit(1);
  }

  std::string buf;
  auto cmd = readMessage(fromParent, Clock::now() + std::chrono::hours(1), buf);
  if (!cmd || cmd->first != 'G') _exit(1);
  // Lines "own <dir>" or "ensure <dir>".
  size_t start = 0;
  const std::string& text = cmd->second;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    bool own = line.starts_with("own ");
    std::string dir = line.substr(line.find(' ') + 1);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
      // Made in the view, on the stage: the trial's own already.
      if (auto e = makeHere(stage, dir, false)) refuse("make " + dir + ": " + *e);
    } else if (own &&
               ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0711") != 0) {
      refuse(errnoText("mount a tmpfs on", dir));
    }
  }

  if (::unshare(CLONE_NEWPID) != 0)
    refuse(std::string("unshare a pid namespace: ") + std::strerror(errno));
  pid_t daemon = ::fork();
  if (daemon < 0) refuse("fork");
  if (daemon == 0) {
    // A proc of the daemon's own pid namespace: with the node's, the
    // daemon's /proc/<its pid> (1 here) would be the node's first process,
    // whose oom_score_adj it sets.
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
      _exit(kNoProc);
    execDaemon({binary, "--config", input.config, "--root", stage.dir + "/root", "--state",
                stage.dir + "/state", "--address", stage.dir + "/containerd.sock"},
               logFd, logFd);
  }
  ::close(logFd);
  sendMessage(toParent, 'P', std::to_string(daemon));
  int status = 0;
  while (::waitpid(daemon, &status, 0) < 0 && errno == EINTR) {
  }
  sendMessage(toParent, 'E', std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 0));
  _exit(0);
}

// The stages of trials whose process was killed: an empty directory on the
// node each (the tmpfs over it was its namespace's alone), named after the
// pid of the run that made it. One whose run is still there is left alone:
// removing it would take that trial's mounts away.
void removeStaleStages(const std::string& runDir) {
  DIR* d = ::opendir(runDir.c_str());
  if (!d) return;
  constexpr std::string_view kPrefix = "mervane-node-trial.";
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (!n.starts_with(kPrefix)) continue;
    std::string rest(n.substr(kPrefix.size()));
    pid_t pid = static_cast<pid_t>(std::atoi(rest.c_str()));
    if (pid > 0 && pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH)
      stale.push_back(runDir + "/" + std::string(n));
  }
  ::closedir(d);
  for (const auto& s : stale) ::rmdir(s.c_str());
}

std::optional<std::string> findBinary(const std::string& name) {
  if (name.find('/') != std::string::npos)
    return ::access(name.c_str(), X_OK) == 0 ? std::optional(name) : std::nullopt;
  std::string dirs = std::string(kTrialPath).substr(5);
  size_t start = 0;
  while (start < dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string c = dirs.substr(start, end - start) + "/" + name;
    if (::access(c.c_str(), X_OK) == 0) return c;
    start = end + 1;
  }
  return std::nullopt;
}

std::vector<std::string> handlersOf(const json::object& cri) {
  std::vector<std::string> names;
  // 1.6 and 1.7: containerd.runtimes; containerd 2 keeps the same place in
  // the CRI service's configuration, and a top-level runtimes is read too.
  for (const json::object* o :
       {cri.if_contains("containerd") ? cri.at("containerd").if_object() : nullptr, &cri}) {
    if (!o) continue;
    if (const auto* r = o->if_contains("runtimes"); r && r->is_object())
      for (const auto& [name, _] : r->get_object()) names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::vector<std::string> importsOf(const std::string& text) {
  std::vector<std::string> out;
  auto doc = parseToml(text, "config");
  if (!doc) return out;
  if (const auto* i = doc->if_contains("imports"); i && i->is_array())
    for (const auto& v : i->get_array())
      if (v.is_string()) out.emplace_back(v.get_string());
  return out;
}

}  // namespace

Result<ContainerdTrial> tryContainerdFiles(const ContainerdTrialInput& input) {
  auto begin = Clock::now();
  auto deadline = begin + std::chrono::seconds(input.timeoutSeconds);
  ContainerdTrial t;
  auto notRun = [&](std::string why) {
    t.why = std::move(why);
    t.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    return t;
  };
  if (input.timeoutSeconds <= 0) return notRun("no time left for the trial");
  if (::geteuid() != 0)
    return notRun("the trial needs root (it starts containerd in namespaces of its own)");
  auto binary = findBinary(input.binary);
  if (!binary) return notRun("no containerd binary (" + input.binary + ") to try the files with");
  if (!input.config.starts_with("/"))
    return Error("trial: the config path " + input.config + " is not absolute");
  for (const auto& [path, _] : input.files)
    if (!path.starts_with("/") || path.find("/../") != std::string::npos || path.ends_with("/"))
      return Error("trial: the candidate path " + path + " is not an absolute file path");

  // The missing imports, from the candidate view of the files.
  auto exists = [&](const std::string& p) {
    if (auto f = input.files.find(p); f != input.files.end()) return f->second.has_value();
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
  };
  auto textOf = [&](const std::string& p) -> std::optional<std::string> {
    if (auto f = input.files.find(p); f != input.files.end()) return f->second;
    auto fd = sys::open(p, O_RDONLY);
    if (!fd) return std::nullopt;
    auto text = sys::readToEnd(fd->get(), p);
    if (!text) return std::nullopt;
    return *text;
  };
  if (auto main = textOf(input.config)) {
    std::string dir = input.config.substr(0, input.config.rfind('/'));
    t.missingImports = missingImportsOf(importsOf(*main), dir, exists);
  }

  const char* runDir = ::access("/run", W_OK) == 0 ? "/run" : "/tmp";
  removeStaleStages(runDir);
  std::string tmpl =
      std::string(runDir) + "/mervane-node-trial." + std::to_string(::getpid()) + ".XXXXXX";
  if (!::mkdtemp(tmpl.data())) return Error::path("make the trial's stage", tmpl, errno);
  Stage stage{tmpl};
  // Three pipes: the namespace's first process to the trial, the trial to
  // it, and the daemon's log.
  Fd ends[6];
  for (int i = 0; i < 6; i += 2) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
      int e = errno;
      ::rmdir(stage.dir.c_str());
      return Error::wrap("trial: pipe", Error::sys(e));
    }
    ends[i] = Fd(p[0]);
    ends[i + 1] = Fd(p[1]);
  }
  Fd &ctlRead = ends[0], &cmdWrite = ends[3], &logRead = ends[4];
  // mervane-node is single-threaded, so the child may allocate and run
  // ordinary code (the staging, its messages) before it execs.
  pid_t ns = ::fork();
  if (ns < 0) {
    int e = errno;
    ::rmdir(stage.dir.c_str());
    return Error::wrap("trial: fork", Error::sys(e));
  }
  if (ns == 0) {
    namespaceMain(input, *binary, stage, ends[1].get(), ends[2].get(), ends[5].get());
  }
  ends[1].reset();
  ends[2].reset();
  ends[5].reset();
  t.ran = true;

  std::string logText, ctlBuf;
  pid_t daemon = 0;
  auto drainLog = [&](int ms) {
    if (!logRead.valid()) {
      ::usleep(static_cast<useconds_t>(ms) * 1000);
      return;
    }
    pollfd p{logRead.get(), POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return;
    char chunk[16384];
    ssize_t n = ::read(logRead.get(), chunk, sizeof chunk);
    if (n <= 0) {
      logRead.reset();
      return;
    }
    if (logText.size() < kMaxLog) logText.append(chunk, static_cast<size_t>(n));
  };

  std::optional<Error> stagingError;
  auto dumpMsg = readMessage(ctlRead.get(), deadline, ctlBuf);
  if (dumpMsg && dumpMsg->first == 'S') {
    stagingError = Error("trial: stage the candidate files: " + dumpMsg->second);
  } else if (dumpMsg && dumpMsg->first == 'X') {
    t.ran = false;
    t.why = "the trial could not be set up: " + dumpMsg->second;
  } else if (!dumpMsg) {
    t.ran = false;
    t.why = "the trial's `config dump` did not finish within " +
            std::to_string(input.timeoutSeconds) + " s";
  } else {
    json::object dump;
    if (dumpMsg->first == 'D') {
      if (auto d = parseToml(dumpMsg->second, "config dump")) {
        dump = *d;
        t.effective = *d;
      }
    }
    TrialPlaces places = trialPlaces(dump);
    std::vector<std::string> keep{input.config.substr(0, input.config.rfind('/')), *binary,
                                  stage.dir};
    for (const auto& [p, _] : input.files) keep.push_back(p);
    if (auto c = placeConflict(places.own, keep)) {
      t.ran = false;
      t.why = "the trial cannot cover " + *c + " (it must not hide that)";
    } else {
      std::string cmd;
      for (const auto& d : places.own) cmd += "own " + d + "\n";
      for (const auto& d : places.ensure) cmd += "ensure " + d + "\n";
      if (!cmd.empty()) cmd.pop_back();
      sendMessage(cmdWrite.get(), 'G', cmd);
      auto pidMsg = readMessage(ctlRead.get(), deadline, ctlBuf);
      if (pidMsg && pidMsg->first == 'P') {
        daemon = std::atoi(pidMsg->second.c_str());
      } else {
        t.ran = false;
        t.why = pidMsg ? "the trial could not be set up: " + pidMsg->second
                       : "the trial's daemon did not start in time";
      }
    }
  }
  cmdWrite.reset();

  // The daemon has until the stop's share of the limit to answer: a
  // quarter of it, at most 2 s, is kept for SIGTERM to take effect.
  auto answerBy =
      deadline - std::min<Clock::duration>(std::chrono::seconds(2),
                                           std::chrono::seconds(input.timeoutSeconds) / 4);
  if (daemon > 0) {
    std::string sock = "/proc/" + std::to_string(daemon) + "/root" + stage.dir + "/containerd.sock";
    std::string lastError;
    while (Clock::now() < answerBy) {
      drainLog(50);
      if (::kill(daemon, 0) != 0 || !logRead.valid()) break;  // it ended
      DaemonLog sofar = readDaemonLog(logText);
      if (::access(sock.c_str(), F_OK) != 0) continue;
      grpc::CallLimits limits{std::min(answerBy, Clock::now() + std::chrono::seconds(2))};
      auto answer =
          grpc::unaryCall(sock, "/runtime.v1.RuntimeService/Status", grpc::statusRequest(), limits);
      if (!answer) {
        if (answer.error().rootErrno() == 0 || sofar.booted) t.started = true;
        lastError = answer.error().message();
        // The CRI service answers a moment after the daemon; once the log
        // says the plugin failed, or that the daemon booted without it
        // answering for a while, no later try answers.
        if (sofar.criFailed) break;
        continue;
      }
      t.started = true;
      auto status = grpc::decodeStatusResponse(*answer);
      if (!status) {
        lastError = status.error().message();
        break;
      }
      t.criLoaded = true;
      if (auto c = status->info.find("config"); c != status->info.end()) {
        if (auto cfg = parseJsonObject(c->second, "the CRI configuration")) t.criConfig = *cfg;
      }
      t.handlers = handlersOf(t.criConfig);
      // The runtime handlers the Status lists (newer CRI services) as well;
      // the default runtime's entry there has no name.
      for (auto& h : status->handlers)
        if (!h.empty() && std::find(t.handlers.begin(), t.handlers.end(), h) == t.handlers.end())
          t.handlers.push_back(h);
      std::sort(t.handlers.begin(), t.handlers.end());
      break;
    }
    if (!t.criLoaded) {
      if (!t.started)
        t.why = "containerd did not serve its socket";
      else
        t.why = "the CRI service did not answer Status: " + lastError;
      if (Clock::now() >= answerBy)
        t.why += " (within " + std::to_string(input.timeoutSeconds) + " s)";
    }
    ::kill(daemon, SIGTERM);
  }

  // Stop: the daemon by its pid, then the namespace's first process, which
  // ends after it; SIGKILL for both at the limit.
  auto killAt = deadline;
  if (daemon <= 0) ::kill(ns, SIGKILL);
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(ns, &status, WNOHANG);
    if (r == ns || (r < 0 && errno != EINTR)) break;
    if (Clock::now() >= killAt) {
      if (daemon > 0) ::kill(daemon, SIGKILL);
      ::kill(ns, SIGKILL);
    }
    drainLog(20);
  }
  // The log's write ends went with the processes.
  while (logRead.valid()) drainLog(1000);
  if (daemon > 0) {
    auto end = readMessage(ctlRead.get(), Clock::now() + std::chrono::seconds(1), ctlBuf);
    if (end && end->first == 'E' && std::atoi(end->second.c_str()) == kNoProc) {
      t.ran = false;
      t.why = "the trial could not mount a proc of its own pid namespace";
    }
  }
  ::rmdir(stage.dir.c_str());
  if (stagingError) return *stagingError;

  DaemonLog d = readDaemonLog(logText);
  t.daemonLines = d.lines;
  t.ignoredKeys = d.ignoredKeys;
  for (const auto& p : d.openFailed)
    if (std::find(t.missingImports.begin(), t.missingImports.end(), p) == t.missingImports.end() &&
        !exists(p))
      t.missingImports.push_back(p);
  std::sort(t.missingImports.begin(), t.missingImports.end());
  if (t.ran && !t.started && t.why.empty()) t.why = "containerd did not start";
  t.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  return t;
}

namespace {

// Runs dockerd on a configuration file as an unprivileged user (nobody),
// with a clean environment: Docker 20.10 reads and checks the whole file
// (unknown directives, types, values) and then stops, before it makes any
// file, with "dockerd needs to be started with root". Its output, and
// whether it got that far.
Result<std::pair<bool, std::string>> dockerdReadsUnprivileged(const std::string& binary,
                                                              const std::string& file,
                                                              int timeoutSeconds) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Error::wrap("run dockerd", Error::sys(errno));
  Fd readEnd(out[0]);
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[1]);
    return Error::wrap("run dockerd", Error::sys(errno));
  }
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0)
      _exit(126);
    execDaemon({binary, "--config-file", file}, out[1], out[1]);
  }
  ::close(out[1]);
  std::string text;
  auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
  bool timedOut = false;
  for (;;) {
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (ms <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{readEnd.get(), POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(ms));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) continue;
    char chunk[4096];
    ssize_t n = ::read(readEnd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (text.size() < kMaxLog) text.append(chunk, static_cast<size_t>(n));
  }
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut)
    return Error("dockerd did not finish reading " + file + " within " +
                 std::to_string(timeoutSeconds) + " s, and was killed");
  return std::pair{text.find("dockerd needs to be started with root") != std::string::npos, text};
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.find("level=info") == std::string::npos) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace

Result<DockerTrial> tryDockerConfig(const std::string& daemonJsonPath, const std::string& content,
                                    int timeoutSeconds) {
  DockerTrial t;
  if (timeoutSeconds <= 0) {
    t.why = "no time left for the trial";
    return t;
  }
  auto binary = findBinary("dockerd");
  if (!binary) {
    t.why = "no dockerd to try " + daemonJsonPath + " with";
    return t;
  }
  if (::geteuid() != 0) {
    t.why = "the trial needs root (it runs dockerd as another user)";
    return t;
  }
  // The candidate, staged where the unprivileged reader can read it.
  char tmpl[] = "/tmp/mervane-node-daemon-json.XXXXXX";
  if (!::mkdtemp(tmpl)) return Error::path("make the trial's stage", tmpl, errno);
  std::string dir = tmpl, file = dir + "/daemon.json";
  auto removeStage = [&] {
    ::unlink(file.c_str());
    ::rmdir(dir.c_str());
  };
  int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
  bool ok = fd >= 0 && writeAll(fd, content) && ::fchmod(fd, 0644) == 0 &&
            ::chmod(dir.c_str(), 0755) == 0;
  int e = errno;
  if (fd >= 0) ::close(fd);
  if (!ok) {
    removeStage();
    return Error::path("stage", file, e);
  }
  // The daemon names the file it read: the staged copy is the node's file.
  auto asNodeFile = [&](std::string text) {
    for (size_t at = text.find(file); at != std::string::npos; at = text.find(file, at))
      text.replace(at, file.size(), daemonJsonPath);
    return text;
  };
  auto version = dockerVersion();
  if (version && dockerValidates(*version)) {
    // Docker 23 and later check a file and stop: --validate.
    auto r = dockerValidate(file);
    removeStage();
    t.ran = true;
    t.valid = r.has_value();
    if (!r) t.daemonLines.push_back(asNodeFile(r.error().message()));
    return t;
  }
  auto r = dockerdReadsUnprivileged(*binary, file, timeoutSeconds);
  removeStage();
  if (!r) {
    t.why = r.error().message();
    return t;
  }
  t.ran = true;
  t.valid = r->first;
  if (!t.valid) t.daemonLines = linesOf(asNodeFile(r->second));
  return t;
}

}  // namespace mervane::node
