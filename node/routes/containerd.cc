/*
 * Turns containerd's configuration files, its dumped effective configuration and its version text
 * into the keys a caller has to write. readContainerdConfig gathers config.toml and its imports in
 * merge order, and criOwner, effectiveLayout and filesOfOtherLayout all draw their answers from
 * that order. containerdVersion and containerdRelease settle which behaviour applies, configLayout
 * which layout config.toml is written in. handlerWants and cdiWants then compare the dump, in the
 * release's dump layout, with what the route needs, and return key and value pairs in the file's
 * layout. None of these functions edits the configuration: at most a temporary file is written, to
 * obtain a dump.
 */
#include "node/routes/containerd.h"

#include <glob.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <charconv>
#include <deque>
#include <optional>
#include <set>

#include "node/documents/formats.h"
#include "node/routes/layout.h"
#include "node/system/exec.h"
#include "node/system/files.h"

namespace mervane::node {

namespace json = boost::json;

// For kLayout2 and rest {"containerd", "runtimes"} the key is plugins, io.containerd.grpc.v1.cri,
// containerd, runtimes. The plugin name is one segment although it has dots in it.
Key criKey(const CriLayout& layout, std::initializer_list<std::string> rest) {
  Key key = {"plugins", layout.plugin};
  key.insert(key.end(), rest);
  return key;
}

// Only the second segment changes, because both layouts keep the edited settings under the same
// names below the plugin. The size test comes first, so a short key such as {"version"} is
// returned before key[1] is read.
Key inLayout(const Key& key, const CriLayout& from, const CriLayout& to) {
  if (key.size() < 2 || key[0] != "plugins" || key[1] != from.plugin) return key;
  Key out = key;
  out[1] = to.plugin;
  return out;
}

// Text without a version parses as 0.0, which is below the oldest gate, so it ends here as "(no
// version)". As examples, 1.6 gets neither CDI nor key merging, 1.7 gets CDI that is off by
// default, and 2.1 gets both, with CDI on.
Result<ContainerdRelease> containerdRelease(const Version& v) {
  std::string name = "containerd " + (v.text.empty() ? std::string("(no version)") : v.text);
  if (!v.atLeast(kContainerdOldest) || v.atLeast(kContainerdUnknown)) {
    return Error("unsupported: " + name +
                 ": mervane-node edits the configuration of containerd 1.6, 1.7 and 2");
  }
  bool two = v.atLeast(kContainerdLayout3);
  ContainerdRelease r;
  r.version = v;
  r.dump = two ? &kLayout3 : &kLayout2;
  r.keyMerge = two;
  r.cdi = v.atLeast(kContainerdCdi);
  r.cdiByDefault = two;
  r.layoutOfNew = two ? &kLayout3 : &kLayout2;
  r.missingImportFails = !two;
  return r;
}

// Gives the layout config.toml itself is written in, which can differ from the dump's: a version 2
// file under containerd 2 yields kLayout2 while release.dump is kLayout3. Keys to be written
// follow the first, keys looked up in a dump the second.
Result<const CriLayout*> configLayout(const ContainerdConfig& config,
                                      const ContainerdRelease& release) {
  if (!config.mainExists) return release.layoutOfNew;
  auto version = valueAt(config.mainDoc, {"version"});
  std::string name = "containerd " + release.version.text;
  if (!version) {
    return Error("unsupported: " + config.main +
                 " has no version line, so containerd reads it as version 1, whose CRI plugin "
                 "mervane-node does not edit: add `version = " +
                 std::to_string(release.layoutOfNew->version) + "` (and the layout it names)");
  }
  // TOML keeps strings and integers apart, so version = "2" in quotes is refused here.
  if (!version->is_int64()) {
    return Error("unsupported: " + config.main + ": version = " + json::serialize(*version) +
                 " is not a configuration version");
  }
  int64_t n = version->as_int64();
  if (n == 1) {
    return Error("unsupported: " + config.main +
                 " is a version 1 configuration, whose CRI plugin mervane-node does not edit: "
                 "write it as version " +
                 std::to_string(release.layoutOfNew->version));
  }
  if (n == kLayout2.version) return &kLayout2;
  // Comparing addresses works because the layouts are inline constexpr variables, each with one
  // address across the program. A CriLayout copied by value would not match.
  if (n == kLayout3.version && release.dump == &kLayout3) return &kLayout3;
  if (n == kLayout3.version) {
    return Error("unsupported: " + config.main + ": version 3 is the configuration of containerd " +
                 "2, and " + name + " does not read it: write it as version 2");
  }
  return Error("unsupported: " + config.main + ": configuration version " + std::to_string(n) +
               ": mervane-node edits versions 2 and 3");
}

// Takes the first run of digits that does not follow a letter or digit and is followed by a dot
// and another digit. In "containerd 1.6.20~ds1 x" the scan starts at the 1, text becomes
// "1.6.20~ds1", major 1 and minor 6.
Version parseVersion(std::string_view out) {
  Version v;
  for (size_t i = 0; i < out.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(out[i])) ||
        (i > 0 && std::isalnum(static_cast<unsigned char>(out[i - 1])))) {
      continue;
    }
    size_t j = i;
    while (j < out.size() && std::isdigit(static_cast<unsigned char>(out[j]))) ++j;
    if (j + 1 >= out.size() || out[j] != '.' ||
        !std::isdigit(static_cast<unsigned char>(out[j + 1]))) {
      // out[j] is not a digit, so the loop's own ++i can step over it without losing the start of
      // a number.
      i = j;
      continue;
    }
    size_t end = j;
    // The text runs on to white space or a comma, so suffixes stay in it while "20.10.24, build"
    // gives "20.10.24".
    while (end < out.size() && !std::isspace(static_cast<unsigned char>(out[end])) &&
           out[end] != ',')
      ++end;
    v.text = std::string(out.substr(i, end - i));
    size_t k = j + 1;
    while (k < out.size() && std::isdigit(static_cast<unsigned char>(out[k]))) ++k;
    // from_chars, not stoi: a number too long for an int is no version.
    auto major = std::from_chars(out.data() + i, out.data() + j, v.major);
    auto minor = std::from_chars(out.data() + j + 1, out.data() + k, v.minor);
    // A fresh Version drops the text stored above too, so callers see no version at all, not a
    // text with half-read numbers.
    if (major.ec != std::errc() || minor.ec != std::errc()) return Version{};
    return v;
  }
  return v;
}

// Walks the imports in merge order and lets each recognised version override the one before. A
// file with no integer version, or with one other than 2 or 3, leaves the choice as it stands.
const CriLayout& effectiveLayout(const ContainerdConfig& config, const ContainerdRelease& release,
                                 const CriLayout& main) {
  if (!release.keyMerge) return main;
  const CriLayout* layout = &main;
  for (const auto& f : config.imports) {
    auto v = valueAt(f.doc, {"version"});
    if (!v || !v->is_int64()) continue;
    if (v->as_int64() == kLayout2.version) layout = &kLayout2;
    if (v->as_int64() == kLayout3.version) layout = &kLayout3;
  }
  return *layout;
}

// Goes by the plugin sections a file holds, not by its version line. Each section found gives at
// most one entry, so a file with both version 3 plugins is listed twice when the effective layout
// is version 2.
std::vector<std::string> filesOfOtherLayout(const ContainerdConfig& config,
                                            const CriLayout& effective) {
  std::vector<std::string> out;
  auto look = [&](const std::string& path, const json::object& doc) {
    const json::value* plugins = doc.if_contains("plugins");
    if (!plugins || !plugins->is_object()) return;
    for (const CriLayout* other : {&kLayout2, &kLayout3}) {
      if (other->version == effective.version) continue;
      // Version 3's CRI plugins: the runtime's and the images'.
      std::vector<const char*> names = {other->plugin};
      if (other->version == kLayout3.version) names.push_back("io.containerd.cri.v1.images");
      for (const char* name : names) {
        const json::value* section = plugins->as_object().if_contains(name);
        if (!section || !section->is_object() || section->as_object().empty()) continue;
        // Version 3 keeps the CRI server's streaming settings under the
        // version 2 plugin's name (k3s' rendered files have them there).
        static const std::set<std::string> kServerKeys = {
            "stream_server_address", "stream_server_port",      "stream_idle_timeout",
            "enable_tls_streaming",  "x509_key_pair_streaming", "disable_tcp_service"};
        bool server = other->version == kLayout2.version;
        for (const auto& m : section->as_object()) {
          // A version 2 section holding nothing but these keys is not reported; the first other
          // key in it is.
          if (server && kServerKeys.contains(std::string(m.key()))) continue;
          out.push_back(path + ": " + keyText({"plugins", name, std::string(m.key())}));
          break;
        }
      }
    }
  };
  look(config.main, config.mainDoc);
  for (const auto& f : config.imports) look(f.path, f.doc);
  return out;
}

// Searches from the last import backwards, since later files win. When no import has the section
// the answer is the main file, even if that lacks the section or does not exist.
std::string ContainerdConfig::criOwner(const CriLayout& layout) const {
  for (auto it = imports.rbegin(); it != imports.rend(); ++it) {
    if (valueAt(it->doc, criKey(layout))) return it->path;
  }
  return main;
}

// A path that is not among the imports gives the main document, which is what makes the result of
// criOwner usable here in either case.
const json::object& ContainerdConfig::doc(const std::string& path) const {
  for (const auto& f : imports) {
    if (f.path == path) return f.doc;
  }
  return mainDoc;
}

namespace {

// An absent file is an empty object with *exists false, while one that cannot be read is an error.
// *exists is left unset in the error case, so look at the result first.
Result<json::object> readToml(const std::string& path, bool* exists) {
  auto text = readFileIfExists(path);
  if (!text) return text.error();
  *exists = text->has_value();
  if (!*text) return json::object();
  return parseToml(**text, path);
}

// The files an imports list names, as containerd finds them.
void resolveImports(const std::string& from, const json::object& doc,
                    std::vector<std::string>* found, std::vector<std::string>* missing) {
  const json::value* imports = doc.if_contains("imports");
  if (!imports || !imports->is_array()) return;
  for (const auto& entry : imports->as_array()) {
    if (!entry.is_string()) continue;
    std::string path(entry.as_string());
    if (path.empty()) continue;
    // containerd takes an entry with a "*" as a pattern and globs it as it
    // is, a relative one from its working directory (/ under systemd); a
    // plain entry is relative to the file that names it.
    bool pattern = path.find('*') != std::string::npos;
    if (path[0] != '/') path = (pattern ? std::string() : dirName(from)) + "/" + path;
    if (pattern) {
      glob_t g{};
      // With no flags glob returns its matches sorted, which fixes their merge order. A pattern
      // that matches nothing adds no entry to missing, unlike a plain path that is not there.
      if (::glob(path.c_str(), 0, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; ++i) found->emplace_back(g.gl_pathv[i]);
      }
      ::globfree(&g);
      continue;
    }
    if (::access(path.c_str(), F_OK) != 0) {
      missing->push_back(path);
      continue;
    }
    found->push_back(path);
  }
}

}  // namespace

// Works breadth first: if the main file imports A and B, and A imports C, the order is A, B, C.
// The functions that pick a winning file rely on this order of config.imports.
Result<ContainerdConfig> readContainerdConfig(const std::string& main) {
  ContainerdConfig config;
  config.main = main;
  auto doc = readToml(main, &config.mainExists);
  if (!doc) return doc.error();
  config.mainDoc = std::move(*doc);
  std::deque<std::string> pending;
  std::vector<std::string> first;
  resolveImports(main, config.mainDoc, &first, &config.missing);
  pending.insert(pending.end(), first.begin(), first.end());
  std::set<std::string> loaded = {main};
  while (!pending.empty()) {
    std::string path = pending.front();
    pending.pop_front();
    // A file named twice keeps its first place. With main in the set from the start, files that
    // import each other, or the main file, end the loop instead of running forever.
    if (!loaded.insert(path).second) continue;
    bool exists;
    auto imported = readToml(path, &exists);
    if (!imported) return imported.error();
    std::vector<std::string> more;
    resolveImports(path, *imported, &more, &config.missing);
    pending.insert(pending.end(), more.begin(), more.end());
    config.imports.push_back({path, std::move(*imported)});
  }
  return config;
}

Result<json::object> containerdDump(const std::string& path, int version) {
  // No config.toml: containerd runs on its defaults, which its reader
  // shows for a file that holds only the version.
  std::optional<TempFile> none;
  if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
    std::string dir = dirName(path);
    auto t = TempFile::beside(::access(dir.c_str(), W_OK) == 0 ? path : "/tmp/config.toml",
                              "version = " + std::to_string(version) + "\n");
    if (!t) return t.error();
    // Held outside this block so that the temporary file's object outlives the containerd run that
    // reads it.
    none.emplace(std::move(*t));
  }
  auto out =
      runProgram({nodeLayout().binary, "--config", none ? none->path() : path, "config", "dump"});
  if (!out) return out.error();
  if (out->status != 0) {
    return Error("containerd config dump of " + path + ": " + lastLines(out->err + out->out, 2));
  }
  return parseToml(out->out, "containerd config dump");
}

// Output with no version in it is not an error here: it comes back as an empty Version, which
// containerdRelease refuses.
Result<Version> containerdVersion() {
  auto out = runProgram({nodeLayout().binary, "--version"});
  if (!out) return out.error();
  return parseVersion(out->out);
}

// Members are pruned before they are tested, so emptiness travels upwards: {"options":
// {"SystemdCgroup": false}} loses the flag, then options, and ends as {}. Arrays with elements are
// kept as they are, zeros inside included, since their positions carry meaning.
json::value withoutZeroValues(const json::value& v) {
  if (v.is_object()) {
    json::object out;
    for (const auto& m : v.as_object()) {
      json::value pruned = withoutZeroValues(m.value());
      bool zero = (pruned.is_string() && pruned.as_string().empty()) ||
                  (pruned.is_int64() && pruned.as_int64() == 0) ||
                  (pruned.is_uint64() && pruned.as_uint64() == 0) ||
                  (pruned.is_double() && pruned.as_double() == 0) ||
                  (pruned.is_bool() && !pruned.as_bool()) ||
                  (pruned.is_array() && pruned.as_array().empty()) ||
                  (pruned.is_object() && pruned.as_object().empty());
      if (!zero) out[m.key()] = std::move(pruned);
    }
    return out;
  }
  return v;
}

// Looks up the runtimes in the dump with release.dump but builds the returned keys with file;
// mixing the two would search or write the wrong plugin section.
Result<std::vector<std::pair<Key, json::value>>> handlerWants(const json::object& owner,
                                                              const json::object& dump,
                                                              const std::string& baseSpec,
                                                              const ContainerdRelease& release,
                                                              const CriLayout& file) {
  const CriLayout& shown = *release.dump;
  auto defaultName = valueAt(dump, criKey(shown, {"containerd", "default_runtime_name"}));
  std::string name =
      defaultName && defaultName->is_string() ? std::string(defaultName->as_string()) : "runc";
  auto runtimes = valueAt(dump, criKey(shown, {"containerd", "runtimes"}));
  const json::value* def =
      runtimes && runtimes->is_object() ? runtimes->as_object().if_contains(name) : nullptr;
  if (!def || !def->is_object())
    return Error("containerd's default runtime " + name + " is not configured");
  json::object handler = withoutZeroValues(*def).as_object();
  // Set after pruning and over whatever the default runtime had, so the handler uses baseSpec even
  // when the copied table names another base spec.
  handler["base_runtime_spec"] = baseSpec;
  // sandboxer is a key of version 3 (containerd 2 shows it for every
  // runtime); a version 2 file has no such key.
  if (file.version < kLayout3.version) handler.erase("sandboxer");

  std::vector<std::pair<Key, json::value>> wants;
  // Say containerd 1.7 shows only runc and the owner has just enable_cdi: the whole runtimes table
  // is returned, with runc and the handler. If the owner already has a runtimes table, only the
  // handler's key is returned and its neighbours stay untouched.
  if (!release.keyMerge && !valueAt(owner, criKey(file, {"containerd", "runtimes"}))) {
    json::object all;
    for (const auto& m : runtimes->as_object()) {
      // An existing table under the handler's name is left out of the copy, as the new one takes
      // its place below.
      if (m.key() != kHandlerName && m.value().is_object())
        all[m.key()] = withoutZeroValues(m.value());
    }
    all[kHandlerName] = std::move(handler);
    wants.emplace_back(criKey(file, {"containerd", "runtimes"}), std::move(all));
  } else {
    wants.emplace_back(criKey(file, {"containerd", "runtimes", kHandlerName}), std::move(handler));
  }
  return wants;
}

// With enable_cdi false and cdi_spec_dirs already holding cdiDir, only enable_cdi is returned. A
// missing or non-boolean enable_cdi counts as off.
std::vector<std::pair<Key, json::value>> cdiWants(const json::object& dump,
                                                  const std::string& cdiDir,
                                                  const CriLayout& dumpLayout,
                                                  const CriLayout& file) {
  std::vector<std::pair<Key, json::value>> wants;
  auto on = valueAt(dump, criKey(dumpLayout, {"enable_cdi"}));
  if (!on || !on->is_bool() || !on->as_bool())
    wants.emplace_back(criKey(file, {"enable_cdi"}), true);
  auto dirs = valueAt(dump, criKey(dumpLayout, {"cdi_spec_dirs"}));
  json::array list;
  if (dirs && dirs->is_array()) list = dirs->as_array();
  bool has = false;
  for (const auto& d : list) has = has || (d.is_string() && d.as_string() == cdiDir);
  if (!has) {
    list.emplace_back(cdiDir);
    // The full list is written, not just the new directory, because the key's value replaces the
    // previous list and the directories in effect must remain in it.
    wants.emplace_back(criKey(file, {"cdi_spec_dirs"}), std::move(list));
  }
  return wants;
}

// Compares the path as exact text, so another spelling of the same file does not count as the
// hook. A missing or oddly typed stage simply means no hook.
bool specHasHook(const json::object& spec, const std::string& hook) {
  auto stage = valueAt(spec, {"hooks", "createRuntime"});
  if (!stage || !stage->is_array()) return false;
  for (const auto& h : stage->as_array()) {
    const json::value* path = h.is_object() ? h.as_object().if_contains("path") : nullptr;
    if (path && path->is_string() && path->as_string() == hook) return true;
  }
  return false;
}

// A spec that already has the hook is returned unchanged, so feeding the result back in adds no
// second entry.
Result<json::object> baseSpecWithHook(std::string_view defaultSpec, const std::string& hook) {
  auto spec = parseJsonObject(defaultSpec, "containerd's default spec");
  if (!spec) return spec.error();
  if (specHasHook(*spec, hook)) return std::move(*spec);
  // operator[] inserts a null when the key is absent, and the type checks turn that into an empty
  // object or array. Existing hooks of other stages and earlier createRuntime entries stay, with
  // the new entry placed last.
  json::value& hooks = (*spec)["hooks"];
  if (!hooks.is_object()) hooks = json::object();
  json::value& stage = hooks.as_object()["createRuntime"];
  if (!stage.is_array()) stage = json::array();
  json::object entry;
  entry["path"] = hook;
  stage.as_array().push_back(std::move(entry));
  return std::move(*spec);
}

}  // namespace mervane::node
