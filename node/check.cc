/*
 * Builds the report on whether containers on this node can get the mervane bundle, and what would
 * stop them. checkNode makes one Checker; its run loads the record of earlier changes, then goes
 * through the hook, the kernel, the bundle, containerd, Docker, the hooks and CDI files and the
 * backups. The checks share the record and one Report: each adds facts to the JSON document and
 * text lines, and queues problems with a fix. A problem in one check does not stop the next. Once
 * they have run, the queued problems become JSON and text, and an empty queue is what makes the
 * result ok.
 */
#include "node/check.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>

#include "base/fd.h"
#include "base/sys.h"
#include "bundle/plan.h"
#include "node/containerd.h"
#include "node/docker.h"
#include "node/exec.h"
#include "node/files.h"
#include "node/formats.h"
#include "node/record.h"
#include "node/transaction.h"

namespace mervane::node {

namespace json = boost::json;

namespace {

// The package comes as a file, or from the operator's own repository.
constexpr const char* kInstall =
    "apt-get install --reinstall ./mervane_*.deb (or mervane from your repository)";

// Good for one run: the Report is gathered in a member and moved out at the end, so a second run
// would start from a moved-from report. It keeps a reference to the paths, which must outlive it.
class Checker {
 public:
  Checker(const NodePaths& paths) : paths_(paths) {}

  // The record has to be loaded before the checks, because the containerd and Docker checks
  // compare it with what those daemons are configured to do. The problems are rendered after all
  // checks, so their text follows the status lines.
  Report run() {
    auto record = readRecord(paths_.record);
    if (record) {
      record_ = std::move(*record);
    } else {
      // The run goes on with a default-constructed record after this, so the checks still report
      // what is on the disk even though nothing is known of what was enabled before.
      problem("node",
              "the record of mervane-node's changes cannot be read: " + record.error().message(),
              "", "restore " + paths_.record + " or remove it (disable then has nothing to undo)");
    }
    // The journal lies in the same directory as the record. Its mere existence is the sign of an
    // unfinished run; its content is not read here.
    if (::access((dirName(paths_.record) + "/node.journal").c_str(), F_OK) == 0) {
      problem(
          "node",
          "a run of mervane-node was cut short: files it changed may be half-way; the next "
          "enable or disable puts them back first",
          "",
          "run the enable or disable again (it takes the lock, puts the files back, then runs)");
    }
    checkHook();
    checkKernel();
    checkBundle();
    checkContainerd();
    checkDocker();
    checkHooksAndCdi();
    checkBackups();
    json::array problems;
    // Each problem is written twice, as an object for the JSON document and as up to three text
    // lines. The "shows" line, the message a user would meet, is left out when empty, while the
    // JSON keeps the empty string.
    for (const auto& p : report_.problems) {
      problems.push_back(json::object{
          {"where", p.where}, {"problem", p.problem}, {"shows", p.shows}, {"fix", p.fix}});
      report_.lines.push_back("problem: " + p.where + ": " + p.problem);
      if (!p.shows.empty()) report_.lines.push_back("  shows: " + p.shows);
      report_.lines.push_back("  fix: " + p.fix);
    }
    report_.doc["problems"] = std::move(problems);
    // A restart that is pending or a backup that was kept is just a line, not a problem, so
    // neither makes ok false.
    report_.doc["ok"] = report_.problems.empty();
    report_.lines.push_back(report_.problems.empty()
                                ? "check: nothing will break"
                                : "check: " + std::to_string(report_.problems.size()) +
                                      (report_.problems.size() == 1 ? " problem" : " problems"));
    // The report is a member, not a local, so without std::move it would be copied.
    return std::move(report_);
  }

 private:
  // Queues the problem without printing it; run writes the text later. Calling line() for the same
  // fact is therefore not a repetition: it gives the status, and the problem gives the cause and
  // the fix.
  void problem(std::string where, std::string what, std::string shows, std::string fix) {
    report_.problems.push_back(
        {std::move(where), std::move(what), std::move(shows), std::move(fix)});
  }
  void line(std::string text) { report_.lines.push_back(std::move(text)); }
  // Tells what the record says was enabled, which can differ from what the daemon's configuration
  // holds now. The checks look for exactly that difference.
  bool enabled(Route r) const { return record_.routes.contains(std::string(routeName(r))); }

  void checkHook() {
    json::object hook{{"path", paths_.hook}};
    // The returned text doubles as a code: "" means good and "missing" means absent, so changing
    // that word in staticExecutable changes the result here. A dynamically linked hook, for
    // example, gives installed = true and static = false.
    std::string what = staticExecutable(paths_.hook);
    hook["installed"] = what != "missing";
    hook["static"] = what.empty();
    report_.doc["hook"] = std::move(hook);
    if (what.empty()) {
      line("hook: " + paths_.hook + ": a static executable for this machine");
    } else if (what == "missing") {
      line("hook: " + paths_.hook + ": not installed");
      problem("hook", paths_.hook + " is not installed",
              "fork/exec " + paths_.hook + ": no such file or directory", kInstall);
    } else {
      line("hook: " + paths_.hook + ": " + what);
      problem("hook", paths_.hook + ": " + what, "", kInstall);
    }
  }

  // "" for an executable static-pie or static ELF of this machine, else what
  // it is instead.
  static std::string staticExecutable(const std::string& path) {
    auto fd = sys::open(path, O_RDONLY);
    // Just ENOENT becomes "missing". Another failure to open, such as EACCES, keeps its own
    // message and so counts as installed but unusable.
    if (!fd) return fd.error().rootErrno() == ENOENT ? "missing" : fd.error().message();
    if (::access(path.c_str(), X_OK) != 0) return "not executable";
    Elf64_Ehdr eh;
    // The short read is tested first: a file smaller than the header would leave parts of eh
    // unset, and the later tests must not read those.
    if (::pread(fd->get(), &eh, sizeof eh, 0) != static_cast<ssize_t>(sizeof eh) ||
        std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) {
      return "not a 64-bit ELF executable";
    }
#if defined(__x86_64__)
    constexpr int machine = EM_X86_64;
#elif defined(__aarch64__)
    constexpr int machine = EM_AARCH64;
#else
    // e_machine is an unsigned 16-bit field and never equals -1, so on any other architecture
    // every hook is reported as being for another machine.
    constexpr int machine = -1;
#endif
    if (eh.e_machine != machine) return "an executable for another machine";
    // Walks the program headers for PT_INTERP, which names the dynamic loader. A static-pie file
    // passes because it has no such entry. The step is the entry size the file states: with
    // e_phoff 64 and e_phentsize 56, entry 2 is read at 64 + 2 * 56 = 176.
    for (int i = 0; i < eh.e_phnum; ++i) {
      Elf64_Phdr ph;
      off_t at = static_cast<off_t>(eh.e_phoff + static_cast<size_t>(i) * eh.e_phentsize);
      if (::pread(fd->get(), &ph, sizeof ph, at) != static_cast<ssize_t>(sizeof ph))
        return "a truncated ELF file";
      if (ph.p_type == PT_INTERP)
        return "dynamically linked (it has an interpreter): not the package's hook";
    }
    return "";
  }

  void checkKernel() {
    // Each call with arguments it refuses: only ENOSYS says it is missing.
    auto present = [](long rc) { return !(rc < 0 && errno == ENOSYS); };
    std::pair<const char*, bool> calls[] = {
        {"open_tree", present(::syscall(SYS_open_tree, -1, "", 0))},
        {"move_mount", present(::syscall(SYS_move_mount, -1, "", -1, "", 0))},
        {"mount_setattr", present(::syscall(SYS_mount_setattr, -1, "", 0, nullptr, 0))},
        {"openat2", present(::syscall(SYS_openat2, -1, "", nullptr, 0))},
        // The hook's own filter; EINVAL when the kernel has no seccomp.
        {"seccomp", ::prctl(PR_GET_SECCOMP) >= 0 || errno != EINVAL},
    };
    json::object out;
    std::string missing;
    for (const auto& [name, ok] : calls) {
      out[name] = ok;
      // Joins the names with commas: with open_tree and seccomp absent, the text becomes
      // "open_tree, seccomp". An empty string afterwards means that nothing is missing.
      if (!ok) missing += (missing.empty() ? "" : ", ") + std::string(name);
    }
    report_.doc["kernel"] = json::object{{"calls", std::move(out)}};
    if (missing.empty()) {
      line("kernel: open_tree, move_mount, mount_setattr, openat2, seccomp: present");
    } else {
      line("kernel: missing " + missing);
      problem("kernel", "the kernel lacks " + missing, "mervane: ...: function not implemented",
              "run a kernel of 5.12 or later built with seccomp");
    }
  }

  // Resolves the binds from the bundle directory and lists them. On failure the error gets the
  // prefix "mervane: ", so the report shows it in the form of the hook's own message, and the JSON
  // has "error" in place of "binds".
  void checkBundle() {
    auto plan = resolveBindsIn(paths_.bundle);
    json::object bundle{{"path", paths_.bundle}};
    if (plan) {
      json::array binds;
      line("bundle: " + paths_.bundle + ": " + std::to_string(plan->size()) + " binds");
      for (const auto& b : *plan) {
        binds.push_back(json::object{{"source", b.src}, {"target", b.dst}});
        line("  " + b.src + " -> " + b.dst);
      }
      bundle["binds"] = std::move(binds);
    } else {
      std::string hookLine = "mervane: " + plan.error().message();
      bundle["error"] = hookLine;
      line("bundle: " + paths_.bundle + ": the hook would fail");
      problem("bundle", "every container that asks for the bundle fails", hookLine,
              "put the driver bundle at " + paths_.bundle + " (lib/ and nvidia-smi)");
    }
    report_.doc["bundle"] = std::move(bundle);
  }

  // Compares three things: the configuration files, the configuration containerd dumps, and the
  // record. The files tell where a setting comes from, the dump tells what is in effect, and the
  // record tells what was enabled. The object c is local, so each early return must first store it
  // in the report.
  void checkContainerd() {
    json::object c;
    if (!haveProgram("containerd")) {
      c["installed"] = false;
      report_.doc["containerd"] = std::move(c);
      line("containerd: not installed");
      return;
    }
    c["installed"] = true;
    c["config"] = paths_.containerdConfig;
    auto version = containerdVersion();
    c["version"] = version ? version->text : "";
    std::string name = "containerd " + (version ? version->text : std::string("(no version)"));
    auto cfg = readContainerdConfig(paths_.containerdConfig);
    // A release or configuration version mervane-node does not know: its
    // routes can be neither read nor set up, which is not "not set up".
    auto release =
        version ? containerdRelease(*version) : Result<ContainerdRelease>(version.error());
    // Starts as an error and is replaced when both the release and the configuration are known.
    // The test below looks at it just when cfg holds, so this placeholder text is not shown.
    Result<const CriLayout*> layout = Error("no layout");
    if (release && cfg) layout = configLayout(*cfg, *release);
    // A configuration that cannot be read does not end the check here. It goes on with the layout
    // for a new file, and the dump below decides whether containerd accepts the configuration.
    if (!release || (cfg && !layout)) {
      std::string why = !release ? release.error().message() : layout.error().message();
      problem("containerd", why, "",
              "write " + paths_.containerdConfig +
                  " as version 2 (containerd 1.6, 1.7) or 3 (containerd 2), the versions "
                  "mervane-node sets up, or set the routes up by hand (docs/containerd.md)");
      line(name + ": " + why);
      c["unsupported"] = why;
      c["routes"] = json::object();
      report_.doc["containerd"] = std::move(c);
      return;
    }
    const CriLayout& file = cfg ? **layout : *release->layoutOfNew;
    // Two layouts are in play: shown gives the keys for looking into the dump, file gives those
    // for looking into the files on disk. They can differ, so a key built from one must not be
    // used to search the other.
    const CriLayout& shown = *release->dump;
    c["layout"] = file.version;
    auto dump = containerdDump(paths_.containerdConfig, file.version);
    if (!dump) {
      std::string fix = "correct " + paths_.containerdConfig;
      // A missing import gives a more exact fix than "correct the file". The first one is named;
      // if there are several, the next shows up in the next run.
      if (cfg && !cfg->missing.empty()) {
        fix = "remove " + cfg->missing.front() + " from imports in " + paths_.containerdConfig +
              ", or create it";
      }
      fix += " (mervane-node keeps the files it replaced under " +
             Transaction::backupDir(dirName(paths_.record)) + ")";
      problem("containerd", "containerd does not start with its configuration",
              dump.error().message(), fix);
      line(name + ": its configuration is refused");
      c["routes"] = json::object();
      report_.doc["containerd"] = std::move(c);
      return;
    }
    // The CRI section may come from an imported file instead of the main one. The owner is the
    // file whose settings are looked up and which the fix for enable_cdi names. Without a readable
    // configuration, the main path stands in.
    std::string owner = cfg ? cfg->criOwner(file) : paths_.containerdConfig;
    c["cri_section_in"] = owner;
    line(name + ": " + paths_.containerdConfig + " (version " + std::to_string(file.version) + ")" +
         (owner != paths_.containerdConfig ? ", CRI section from " + owner : ""));
    if (cfg && !cfg->mainExists) {
      line("  no " + paths_.containerdConfig + ": containerd runs on its defaults");
      c["defaults"] = true;
    }
    {
      // Imports count as well as the main file, and so does the base spec: a change to any of them
      // after containerd started marks a restart as pending.
      std::vector<std::string> files = {paths_.containerdConfig};
      if (cfg) {
        for (const auto& f : cfg->imports) files.push_back(f.path);
      }
      files.push_back(paths_.baseSpec);
      restartPending("containerd", "containerd", files, c);
    }

    // Every handler's base spec: one that cannot be read stops the CRI
    // plugin, and with it every pod of the node.
    bool handler = false;
    auto runtimes = valueAt(*dump, criKey(shown, {"containerd", "runtimes"}));
    if (runtimes && runtimes->is_object()) {
      for (const auto& m : runtimes->as_object()) {
        auto spec = m.value().is_object() ? valueAt(m.value().as_object(), {"base_runtime_spec"})
                                          : std::nullopt;
        // A runtime that names no base spec has nothing to load, so it is passed over without a
        // problem. If the mervane handler itself has none, handler stays false and the comparison
        // with the record below reports it.
        if (!spec || !spec->is_string() || spec->as_string().empty()) continue;
        std::string path(spec->as_string());
        // Either the handler's name or the path of its spec is enough. This picks the fix: our
        // spec can be written again by an enable, while someone else's must be created or its
        // handler removed.
        bool ours = m.key() == kHandlerName || path == paths_.baseSpec;
        std::string fix = ours ? "mervane-node enable containerd-handler (writes it again)"
                               : "create it, or remove the handler " + std::string(m.key());
        auto text = readFileIfExists(path);
        // Two failures meet here: text without a value is a read error with its own message, while
        // an empty optional inside it means there is no such file, so that message is made up by
        // hand.
        if (!text || !*text) {
          std::string why =
              !text ? text.error().message() : "open " + path + ": no such file or directory";
          problem(
              "containerd",
              "the base runtime spec of handler " + std::string(m.key()) + " (" + path +
                  ") cannot be read: the CRI plugin does not load, and no pod starts on the node",
              "failed to create CRI service: failed to load base OCI spec from file: " + path +
                  ": failed to open base OCI spec: " + path + ": " + why +
                  "; the kubelet then sees: unknown service runtime.v1.RuntimeService",
              fix);
          continue;
        }
        auto doc = parseJsonObject(**text, path);
        if (!doc) {
          problem("containerd",
                  "the base runtime spec of handler " + std::string(m.key()) +
                      " is not JSON: the CRI plugin does not load, and no pod starts on the node",
                  "failed to create CRI service: failed to load base OCI spec from file: " + path +
                      ": failed to parse base OCI spec file: ...",
                  fix);
          continue;
        }
        // Specs of other handlers need to be readable JSON, since a bad one stops the whole
        // plugin, but they are not expected to run our hook.
        if (ours && !specHasHook(*doc, paths_.hook)) {
          problem("containerd",
                  "the base runtime spec of handler " + std::string(m.key()) + " (" + path +
                      ") does not run " + paths_.hook,
                  "nothing: its pods start without the bundle", fix);
          continue;
        }
        if (ours) handler = true;
      }
    }
    // Taken from the dump, so a value that no file sets, such as a default of containerd, is seen
    // too. An absent key or one that is not a bool counts as off.
    auto cdi = valueAt(*dump, criKey(shown, {"enable_cdi"}));
    bool cdiOn = cdi && cdi->is_bool() && cdi->as_bool();
    json::object routes{{"containerd-handler", handler}, {"containerd-cdi", cdiOn}};
    c["routes"] = std::move(routes);
    c["enable_cdi"] = cdiOn;
    line(std::string("  containerd-handler: ") +
         (handler ? "enabled (RuntimeClass handler mervane)" : "not set up"));
    if (!release->cdi) {
      line("  containerd-cdi: not available (containerd 1.6 has no CDI)");
    } else {
      // Asks whether the key is present in the owner's file, not what its value is. If the dump
      // says true, the release turns CDI on by default and the owner does not mention it, the line
      // adds "(containerd's default)".
      bool own = cfg && valueAt(cfg->doc(owner), criKey(file, {"enable_cdi"}));
      line(std::string("  containerd-cdi: ") +
           (cdiOn ? "enable_cdi = true" : "enable_cdi = false") +
           (cdiOn && release->cdiByDefault && !own ? " (containerd's default)" : ""));
    }
    // Not having the handler is no problem in itself; it becomes one when the record says it was
    // enabled.
    if (enabled(Route::ContainerdHandler) && !handler) {
      problem(
          "containerd",
          "mervane-node enabled containerd-handler, but containerd has no working handler mervane",
          "failed to get sandbox runtime: no runtime for \"mervane\" is configured",
          "mervane-node enable containerd-handler, then restart containerd");
    }
    if (!cdiOn && cfg && release->cdi) {
      auto own = valueAt(cfg->mainDoc, criKey(file, {"enable_cdi"}));
      // Applies where files are not merged key by key: the main file says enable_cdi = true, but
      // another file owns the CRI section and replaces it whole, so the setting has no effect.
      // This is reported even if the record does not list the route, and its message takes
      // precedence over the one about the record.
      bool ignored =
          !release->keyMerge && own && own->is_bool() && own->as_bool() && owner != cfg->main;
      if (ignored || enabled(Route::ContainerdCdi)) {
        problem("containerd",
                ignored ? "enable_cdi = true in " + cfg->main + " is ignored: " + owner +
                              " replaces the CRI section as a whole"
                        : "mervane-node enabled containerd-cdi, but containerd runs with "
                          "enable_cdi = false",
                "nothing: containers that ask for mervane.dev/bundle=all start without it",
                "mervane-node enable containerd-cdi (sets it in " + owner +
                    "), then restart containerd");
      }
    }
    report_.doc["containerd"] = std::move(c);
  }

  // Reads Docker's routes from its JSON configuration alone. A missing file is normal and leaves
  // doc empty, so both routes read as not set. A file that cannot be read or parsed also leaves
  // doc empty, but after a problem has been queued.
  void checkDocker() {
    json::object d;
    if (!haveProgram("dockerd")) {
      d["installed"] = false;
      report_.doc["docker"] = std::move(d);
      line("docker: not installed");
      return;
    }
    d["installed"] = true;
    d["config"] = paths_.dockerConfig;
    auto version = dockerVersion();
    d["version"] = version ? version->text : "";
    std::string name = "docker " + (version ? version->text : std::string("(no version)"));
    auto text = readFileIfExists(paths_.dockerConfig);
    json::object doc;
    if (!text) {
      problem("docker", "its configuration cannot be read", text.error().message(),
              "make it readable by root");
    } else if (*text) {
      auto parsed = parseJsonObject(**text, paths_.dockerConfig);
      if (!parsed) {
        problem("docker", "dockerd does not start with its configuration",
                "unable to configure the Docker daemon with file " + paths_.dockerConfig + ": " +
                    parsed.error().message(),
                "correct " + paths_.dockerConfig +
                    " (mervane-node keeps the files it replaced under " +
                    Transaction::backupDir(dirName(paths_.record)) + ")");
      } else {
        doc = std::move(*parsed);
        // Asking dockerd to validate comes after our own parse, and just for versions that can do
        // it. It finds errors that valid JSON can still hold.
        if (version && dockerValidates(*version)) {
          if (auto v = dockerValidate(paths_.dockerConfig); !v) {
            problem("docker", "dockerd does not start with its configuration", v.error().message(),
                    "correct " + paths_.dockerConfig);
          }
        }
      }
    }
    auto cdi = valueAt(doc, {"features", "cdi"});
    bool cdiOn = cdi && cdi->is_bool() && cdi->as_bool();
    auto runtime = valueAt(doc, {"runtimes", "mervane", "path"});
    bool runtimeSet = runtime && runtime->is_string();
    d["routes"] = json::object{{"docker-cdi", cdiOn}, {"docker-runtime", runtimeSet}};
    line(name + ": " + paths_.dockerConfig);
    restartPending("docker", "dockerd", {paths_.dockerConfig}, d);
    // An unknown version is not taken for an old one: the state of the cdi feature is then printed
    // as the file gives it.
    if (version && !version->atLeast(25, 0)) {
      line("  docker-cdi: not available (Docker 25 and later have CDI)");
    } else {
      line(std::string("  docker-cdi: ") +
           (cdiOn ? "features.cdi = true" : "features.cdi is not set"));
    }
    line(std::string("  docker-runtime: ") +
         (runtimeSet ? "runtime mervane: " + std::string(runtime->as_string()) : "not set up"));
    if (enabled(Route::DockerCdi) && !cdiOn) {
      problem("docker", "mervane-node enabled docker-cdi, but Docker's cdi feature is off",
              "docker run --device mervane.dev/bundle=all: could not select device driver \"cdi\" "
              "(exit status 125)",
              "mervane-node enable docker-cdi, then restart docker");
    }
    if (enabled(Route::DockerRuntime) && !runtimeSet) {
      problem("docker",
              "mervane-node enabled docker-runtime, but " + paths_.dockerConfig +
                  " has no runtime mervane",
              "docker run --runtime mervane: unknown or invalid runtime name: mervane",
              "mervane-node enable docker-runtime, then restart docker");
    }
    // Separate from the test above, which is about a runtime entry that is gone: here the entry
    // exists, but its path cannot be executed. Testing runtimeSet first is what makes the
    // dereference of runtime valid.
    if (runtimeSet && !std::string(runtime->as_string()).empty() &&
        ::access(std::string(runtime->as_string()).c_str(), X_OK) != 0) {
      problem(
          "docker",
          "the runtime mervane names " + std::string(runtime->as_string()) + ", which is not there",
          "containers run with --runtime mervane fail to start",
          std::string(kInstall) + ", or mervane-node disable docker-runtime");
    }
    report_.doc["docker"] = std::move(d);
  }

  // Looks at hooks files first and CDI files second, because the last comparison needs both: a
  // container that gets the hook from each of them runs it twice.
  void checkHooksAndCdi() {
    // Hooks files (podman, CRI-O) that name the hook, and whether one
    // applies to every container.
    json::array hooksFiles;
    bool always = false;
    std::string alwaysFile;
    for (size_t d = 0; d < paths_.hooksDirs.size(); ++d) {
      const std::string& dir = paths_.hooksDirs[d];
      auto files = readJsonFilesIn(dir);
      if (!files) {
        problem("podman", "its hooks directory cannot be read", files.error().message(),
                "make " + dir + " readable by root");
        continue;
      }
      // A bad hooks file gets just a line, whereas a bad CDI file below is a problem, since that
      // one makes the runtimes refuse every CDI device.
      for (const auto& bad : files->unreadable) line("hooks file not read: " + bad);
      for (const auto& [file, doc] : files->docs) {
        auto path = valueAt(doc, {"hook", "path"});
        if (!path || !path->is_string()) continue;
        std::string hook(path->as_string());
        // Accepts the configured hook or any path whose last part is mervane. So
        // /usr/local/bin/mervane is looked at even when the hook is set elsewhere, while
        // /opt/mervane-old is skipped.
        if (hook != paths_.hook && !hook.ends_with("/mervane")) continue;
        hooksFiles.emplace_back(file);
        line("hooks file: " + file + " runs " + hook);
        if (::access(hook.c_str(), X_OK) != 0) {
          problem("podman", file + " names " + hook + ", which is not there",
                  "the containers it applies to fail: " + hook + ": no such file or directory",
                  std::string(kInstall) + ", or remove " + file);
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
    report_.doc["hooks_files"] = std::move(hooksFiles);

    json::array cdiFiles;
    // This pass looks for directories and files that cannot be read, whoever they belong to. The
    // files that concern the hook are gathered separately below.
    for (const auto& dir : paths_.cdiDirs) {
      auto files = readJsonFilesIn(dir);
      if (!files) {
        problem("cdi", "a CDI directory cannot be read", files.error().message(),
                "make " + dir + " readable by root");
        continue;
      }
      for (const auto& bad : files->unreadable) {
        problem("cdi", "a CDI file cannot be read: the runtimes refuse every CDI device", bad,
                "correct it, or move it out of " + dir);
      }
    }
    auto ofHook = cdiFilesOfHook(paths_);
    // If the lookup failed, the loop runs over an empty vector. The conditional yields a temporary
    // vector in both cases, and the range-for keeps it alive until the loop ends.
    for (const auto& [file, doc] :
         ofHook ? *ofHook : std::vector<std::pair<std::string, json::object>>{}) {
      cdiFiles.emplace_back(file);
      line("CDI file: " + file);
      auto hooks = valueAt(doc, {"containerEdits", "hooks"});
      if (!hooks || !hooks->is_array() || hooks->as_array().empty()) {
        problem("cdi", file + " gives its device no hook",
                "nothing: containers that ask for mervane.dev/bundle=all start without the bundle",
                "put the package's file back (a changed conffile is kept by a plain "
                "reinstall): apt-get install --reinstall -o Dpkg::Options::=--force-confask "
                "-o Dpkg::Options::=--force-confnew ./mervane_*.deb");
        continue;
      }
      // Each hook path is tested by itself, so a file with two hooks whose programs are gone gives
      // two problems.
      for (const auto& h : hooks->as_array()) {
        auto p = h.is_object() ? valueAt(h.as_object(), {"path"}) : std::nullopt;
        if (!p || !p->is_string()) continue;
        std::string hook(p->as_string());
        if (::access(hook.c_str(), X_OK) != 0) {
          problem(
              "cdi",
              file + " names the hook " + hook + ", which is not there (the package was removed?)",
              "fork/exec " + hook + ": no such file or directory (exit 127)",
              std::string(kInstall) + ", or apt-get purge mervane (which takes the CDI file away)");
        }
      }
    }
    report_.doc["cdi_files"] = std::move(cdiFiles);
    // The list is read back from the report because cdiFiles was moved into it just above. Either
    // source alone is fine; it takes a hooks file that applies to every container together with a
    // CDI file to run the hook twice.
    if (always && !report_.doc["cdi_files"].as_array().empty()) {
      problem("podman",
              alwaysFile + " applies the hook to every container, and a CDI file gives it too",
              "containers that ask for mervane.dev/bundle=all run it twice and fail: create target "
              "file ...: "
              "read-only file system",
              "give " + alwaysFile +
                  " a condition (the package's file asks for the annotation mervane.inject=true)");
    }
    if (haveProgram("podman")) {
      auto v = runProgram({"podman", "--version"});
      // Stays empty when podman cannot be run or exits with an error; podman is still reported as
      // installed.
      std::string version = v && v->status == 0 ? parseVersion(v->out).text : "";
      report_.doc["podman"] = json::object{{"installed", true}, {"version", version}};
      line("podman " + version +
           ": no edit needed: the hooks file (annotation mervane.inject=true) and CDI "
           "(--device mervane.dev/bundle=all)");
    } else {
      report_.doc["podman"] = json::object{{"installed", false}};
    }
    report_.doc["cri-o"] = json::object{{"installed", haveProgram("crio")}};
  }

  // A daemon reads its configuration when it starts: a file it reads that
  // changed after the newest running process of it started is not in
  // effect yet. Nothing is said when the daemon does not run.
  void restartPending(const std::string& daemon, const std::string& comm,
                      const std::vector<std::string>& files, json::object& out) {
    // Without a running process there is nothing to compare with, so restart_pending is then
    // absent from the JSON, not false.
    auto started = newestStart(comm);
    if (!started) return;
    std::vector<std::string> changed;
    for (const auto& f : files) {
      struct stat st;
      // Both sides are nanoseconds since the epoch: a file changed at 100.5 s is pending for a
      // daemon started at 100.2 s. A file that cannot be examined, for instance because it does
      // not exist, is skipped.
      if (::stat(f.c_str(), &st) == 0 &&
          st.st_mtim.tv_sec * kNanosPerSecond + st.st_mtim.tv_nsec > *started) {
        changed.push_back(f);
      }
    }
    out["restart_pending"] = !changed.empty();
    for (const auto& f : changed) {
      line("  restart pending: " + f + " changed after " + comm + " started (systemctl restart " +
           daemon + ")");
    }
  }

  static constexpr long long kNanosPerSecond = 1'000'000'000;

  // The start time (nanoseconds since the epoch) of the newest process whose
  // name is comm, or nothing. /proc/<pid>/stat gives it in clock ticks of
  // the boot-time clock; the boot's own time since the epoch is taken from
  // both clocks now, not from /proc/stat's btime: that is whole seconds,
  // which would put a daemon restarted within a second of a change before
  // the change (restart pending, wrongly). A tick rounds the start down, so
  // a doubt reads as pending.
  static std::optional<long long> newestStart(const std::string& comm) {
    timespec real{}, boot{};
    if (::clock_gettime(CLOCK_REALTIME, &real) != 0 ||
        ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) {
      return std::nullopt;
    }
    // The wall-clock time of the boot. With the real clock at 1000.2 s and the boot clock at 300.7
    // s, this is 700 s plus -0.5 s, so 699.5 s; the nanosecond part may be negative and the sum
    // still comes out right.
    long long bootAt =
        (real.tv_sec - boot.tv_sec) * kNanosPerSecond + (real.tv_nsec - boot.tv_nsec);
    long ticks = ::sysconf(_SC_CLK_TCK);
    std::optional<long long> newest;
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir("/proc"), ::closedir);
    if (!d || ticks <= 0) return std::nullopt;
    while (dirent* e = ::readdir(d.get())) {
      // Process directories are the entries that begin with a digit from 1 to 9; the rest of /proc
      // is passed over.
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      std::string dir = std::string("/proc/") + e->d_name;
      auto name = readFileIfExists(dir + "/comm");
      // The kernel ends the name with a newline, hence the "\n". The match is exact, so
      // containerd-shim is not taken for containerd. Linux cuts names to 15 characters, so a
      // longer comm would not match. A process that exits during the scan fails to read and is
      // skipped.
      if (!name || !*name || **name != comm + "\n") continue;
      auto st = readFileIfExists(dir + "/stat");
      if (!st || !*st) continue;
      // The fields after the name, which ends at the last ')'.
      size_t close = (*st)->rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields((*st)->substr(close + 2));
      std::string field;
      long long startTicks = -1;
      // Counting starts at 3 for that reason, and field 22 is the start time in ticks. If the line
      // is too short or the field is not a number, startTicks stays -1 and the process is skipped.
      for (int i = 3; fields >> field; ++i) {
        if (i == 22) {
          auto r = std::from_chars(field.data(), field.data() + field.size(), startTicks);
          if (r.ec != std::errc()) startTicks = -1;
          break;
        }
      }
      if (startTicks < 0) continue;
      // Whole seconds and the remaining ticks are converted apart. At 100 ticks a second, 12345
      // ticks give 123 s plus 45 * 1e9 / 100 = 450000000 ns, so 123.45 s. Multiplying all the
      // ticks by 1e9 first would overflow 64 bits after about three years of uptime.
      long long start = bootAt + startTicks / ticks * kNanosPerSecond +
                        startTicks % ticks * kNanosPerSecond / ticks;
      if (!newest || start > *newest) newest = start;
    }
    return newest;
  }

  // The old files mervane-node kept: the operator's to remove once they are
  // no longer wanted.
  void checkBackups() {
    std::string dir = Transaction::backupDir(dirName(paths_.record));
    json::array files;
    std::error_code ec;
    // The error_code forms are used so that a missing directory, the normal state when nothing was
    // backed up, ends the loop at once instead of throwing. The list is then empty and no line is
    // printed.
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file(ec)) files.emplace_back(it->path().string());
    }
    if (!files.empty()) {
      line("backups: " + std::to_string(files.size()) + " old files under " + dir +
           " (each the file before a change by mervane-node; remove them when no longer wanted)");
    }
    // Stored even when empty, so the key is there on each run. The move comes last because the
    // line above still needs the count.
    report_.doc["backups"] = std::move(files);
  }

  // A reference, not a copy: the caller's paths must stay alive for the whole run.
  const NodePaths& paths_;
  Record record_;
  Report report_;
};

}  // namespace

// Each call builds a new Checker, so no state carries over from one report to the next.
Report checkNode(const NodePaths& paths) { return Checker(paths).run(); }

}  // namespace mervane::node
