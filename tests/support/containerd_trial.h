// A stand-in for containerd's trial in mervane-node's command tests: the
// candidate files are put in place for a moment (each put back after, its
// time too, so that the run's Transaction still sees the file it read), the
// stand-in containerd on PATH (node/cli/testdata/standin/containerd) dumps
// the configuration, and the answer is read as a real trial reads its
// daemon: the warnings of ignored keys and the missing import from its
// lines; the handlers from the runtimes of the dump, where the CRI plugin
// loads (every base spec named readable JSON, the default runtime among the
// runtimes, as containerd's CRI plugin requires).
//
// Header-only: it is built into the node tests alone, which link
// mervane-node's library.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "node/documents/formats.h"
#include "node/system/exec.h"
#include "node/system/trial.h"

namespace mervane::testsupport {

namespace standin_trial {

inline std::optional<std::string> slurpFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The value of `name=` in a log line (quoted or bare).
inline std::string field(const std::string& line, const std::string& name) {
  size_t at = line.find(" " + name + "=");
  if (at == std::string::npos) return "";
  at += name.size() + 2;
  if (at < line.size() && line[at] == '"') {
    size_t end = line.find('"', at + 1);
    return line.substr(at + 1, end - at - 1);
  }
  return line.substr(at, line.find(' ', at) - at);
}

}  // namespace standin_trial

inline Result<node::ContainerdTrial> standInContainerdTrial(const node::ContainerdTrialInput& in) {
  namespace fs = std::filesystem;
  namespace json = boost::json;
  using namespace standin_trial;
  struct Saved {
    std::optional<std::string> text;
    timespec mtime{};
    bool aside = false;  // moved aside for the trial (a file the candidate removes)
  };
  // Every file put back as it was when the trial ends, whichever way.
  struct PutBack {
    std::map<std::string, Saved> saved;
    ~PutBack() {
      for (const auto& [path, s] : saved) {
        if (!s.text) {
          std::filesystem::remove(path);
          continue;
        }
        if (s.aside) {
          // The file itself back (its identity is part of what a run checks).
          std::filesystem::rename(path + ".standin-aside", path);
          continue;
        }
        std::ofstream(path, std::ios::trunc) << *s.text;
        timespec times[2] = {{0, UTIME_OMIT}, s.mtime};
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
      }
    }
  } putBack;
  auto& saved = putBack.saved;
  for (const auto& [path, text] : in.files) {
    Saved s;
    s.text = slurpFile(path);
    struct stat st;
    if (s.text && ::stat(path.c_str(), &st) == 0) s.mtime = st.st_mtim;
    if (text) {
      fs::create_directories(fs::path(path).parent_path());
      std::ofstream(path, std::ios::trunc) << *text;
    } else if (s.text) {
      fs::rename(path, path + ".standin-aside");
      s.aside = true;
    }
    saved[path] = s;
  }
  std::string config = in.config;
  std::string defaults =
      fs::temp_directory_path() / ("standin-trial-" + std::to_string(::getpid()));
  if (!fs::exists(config)) {
    std::ofstream(defaults) << "version = 2\n";
    config = defaults;
  }
  auto out = node::runProgram({in.binary, "--config", config, "config", "dump"});
  fs::remove(defaults);
  node::ContainerdTrial trial;
  if (!out) {
    trial.why = out.error().message();
    return trial;
  }
  trial.ran = true;
  std::istringstream err(out->err);
  for (std::string line; std::getline(err, line);) {
    if (line.empty()) continue;
    trial.daemonLines.push_back(line);
    if (line.find("Ignoring unknown key") != std::string::npos)
      trial.ignoredKeys.push_back(field(line, "plugin") + " " + field(line, "key"));
    size_t open = line.find(": open ");
    if (open != std::string::npos && line.find("no such file or directory") != std::string::npos) {
      size_t from = open + 7;
      trial.missingImports.push_back(line.substr(from, line.find(':', from) - from));
    }
  }
  if (out->status != 0) return trial;
  trial.started = true;
  auto effective = node::parseToml(out->out, "config dump");
  if (!effective) {
    trial.why = effective.error().message();
    return trial;
  }
  trial.effective = *effective;
  const char* plugin = trial.effective.contains("version") &&
                               trial.effective.at("version").is_int64() &&
                               trial.effective.at("version").as_int64() == 3
                           ? "io.containerd.cri.v1.runtime"
                           : "io.containerd.grpc.v1.cri";
  auto runtimes = node::valueAt(trial.effective, {"plugins", plugin, "containerd", "runtimes"});
  auto def =
      node::valueAt(trial.effective, {"plugins", plugin, "containerd", "default_runtime_name"});
  std::string defName = def && def->is_string() ? std::string(def->as_string()) : "runc";
  bool loads = true;
  std::vector<std::string> handlers;
  if (runtimes && runtimes->is_object()) {
    for (const auto& m : runtimes->as_object()) {
      handlers.emplace_back(m.key());
      auto spec =
          m.value().is_object() ? m.value().as_object().if_contains("base_runtime_spec") : nullptr;
      if (!spec || !spec->is_string() || spec->as_string().empty()) continue;
      std::string path(spec->as_string());
      auto text = slurpFile(path);
      if (!text || !node::parseJsonObject(*text, path)) {
        loads = false;
        trial.daemonLines.push_back(
            "level=warning msg=\"failed to load plugin io.containerd.grpc.v1.cri\" error=\"failed "
            "to create CRI service: failed to load base OCI spec from file: " +
            path + "\"");
      }
    }
  }
  if (std::find(handlers.begin(), handlers.end(), defName) == handlers.end()) {
    loads = false;
    trial.daemonLines.push_back(
        "level=warning msg=\"failed to load plugin io.containerd.grpc.v1.cri\" error=\"invalid "
        "plugin config: no corresponding runtime configured in containerd.runtimes for default "
        "runtime name\"");
  }
  trial.criLoaded = loads;
  if (loads) {
    std::sort(handlers.begin(), handlers.end());
    trial.handlers = handlers;
  }
  return trial;
}

}  // namespace mervane::testsupport
