/*
 * Works out which containerd a node runs and where mervane's route goes: into the main file, a
 * conf.d file, a drop-in or a template. findLayout picks the service, from the override or by
 * asking systemd, files and processes in a fixed order, and layoutOf fills in the paths for it;
 * for k3s and RKE2 readRendered then decides between drop-in and template. Everything about the
 * node is asked through a NodeProbe, which systemProbe binds to the real system. The chosen Layout
 * is kept in one process-wide value: useLayout has to set it before nodeLayout gives anything but
 * Debian's defaults.
 */
#include "node/routes/layout.h"

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <cctype>
#include <filesystem>

#include "node/documents/document.h"
#include "node/documents/formats.h"
#include "node/routes/distribution.h"
#include "node/system/exec.h"
#include "node/system/files.h"

namespace mervane::node {

namespace json = boost::json;

// Each unit here needs a kind in knownKind, because findLayout dereferences that answer without a
// test. The order is also the one in which messages list the units.
const std::vector<std::string> kKnownUnits = {"containerd.service", "k3s.service",
                                              "k3s-agent.service", "rke2-server.service",
                                              "rke2-agent.service"};

namespace {

constexpr const char* kDebianConfig = "/etc/containerd/config.toml";
constexpr const char* kDebianSocket = "/run/containerd/containerd.sock";
constexpr const char* kConfDFile = "/etc/containerd/conf.d/mervane.toml";
constexpr const char* kK3sData = "/var/lib/rancher/k3s";
constexpr const char* kRke2Data = "/var/lib/rancher/rke2";
constexpr const char* kK3sSocket = "/run/k3s/containerd/containerd.sock";
// Both appended to a data directory and cut off a named file to get the directory back, so the
// leading slash belongs to it.
constexpr const char* kRenderedUnderData = "/agent/etc/containerd/config.toml";

// No kind for any other name. findLayout reads that as a unit of the operator's own and treats it
// like Debian's.
std::optional<LayoutKind> knownKind(const std::string& unit) {
  if (unit == "containerd.service") return LayoutKind::Debian;
  if (unit == "k3s.service" || unit == "k3s-agent.service") return LayoutKind::K3s;
  if (unit == "rke2-server.service" || unit == "rke2-agent.service") return LayoutKind::Rke2;
  return std::nullopt;
}

// Services that run a containerd of their own which mervane-node does not
// set up, and what an operator can do there.
struct Foreign {
  // Compared whole with --containerd-unit and also asked of systemd, so it carries the .service
  // ending.
  const char* unit;
  const char* name;
  const char* advice;
};
constexpr const char* kK0sAdvice =
    "k0s starts containerd with /etc/k0s/containerd.toml (managed by k0s while its first line is "
    "# k0s_managed=true) and merges the CRI sections of /etc/k0s/containerd.d/*.toml into "
    "/run/k0s/containerd-cri.toml itself (from k0s 1.27.1); mervane-node does not set it up: add "
    "the handler there by hand, in the version of k0s's containerd (3 from k0s 1.33), as "
    "docs/distributions.md shows";
// A k0s entry has to stay first: findLayout uses kForeign[0] when it finds k0s's configuration
// file without an active unit.
constexpr Foreign kForeign[] = {
    {"k0sworker.service", "k0s", kK0sAdvice},
    {"k0scontroller.service", "k0s", kK0sAdvice},
    {"snap.microk8s.daemon-containerd.service", "microk8s",
     "microk8s keeps containerd's configuration in its snap, which mervane-node does not set up; "
     "add the handler to microk8s' containerd template by hand"},
};

// A unit that is starting or reloading counts as running, so a restart in progress does not make
// findLayout pass it over for another one.
bool running(const UnitState& s) {
  return s.active == "active" || s.active == "activating" || s.active == "reloading";
}

// The words of systemctl's ExecStart ("{ path=/x ; argv[]=/x a b ; ... }"):
// those of its argv[]; nothing for a form this reader does not know.
std::vector<std::string> execArgv(const std::string& execStart) {
  std::vector<std::string> words;
  size_t p = execStart.find("argv[]=");
  if (p == std::string::npos) return words;
  // Steps over the 7 characters of "argv[]=". From "{ path=/x ; argv[]=/x a b ; ... }" the text up
  // to the next " ;" is "/x a b", which gives the words /x, a and b.
  p += 7;
  size_t end = execStart.find(" ;", p);
  std::string argv = execStart.substr(p, end == std::string::npos ? std::string::npos : end - p);
  size_t q = 0;
  while (q < argv.size()) {
    while (q < argv.size() && argv[q] == ' ') ++q;
    size_t e = argv.find(' ', q);
    if (e == std::string::npos) e = argv.size();
    // The test keeps spaces at the end from adding an empty word.
    if (e > q) words.push_back(argv.substr(q, e - q));
    q = e;
  }
  return words;
}

// The value of the first of names in argv ("--x v" or "--x=v"), "" when none.
std::string flagValue(const std::vector<std::string>& argv,
                      std::initializer_list<std::string_view> names) {
  // The outer loop goes over the words, so the flag that comes first on the command line wins,
  // whatever the order of names: --config=/a -c /b gives /a. A flag that is the last word, with no
  // value after it, is passed over.
  for (size_t i = 0; i < argv.size(); ++i) {
    for (std::string_view n : names) {
      if (argv[i] == n && i + 1 < argv.size()) return argv[i + 1];
      // The '=' has to follow the name at once, so --config-dir=/x is not taken for --config. The
      // size test comes first because it keeps the index within the word.
      if (argv[i].size() > n.size() && argv[i].starts_with(n) && argv[i][n.size()] == '=')
        return argv[i].substr(n.size() + 1);
    }
  }
  return "";
}

// Three units become "a, b and c", two become "a and b", and one stands alone.
std::string joinUnits(const std::vector<std::string>& units) {
  std::string out;
  for (size_t i = 0; i < units.size(); ++i) {
    if (i > 0) out += i + 1 == units.size() ? " and " : ", ";
    out += units[i];
  }
  return out;
}

// A program that runs but prints no version is an error too, so a layout is not built on an empty
// release.
Result<Version> versionOf(const NodeProbe& probe, const std::string& binary) {
  auto out = probe.version(binary);
  if (!out) return out.error();
  Version v = parseVersion(*out);
  if (v.text.empty()) return Error(binary + " --version shows no version: " + lastLines(*out, 1));
  return v;
}

// The part of a k3s- or RKE2-shaped layout read from the rendered file.
Result<void> readRendered(const NodeProbe& probe, Layout& layout) {
  // Needs kind, unit, config and binary filled in already, and sets version, release, way,
  // routeFile and the template flags.
  const char* who = kindName(layout.kind);
  auto text = probe.read(layout.config);
  if (!text) return Error::wrap(who, text.error());
  // The read succeeded but found no file, which is the state before the service has first started,
  // so the message says how to get the file made.
  if (!*text) {
    return Error(std::string(who) + ": " + layout.config + " is not there: " + who +
                 " renders it when it starts; start " + layout.unit +
                 " once (or name the file with --containerd-config), then try again");
  }
  auto doc = parseToml(**text, layout.config);
  if (!doc) return Error::wrap(who, doc.error());
  const json::value* v = doc->if_contains("version");
  // A version that is missing or not an integer becomes 0 and is refused just below, where the
  // message shows the value as written, or (none).
  layout.version = v && v->is_int64() ? static_cast<int>(v->as_int64()) : 0;
  if (layout.version != 2 && layout.version != 3) {
    return Error(std::string(who) + ": " + layout.config + ": version " +
                 (v ? json::serialize(*v) : std::string("(none)")) +
                 ": mervane-node writes routes for version 2 and 3 only");
  }
  auto release = versionOf(probe, layout.binary);
  if (!release) return Error::wrap(std::string(who) + ": its containerd", release.error());
  layout.release = *release;
  auto known = containerdRelease(*release);
  if (!known) return Error::wrap(who, known.error());

  std::string dir = dirName(layout.config);
  std::string stem = layout.version == 3 ? "config-v3.toml" : "config.toml";
  std::string pattern = dir + "/" + stem + ".d/*.toml";
  bool imports = false;
  if (const json::value* list = doc->if_contains("imports"); list && list->is_array()) {
    for (const auto& entry : list->as_array())
      imports = imports || (entry.is_string() && entry.as_string() == pattern);
  }
  // A drop-in needs both: the rendered file must import exactly this pattern, or the drop-in would
  // not be read, and the release must have keyMerge. Where either is missing the route goes into
  // the template.
  if (imports && known->keyMerge) {
    layout.way = WayIn::DropIn;
    layout.routeFile = dir + "/" + stem + ".d/mervane.toml";
    return {};
  }
  layout.way = WayIn::Template;
  layout.routeFile = dir + "/" + stem + ".tmpl";
  auto tmpl = probe.read(layout.routeFile);
  if (!tmpl) return Error::wrap(who, tmpl.error());
  layout.templateExists = tmpl->has_value();
  // The template that install or enable made where there was none holds its
  // route alone: the take-down's first line says whose it is.
  if (*tmpl) {
    // Counts as mervane-node's own when taking the route out succeeds and leaves no text. If the
    // route cannot be taken out the flag stays false, and describe calls the template the
    // operator's.
    auto without = templateWithoutRoute(**tmpl);
    layout.templateOwn = without && !without->has_value();
  }
  return {};
}

// For the configuration and the socket an override wins, then the unit's own flag, then the
// default. A state without ExecStart is fine: no flags are found, and for Debian the programs are
// looked up by their bare names.
Result<Layout> layoutOf(const NodeProbe& probe, LayoutKind kind, const std::string& unit,
                        const UnitState& state, const LayoutOverrides& o) {
  Layout layout;
  layout.kind = kind;
  layout.unit = unit;
  std::vector<std::string> argv = execArgv(state.execStart);
  if (kind == LayoutKind::Debian) {
    std::string program = argv.empty() ? "containerd" : argv[0];
    layout.binary = program;
    // ctr is taken from the daemon's own directory, so /usr/local/bin/containerd goes with
    // /usr/local/bin/ctr and not with another one on the PATH.
    layout.ctr = argv.empty() ? "ctr" : dirName(program) + "/ctr";
    std::string fromUnit = flagValue(argv, {"--config", "-c"});
    layout.config = !o.config.empty() ? o.config : !fromUnit.empty() ? fromUnit : kDebianConfig;
    std::string sock = flagValue(argv, {"--address", "-a"});
    layout.socket = !o.socket.empty() ? o.socket : !sock.empty() ? sock : kDebianSocket;
    auto v = versionOf(probe, layout.binary);
    if (!v) return Error::wrap("containerd", v.error());
    layout.release = *v;
    if (v->atLeast(kContainerdConfD)) {
      layout.way = WayIn::ConfD;
      layout.routeFile = kConfDFile;
      // The drop-in takes config.toml's version (one of a higher version is
      // not loaded); without a config.toml, that of the release's defaults.
      auto text = probe.read(layout.config);
      if (!text) return Error::wrap("containerd", text.error());
      auto known = containerdRelease(*v);
      if (!known) return known.error();
      // Holds when there is no config.toml. A file that is there replaces it with its own version,
      // or with 0 where it has no integer version.
      layout.version = known->layoutOfNew->version;
      if (*text) {
        auto doc = parseToml(**text, layout.config);
        if (!doc) return doc.error();
        const json::value* n = doc->if_contains("version");
        layout.version = n && n->is_int64() ? static_cast<int>(n->as_int64()) : 0;
      }
    } else {
      // Before conf.d the route goes into the configuration file itself, so an override of that
      // file moves the route too. The file is not read here.
      layout.way = WayIn::Main;
      layout.routeFile = layout.config;
    }
    return layout;
  }
  // The data directory: the one the named rendered file lies in, else the
  // unit's --data-dir, else the distribution's own.
  std::string data = flagValue(argv, {"--data-dir", "-d"});
  // A named rendered file beats --data-dir: /srv/k3s/agent/etc/containerd/config.toml gives
  // /srv/k3s, so the programs are looked for beside the file the operator named. A file elsewhere
  // does not change the data directory.
  if (!o.config.empty() && o.config.ends_with(kRenderedUnderData))
    data = o.config.substr(0, o.config.size() - std::string_view(kRenderedUnderData).size());
  if (data.empty()) data = kind == LayoutKind::K3s ? kK3sData : kRke2Data;
  layout.dataDir = data;
  // With the default directories this gives /var/lib/rancher/k3s/data/current/bin for k3s and
  // /var/lib/rancher/rke2/bin for RKE2.
  std::string bin = kind == LayoutKind::K3s ? data + "/data/current/bin" : data + "/bin";
  layout.binary = bin + "/containerd";
  layout.ctr = bin + "/ctr";
  layout.config = !o.config.empty() ? o.config : data + kRenderedUnderData;
  // RKE2 uses the same socket path as k3s, so it has no constant of its own.
  layout.socket = !o.socket.empty() ? o.socket : kK3sSocket;
  // Last, because it reads the file and runs the binary that the lines above have named.
  if (auto r = readRendered(probe, layout); !r) return r.error();
  return layout;
}

// found says by what sign the service was recognised: a flag, an active unit or a file.
Error foreignRefusal(const Foreign& f, const std::string& found) {
  return Error(std::string("containerd on this node is ") + f.name + "'s (" + found +
               "): " + f.advice);
}

}  // namespace

// The names also open the error messages of readRendered. Without a default case a compiler can
// warn when a new kind has no name here; the line after the switch answers for values outside the
// enum.
const char* kindName(LayoutKind kind) {
  switch (kind) {
    case LayoutKind::Debian:
      return "debian";
    case LayoutKind::K3s:
      return "k3s";
    case LayoutKind::Rke2:
      return "rke2";
  }
  return "?";
}

const char* wayName(WayIn way) {
  switch (way) {
    case WayIn::Main:
      return "main";
    case WayIn::ConfD:
      return "conf.d";
    case WayIn::DropIn:
      return "drop-in";
    case WayIn::Template:
      return "template";
  }
  return "?";
}

// One line that tells the operator which containerd was chosen and which file will carry the
// route. templateOwn is tested before templateExists, since a template of mervane-node's own
// exists as well and would otherwise be called the operator's.
std::string Layout::describe() const {
  std::string who = kind == LayoutKind::Debian ? "Debian's containerd"
                    : kind == LayoutKind::K3s  ? "containerd of k3s"
                                               : "containerd of RKE2";
  std::string out = who + " (" + (unit.empty() ? "no unit" : unit) + "), " + config + ", " + socket;
  switch (way) {
    case WayIn::Main:
      return out + ": the route in " + routeFile;
    case WayIn::ConfD:
      return out + ": the route in " + routeFile + " (" + config + " untouched)";
    case WayIn::DropIn:
      return out + ": the route in the drop-in " + routeFile + " (version " +
             std::to_string(version) + ")";
    case WayIn::Template:
      return out + ": the route in the template " + routeFile + " (version " +
             std::to_string(version) +
             (templateOwn      ? ", mervane-node's own"
              : templateExists ? ", the operator's"
                               : ", new") +
             ")";
  }
  return out;
}

// The order of the questions decides the answer: the override, a single active known unit, a node
// without systemd, foreign services, a containerd outside any known unit, and last a unit that is
// installed but stopped. Two candidates of equal standing are an error and not a guess.
Result<Layout> findLayout(const NodeProbe& probe, const LayoutOverrides& overrides) {
  if (!overrides.unit.empty()) {
    for (const auto& f : kForeign) {
      if (overrides.unit == f.unit)
        return foreignRefusal(f, std::string("--containerd-unit ") + f.unit);
    }
    auto state = probe.unit(overrides.unit);
    // A unit that cannot be asked gives an empty state, so an override also works where systemd
    // does not answer; the defaults and the other overrides then fill the layout.
    UnitState s = state ? *state : UnitState{};
    // A unit of the operator's own runs a containerd as Debian's does: from
    // its config.toml, restarted through that unit.
    LayoutKind kind = knownKind(overrides.unit).value_or(LayoutKind::Debian);
    return layoutOf(probe, kind, overrides.unit, s, overrides);
  }

  // Names and states share their index, so each push to one list needs its push to the other.
  std::vector<std::string> active, loaded;
  std::vector<UnitState> activeStates, loadedStates;
  bool systemd = false;
  for (const auto& unit : kKnownUnits) {
    auto s = probe.unit(unit);
    // One answered question is enough to know that systemd is there. A failed one leaves that unit
    // out without ending the search.
    if (!s) continue;
    systemd = true;
    if (running(*s)) {
      active.push_back(unit);
      activeStates.push_back(*s);
    } else if (s->load == "loaded") {
      // Installed but not running. These wait until the foreign services and the running processes
      // have been ruled out.
      loaded.push_back(unit);
      loadedStates.push_back(*s);
    }
  }
  if (active.size() > 1) {
    return Error("containerd services are active at once: " + joinUnits(active) +
                 ": mervane-node cannot tell which one serves the kubelet; stop the other, or "
                 "name it with --containerd-unit");
  }
  if (active.size() == 1)
    return layoutOf(probe, *knownKind(active[0]), active[0], activeStates[0], overrides);

  // No systemd to ask: Debian's containerd where it is installed, restarted
  // by the operator (as `enable` has always left it on such a node).
  if (!systemd && probe.version("containerd"))
    return layoutOf(probe, LayoutKind::Debian, "", {}, overrides);
  // Reached when no known unit is active, so a k3s that runs beside an installed but unused k0s is
  // still accepted.
  for (const auto& f : kForeign) {
    auto s = probe.unit(f.unit);
    if (s && running(*s)) return foreignRefusal(f, std::string(f.unit) + " is active");
  }
  // Presence of the file is enough, whatever state k0s is in. A read that fails is passed over
  // like a missing file.
  if (auto k0s = probe.read("/etc/k0s/containerd.toml"); k0s && *k0s) {
    return foreignRefusal(kForeign[0], "/etc/k0s/containerd.toml is there");
  }
  // Comes before the stopped units on purpose: with containerd.service installed but stopped and
  // another containerd running, choosing the unit would set up a daemon that is not the one in
  // use.
  if (auto procs = probe.containerds(); !procs.empty()) {
    return Error("no known service runs containerd: " + joinUnits(kKnownUnits) +
                 " are not active, yet containerd runs (" + procs[0] +
                 "): a containerd run by hand is not set up by mervane-node; run it from a unit "
                 "and name that with --containerd-unit, with --containerd-config and "
                 "--containerd-socket where they are not Debian's");
  }
  // A single stopped unit is unambiguous and is accepted. For k3s and RKE2 readRendered still
  // refuses it when the configuration has not been rendered yet.
  if (loaded.size() == 1)
    return layoutOf(probe, *knownKind(loaded[0]), loaded[0], loadedStates[0], overrides);
  if (loaded.size() > 1) {
    return Error(
        "no containerd service is active, and several are installed: " + joinUnits(loaded) +
        ": start the one that serves the kubelet, or name it with --containerd-unit");
  }
  return Error("no containerd found on the node: none of " + joinUnits(kKnownUnits) +
               " is installed" + (systemd ? "" : " (systemd could not be asked)") +
               ", and no containerd runs: install one (apt-get install containerd), or name it "
               "with --containerd-unit, --containerd-config and --containerd-socket");
}

namespace {
// Debian's paths with no unit named, so that nodeLayout has usable values before a layout has been
// found. The route goes to the main file here.
Layout defaultLayout() {
  Layout l;
  l.config = kDebianConfig;
  l.socket = kDebianSocket;
  l.binary = "containerd";
  l.ctr = "ctr";
  l.routeFile = l.config;
  return l;
}
// One value for the whole process, without a lock. nodeLayout returns a reference to it, so a
// later useLayout changes what earlier callers see through theirs.
Layout gLayout = defaultLayout();
}  // namespace

void useLayout(const Layout& layout) { gLayout = layout; }
const Layout& nodeLayout() { return gLayout; }

// The name without its ending: k3s.service gives k3s, as ".service" has 8 characters. Without a
// unit the answer is containerd.
std::string restartName(const Layout& layout) {
  std::string unit = layout.unit;
  if (unit.ends_with(".service")) unit.resize(unit.size() - 8);
  return unit.empty() ? "containerd" : unit;
}

// Takes the properties in any order and skips lines without '='. A property that is not printed
// stays empty, and of one printed twice the last counts.
UnitState unitStateFrom(std::string_view show) {
  UnitState s;
  size_t p = 0;
  while (p < show.size()) {
    size_t e = show.find('\n', p);
    if (e == std::string_view::npos) e = show.size();
    std::string_view line = show.substr(p, e - p);
    p = e + 1;
    // The first '=' ends the name. The value of ExecStart has more of them, in path= and argv[]=,
    // and must keep them for execArgv.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = line.substr(0, eq);
    std::string value(line.substr(eq + 1));
    if (name == "LoadState") s.load = value;
    if (name == "ActiveState") s.active = value;
    if (name == "ExecStart") s.execStart = value;
  }
  return s;
}

// The functions capture nothing, so the probe can be copied and outlive this call. Filling the
// same members with recorded answers lets findLayout run without a real node.
NodeProbe systemProbe() {
  NodeProbe p;
  p.unit = [](const std::string& unit) -> Result<UnitState> {
    // The "--" ends the options, so a unit name that starts with a dash is not read as one.
    auto out =
        runProgram({"systemctl", "show", "--property=LoadState,ActiveState,ExecStart", "--", unit});
    if (!out) return out.error();
    if (out->status != 0)
      return Error("systemctl show " + unit + ": " + lastLines(out->err + out->out, 1));
    return unitStateFrom(out->out);
  };
  p.read = [](const std::string& path) { return readFileIfExists(path); };
  p.version = [](const std::string& program) -> Result<std::string> {
    auto out = runProgram({program, "--version"});
    if (!out) return out.error();
    if (out->status != 0)
      return Error(program + " --version: exit status " + std::to_string(out->status) + ": " +
                   lastLines(out->err, 1));
    return out->out;
  };
  p.containerds = [] {
    std::vector<std::string> found;
    std::error_code ec;
    // The error_code forms do not throw. An error while listing ends the loop, and what was found
    // up to then is returned.
    for (auto it = std::filesystem::directory_iterator("/proc", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      std::string pid = it->path().filename();
      // Processes are the entries of /proc whose names are all digits.
      if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
      auto comm = readFileIfExists("/proc/" + pid + "/comm");
      // The kernel ends comm with a newline, so the whole text is compared. This leaves out
      // containerd-shim processes, which can live on without the daemon. A process that has ended
      // since the listing has no file and is skipped.
      if (!comm || !*comm || **comm != "containerd\n") continue;
      auto cmd = readFileIfExists("/proc/" + pid + "/cmdline");
      std::string line = cmd && *cmd ? **cmd : std::string("containerd");
      // The arguments in cmdline are separated and ended by NUL bytes. They become spaces so that
      // the command line can stand in a message, and the space left at the end is cut off.
      std::replace(line.begin(), line.end(), '\0', ' ');
      while (!line.empty() && line.back() == ' ') line.pop_back();
      found.push_back("pid " + pid + ": " + line);
    }
    return found;
  };
  return p;
}

}  // namespace mervane::node
