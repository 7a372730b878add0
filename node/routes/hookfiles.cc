/*
 * Reads the JSON files in the CDI and hooks directories and reports whether the hook they name can
 * run. Both kinds go through readJsonFilesIn, which keeps going past a bad file but returns an
 * error for a directory it cannot list. checkHookFiles takes the hooks files first and the CDI
 * files second, because its check for a hook given twice needs the results of both. Findings go to
 * the sink in three forms: lines for the reader, problems with a remedy, and members of its JSON
 * document.
 */
#include "node/routes/hookfiles.h"

#include <unistd.h>

#include "node/documents/document.h"
#include "node/documents/formats.h"
#include "node/routes/containerd.h"
#include "node/routes/route_parts.h"
#include "node/system/exec.h"
#include "node/system/files.h"

namespace mervane::node {

namespace json = boost::json;

namespace {

// Searches values at any depth, but not the names of members. The whole string has to equal the
// hook's path, so a longer command line that contains the path does not match.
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

}  // namespace

// One bad file does not hide the others: its message goes to unreadable and the reading goes on.
// Callers have to look at unreadable themselves, since the result is still a success.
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

// Either sign is enough. A file of another kind that runs the hook is found, and so is one of
// mervane's kind that has lost its hooks, which checkHookFiles needs in order to report it. A
// directory that cannot be listed ends the search with an error.
Result<std::vector<std::pair<std::string, json::object>>> cdiFilesOfHook(const NodePaths& paths) {
  std::vector<std::pair<std::string, json::object>> found;
  for (const auto& dir : paths.cdiDirs) {
    auto files = readJsonFilesIn(dir);
    if (!files) return files.error();
    for (const auto& [file, doc] : files->docs) {
      auto kind = valueAt(doc, {"kind"});
      if ((kind && kind->is_string() && kind->as_string() == kCdiKind) ||
          namesHook(doc, paths.hook)) {
        found.emplace_back(file, doc);
      }
    }
  }
  return found;
}

void checkHookFiles(CheckSink& sink) {
  const NodePaths& paths = sink.paths;
  // Hooks files (podman, CRI-O) that name the hook, and whether one
  // applies to every container.
  json::array hooksFiles;
  // Carried past the loop to the check against the CDI files at the end. Where several files apply
  // to every container, the last one read is named.
  bool always = false;
  std::string alwaysFile;
  for (size_t d = 0; d < paths.hooksDirs.size(); ++d) {
    const std::string& dir = paths.hooksDirs[d];
    auto files = readJsonFilesIn(dir);
    if (!files) {
      sink.problem("podman", "its hooks directory cannot be read", files.error().message(),
                   "make " + dir + " readable by root");
      continue;
    }
    // A line here but a problem for CDI below, where one unreadable file stops every CDI device.
    for (const auto& bad : files->unreadable) sink.line("hooks file not read: " + bad);
    for (const auto& [file, doc] : files->docs) {
      auto path = valueAt(doc, {"hook", "path"});
      if (!path || !path->is_string()) continue;
      std::string hook(path->as_string());
      // A hook under another directory counts too when its file name is exactly mervane:
      // /opt/x/mervane matches, /usr/bin/mervane-node does not.
      if (hook != paths.hook && !hook.ends_with("/mervane")) continue;
      hooksFiles.emplace_back(file);
      sink.line("hooks file: " + file + " runs " + hook);
      if (::access(hook.c_str(), X_OK) != 0) {
        sink.problem("podman", file + " names " + hook + ", which is not there",
                     "the containers it applies to fail: " + hook + ": no such file or directory",
                     installFix() + ", or remove " + file);
      }
      auto a = valueAt(doc, {"when", "always"});
      // Only the first directory is podman's by default; the others count
      // where containers.conf names them, which is not checked here.
      if (a && a->is_bool() && a->as_bool() && d == 0) {
        always = true;
        alwaysFile = file;
      }
    }
  }
  sink.doc()["hooks_files"] = std::move(hooksFiles);

  json::array cdiFiles;
  // This pass looks for unreadable files, whoever they belong to, since a stranger's broken file
  // also stops mervane's device. The hook's own files are picked out by cdiFilesOfHook afterwards.
  for (const auto& dir : paths.cdiDirs) {
    auto files = readJsonFilesIn(dir);
    if (!files) {
      sink.problem("cdi", "a CDI directory cannot be read", files.error().message(),
                   "make " + dir + " readable by root");
      continue;
    }
    for (const auto& bad : files->unreadable) {
      sink.problem("cdi", "a CDI file cannot be read: the runtimes refuse every CDI device", bad,
                   "correct it, or move it out of " + dir);
    }
  }
  // An error leaves the list empty without a further report, as the loop above has already
  // reported a directory it could not list.
  auto ofHook = cdiFilesOfHook(paths);
  for (const auto& [file, doc] :
       ofHook ? *ofHook : std::vector<std::pair<std::string, json::object>>{}) {
    cdiFiles.emplace_back(file);
    sink.line("CDI file: " + file);
    auto hooks = valueAt(doc, {"containerEdits", "hooks"});
    // A missing list, a value that is not an array and an empty array all mean the same: no hook
    // runs. There are no paths left to test then, so the file is done.
    if (!hooks || !hooks->is_array() || hooks->as_array().empty()) {
      sink.problem(
          "cdi", file + " gives its device no hook",
          "nothing: containers that ask for mervane.dev/bundle=all start without the bundle",
          "put the package's file back (a changed conffile is kept by a plain "
          "reinstall): " +
              installFix("-o Dpkg::Options::=--force-confask -o Dpkg::Options::=--force-confnew"));
      continue;
    }
    for (const auto& h : hooks->as_array()) {
      auto p = h.is_object() ? valueAt(h.as_object(), {"path"}) : std::nullopt;
      if (!p || !p->is_string()) continue;
      std::string hook(p->as_string());
      if (::access(hook.c_str(), X_OK) != 0) {
        sink.problem(
            "cdi",
            file + " names the hook " + hook + ", which is not there (the package was removed?)",
            "fork/exec " + hook + ": no such file or directory (exit 127)",
            installFix() + ", or apt-get purge mervane (which takes the CDI file away)");
      }
    }
  }
  sink.doc()["cdi_files"] = std::move(cdiFiles);
  // Read back from the document because cdiFiles was moved into it just above.
  if (always && !sink.doc()["cdi_files"].as_array().empty()) {
    sink.problem(
        "podman", alwaysFile + " applies the hook to every container, and a CDI file gives it too",
        "containers that ask for mervane.dev/bundle=all run it twice and fail: create target "
        "file ...: "
        "read-only file system",
        "give " + alwaysFile +
            " a condition (the package's file asks for the annotation mervane.inject=true)");
  }
  if (haveProgram("podman")) {
    // A podman that fails to tell its version is still recorded as installed, with an empty
    // version.
    auto v = runProgram({"podman", "--version"});
    std::string version = v && v->status == 0 ? parseVersion(v->out).text : "";
    sink.doc()["podman"] = json::object{{"installed", true}, {"version", version}};
    sink.line("podman " + version +
              ": no edit needed: the hooks file (annotation mervane.inject=true) and CDI "
              "(--device mervane.dev/bundle=all)");
  } else {
    sink.doc()["podman"] = json::object{{"installed", false}};
  }
  sink.doc()["cri-o"] = json::object{{"installed", haveProgram("crio")}};
}

}  // namespace mervane::node
