/*
 * Finds the directories a daemon would own from its configuration dump, checks a list of
 * directories against paths that must stay visible, and turns a daemon's log into facts. Dump
 * values that are absent or of another type are skipped, and addAbs drops empty and relative
 * paths. readDaemonLog cuts the log into lines and reads their fields through logField. No state
 * is kept between calls.
 */
#include "node/system/trial_places.h"

#include <algorithm>
#include <boost/json.hpp>

namespace mervane::node {

namespace json = boost::json;

namespace {

// A value that is not an object turns cur null, so a longer path ends at the next key: {"grpc",
// "address"} gives null when grpc is a string. The result points into o.
const json::value* at(const json::object& o, std::initializer_list<std::string_view> path) {
  const json::object* cur = &o;
  const json::value* v = nullptr;
  for (auto k : path) {
    if (!cur) return nullptr;
    v = cur->if_contains(k);
    if (!v) return nullptr;
    cur = v->if_object();
  }
  return v;
}

std::string stringAt(const json::object& o, std::initializer_list<std::string_view> path) {
  const json::value* v = at(o, path);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Trailing slashes go, so /data/ and /data count as one place and covers can compare whole names;
// the size check keeps "/" itself.
void addAbs(std::vector<std::string>& to, std::string path) {
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();
  if (path.starts_with("/")) to.push_back(std::move(path));
}

void sortUnique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Whether a is b or one of b's ancestors.
bool covers(const std::string& a, const std::string& b) {
  if (a == "/") return true;
  // The slash after the prefix is what keeps /etc/containerd from covering /etc/containerd2.
  return b == a || (b.size() > a.size() && b.starts_with(a) && b[a.size()] == '/');
}

}  // namespace

TrialPlaces trialPlaces(const json::object& dump) {
  TrialPlaces p;
  addAbs(p.own, stringAt(dump, {"root"}));
  addAbs(p.own, stringAt(dump, {"state"}));
  for (auto sock : {"grpc", "ttrpc", "debug"}) {
    std::string a = stringAt(dump, {sock, "address"});
    if (!a.empty()) addAbs(p.own, dirOf(a));
  }
  // The ttrpc socket is the gRPC one's with ".ttrpc" when not set: the same
  // directory. The defaults stand where the dump has no root or state (a
  // dump that failed): they are the node's places the daemon would take.
  if (p.own.empty()) p.own = {"/run/containerd", "/var/lib/containerd"};
  // Plugin places are added after the defaults, so finding one here does not keep the defaults
  // out.
  if (const json::value* plugins = dump.if_contains("plugins"); plugins && plugins->is_object()) {
    for (const auto& [id, conf] : plugins->get_object()) {
      const json::object* c = conf.if_object();
      if (!c) continue;
      if (const auto* s = c->if_contains("socket_path"); s && s->is_string())
        addAbs(p.own, dirOf(std::string(s->get_string())));
      if (const auto* r = c->if_contains("root_path"); r && r->is_string())
        addAbs(p.own, std::string(r->get_string()));
      if (id == "io.containerd.internal.v1.opt") addAbs(p.own, stringAt(*c, {"path"}));
      addAbs(p.ensure, stringAt(*c, {"cni", "conf_dir"}));
    }
  }
  sortUnique(p.own);
  sortUnique(p.ensure);
  return p;
}

// Only a place at or above a kept path conflicts; one below a kept directory passes. Places must
// come without trailing slashes, as addAbs leaves them.
std::optional<std::string> placeConflict(const std::vector<std::string>& places,
                                         const std::vector<std::string>& keep) {
  for (const auto& place : places) {
    if (place == "/") return "the daemon's directory / cannot be the trial's own";
    for (const auto& k : keep)
      if (covers(place, k)) return "the daemon's directory " + place + " holds " + k;
  }
  return std::nullopt;
}

std::optional<std::string> logField(const std::string& line, const std::string& key) {
  size_t pos = 0;
  while ((pos = line.find(key + "=", pos)) != std::string::npos) {
    // The key must start the line or follow a space: in "xkey=1 key=2" the first match for key is
    // passed over and 2 is returned.
    if (pos > 0 && line[pos - 1] != ' ') {
      pos += key.size();
      continue;
    }
    size_t v = pos + key.size() + 1;
    if (v < line.size() && line[v] == '"') {
      std::string out;
      for (size_t i = v + 1; i < line.size(); ++i) {
        // The character after a backslash is taken as it stands, so an escaped quote does not end
        // the value.
        if (line[i] == '\\' && i + 1 < line.size()) {
          out.push_back(line[++i]);
        } else if (line[i] == '"') {
          return out;
        } else {
          out.push_back(line[i]);
        }
      }
      return out;
    }
    size_t end = line.find(' ', v);
    return line.substr(v, end == std::string::npos ? std::string::npos : end - v);
  }
  return std::nullopt;
}

DaemonLog readDaemonLog(const std::string& log) {
  DaemonLog d;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    start = end + 1;
    auto level = logField(line, "level");
    auto msg = logField(line, "msg").value_or("");
    // containerd's command itself ends with "containerd: <error>" on stderr,
    // outside the log's format (a configuration it cannot read).
    bool own = !level && line.starts_with("containerd: ");
    bool bad = level && (*level == "warning" || *level == "error" || *level == "fatal");
    // Must come before the level filter below, since the boot message is logged at info level.
    if (msg.starts_with("containerd successfully booted")) d.booted = true;
    if (!bad && !own) continue;
    d.lines.push_back(line);
    if (msg.starts_with("Ignoring unknown key in TOML")) {
      auto plugin = logField(line, "plugin");
      auto key = logField(line, "key");
      if (key) d.ignoredKeys.push_back(plugin.value_or("") + " " + *key);
    }
    auto id = logField(line, "id").value_or("");
    // The plugin is known by its id field or, where there is none, by its name anywhere in the
    // line.
    if (msg.starts_with("failed to load plugin") &&
        (id == "io.containerd.grpc.v1.cri" || id.starts_with("io.containerd.cri.v1.") ||
         line.find("io.containerd.grpc.v1.cri") != std::string::npos))
      d.criFailed = true;
    constexpr std::string_view kNoFile = ": no such file or directory";
    // Only a configuration file the daemon could not load is an import; a
    // base spec or a CNI file it could not open is not.
    if (line.find("failed to load TOML") == std::string::npos) continue;
    // Tries each "open " up to the next suffix. Text with a space in it is no path but other
    // wording, so the search moves on to a later "open ".
    for (size_t at = line.find("open "); at != std::string::npos; at = line.find("open ", at + 5)) {
      size_t stop = line.find(kNoFile, at);
      if (stop == std::string::npos) break;
      std::string path = line.substr(at + 5, stop - at - 5);
      if (path.starts_with("/") && path.find(' ') == std::string::npos)
        d.openFailed.push_back(path);
    }
  }
  // Only these two lists are sorted; lines stays in log order, repeats included.
  sortUnique(d.ignoredKeys);
  sortUnique(d.openFailed);
  return d;
}

}  // namespace mervane::node
