/*
 * Builds the node's report in a single pass, as a JSON document, lines for people and a list of
 * problems. A checker reads the record, then looks at leftovers of earlier runs, the hook, the
 * kernel, the bundle, the daemons with their routes, and the backups. Findings go through one sink
 * into a shared report, so a step adds to it and returns nothing. Problems are gathered first and
 * turned into text and JSON at the end, which is why the order of the steps matters. The helpers
 * before the checker serve the daemons' own checks, which are called through a table.
 */
#include "node/cli/check.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>

#include "base/fd.h"
#include "base/sys.h"
#include "bundle/plan.h"
#include "node/cli/install.h"
#include "node/routes/route_parts.h"
#include "node/system/exec.h"
#include "node/system/files.h"
#include "node/system/record.h"
#include "node/system/transaction.h"

namespace mervane::node {

namespace json = boost::json;

namespace {

constexpr long long kNanosPerSecond = 1'000'000'000;

// The start time (nanoseconds since the epoch) of the newest process whose
// name is comm, or nothing. /proc/<pid>/stat gives it in clock ticks of
// the boot-time clock; the boot's own time since the epoch is taken from
// both clocks now, not from /proc/stat's btime: that is whole seconds,
// which would put a daemon restarted within a second of a change before
// the change (restart pending, wrongly). A tick rounds the start down, so
// a doubt reads as pending.
std::optional<long long> newestStart(const std::string& comm) {
  timespec real{}, boot{};
  if (::clock_gettime(CLOCK_REALTIME, &real) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) {
    return std::nullopt;
  }
  // Either difference may be negative and the sum still holds: with a real time of 1000.2 s and a
  // boot clock of 300.5 s, 700 s less 0.3 s puts the boot at 699.7 s.
  long long bootAt = (real.tv_sec - boot.tv_sec) * kNanosPerSecond + (real.tv_nsec - boot.tv_nsec);
  long ticks = ::sysconf(_SC_CLK_TCK);
  std::optional<long long> newest;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir("/proc"), ::closedir);
  if (!d || ticks <= 0) return std::nullopt;
  while (dirent* e = ::readdir(d.get())) {
    // Process directories are the entries whose name starts with a digit from 1 to 9; the rest of
    // /proc is passed over.
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    std::string dir = std::string("/proc/") + e->d_name;
    auto name = readFileIfExists(dir + "/comm");
    // The kernel ends the name with a newline and cuts it to 15 characters, so a longer comm would
    // match nothing. A process that ends during the walk has no file left to read and is skipped.
    if (!name || !*name || **name != comm + "\n") continue;
    auto st = readFileIfExists(dir + "/stat");
    if (!st || !*st) continue;
    // The fields after the name, which ends at the last ')'.
    size_t close = (*st)->rfind(')');
    if (close == std::string::npos) continue;
    // Skipping the ')' and the space after it makes the state the first word read. That is field 3
    // of the line, hence the count below starts at 3 and the start time is field 22.
    std::istringstream fields((*st)->substr(close + 2));
    std::string field;
    long long startTicks = -1;
    for (int i = 3; fields >> field; ++i) {
      if (i == 22) {
        auto r = std::from_chars(field.data(), field.data() + field.size(), startTicks);
        if (r.ec != std::errc()) startTicks = -1;
        break;
      }
    }
    // Still -1 when the line had fewer than 22 fields or the number did not parse; such a process
    // is ignored rather than dated to the boot.
    if (startTicks < 0) continue;
    // Whole seconds and leftover ticks are scaled apart, because ticks times a billion overflows
    // 64 bits past about 9.2 billion ticks, under three years of uptime at 100 ticks a second. At
    // that rate 12345 ticks give 123 s plus 45 * 1e9 / 100 ns, so 123.45 s after boot.
    long long start = bootAt + startTicks / ticks * kNanosPerSecond +
                      startTicks % ticks * kNanosPerSecond / ticks;
    if (!newest || start > *newest) newest = start;
  }
  return newest;
}

}  // namespace

void CheckSink::problem(std::string where, std::string what, std::string shows, std::string fix) {
  report_.problems.push_back({std::move(where), std::move(what), std::move(shows), std::move(fix)});
}

void CheckSink::line(std::string text) { report_.lines.push_back(std::move(text)); }

// Answers from the record of changes, not from the daemon's configuration: a route set up by other
// means counts as not enabled here.
bool CheckSink::enabled(Route route) const {
  return record_.routes.contains(std::string(routeName(route)));
}

namespace {
// While null, start times come from /proc.
DaemonStartRunner gStartRunner = nullptr;
}  // namespace

// Hands back the runner it replaces, so a caller can put that one back afterwards; null returns to
// /proc.
DaemonStartRunner setDaemonStartRunner(DaemonStartRunner runner) {
  return std::exchange(gStartRunner, runner);
}

// With no start time, the key restart_pending is left out altogether, which differs from false:
// false means a start time was found and no readable file is newer.
void CheckSink::restartPending(const std::string& daemon, const std::string& comm,
                               const std::vector<std::string>& files, json::object& out) {
  auto started = gStartRunner ? gStartRunner(comm) : newestStart(comm);
  if (!started) return;
  std::vector<std::string> changed;
  for (const auto& f : files) {
    struct stat st;
    // A file that cannot be examined is not counted as changed. The comparison is strict, so a
    // file modified at the very nanosecond of the start is not pending.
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

// Nothing returned means the program is absent and its entry is already in the document. Otherwise
// the entry is only begun and handed to the caller, not stored here. The version is asked for only
// once the program is known to exist; a failure to get it leaves an empty version and a name such
// as "docker (no version)".
std::optional<DaemonStart> startDaemonCheck(CheckSink& sink, const std::string& daemon,
                                            const std::string& program, const std::string& config,
                                            Result<Version> (*version)()) {
  if (!haveProgram(program)) {
    sink.doc()[daemon] = json::object{{"installed", false}};
    sink.line(daemon + ": not installed");
    return std::nullopt;
  }
  DaemonStart start{json::object{}, version(), ""};
  start.entry["installed"] = true;
  start.entry["config"] = config;
  start.entry["version"] = start.version ? start.version->text : "";
  start.name = daemon + " " + (start.version ? start.version->text : std::string("(no version)"));
  return start;
}

// Each matching row does two things: it returns its JSON, kept under the row's name, and may
// report through the sink. A daemon without rows gives an empty object.
json::object checkRoutesOf(std::string_view daemon, const DaemonSeen& seen, CheckSink& sink) {
  json::object routes;
  for (const RouteRow& row : routeTable()) {
    if (row.daemon == daemon) routes[row.name] = row.check(seen, sink);
  }
  return routes;
}

namespace {

// Serves one run: run() moves the report out at the end. The paths are held by reference and must
// outlive the object.
class Checker {
 public:
  Checker(const NodePaths& paths) : paths_(paths) {}

  Report run() {
    auto record = readRecord(paths_.record);
    if (record) {
      record_ = std::move(*record);
    } else {
      // The checks go on with a default record, so this failure does not hide the others.
      sink_.problem(
          "node",
          "the record of mervane-node's changes cannot be read: " + record.error().message(), "",
          "restore " + paths_.record + " or remove it (disable then has nothing to undo)");
    }
    std::vector<std::string> tidied;
    // A failure here is a line and not a problem, so it leaves the verdict and "ok" alone.
    if (auto t = Transaction::tidy(dirName(paths_.record), stagingPlaces(paths_), &tidied); !t)
      sink_.line("the staging files of a run that was cut short: " + t.error().message());
    for (auto& l : tidied) sink_.line(std::move(l));
    auto running = Transaction::holder(dirName(paths_.record));
    if (running && *running) {
      // While a run holds the lock its journal is expected, so the journal counts as a sign of a
      // cut-short run only in the branch below.
      sink_.line("a run of mervane-node is in progress (" + **running +
                 "): what it changes shows once it has ended");
    } else if (::access((dirName(paths_.record) + "/node.journal").c_str(), F_OK) == 0) {
      sink_.problem(
          "node",
          "a run of mervane-node was cut short: files it changed may be half-way; the next "
          "enable or disable puts them back first",
          "",
          "run the enable or disable again (it takes the lock, puts the files back, then runs)");
    }
    checkHook();
    checkKernel();
    checkBundle();
    // Each daemon's configuration and its routes, then the files by which
    // runtimes find the hook without an edit.
    for (const DaemonRow& daemon : daemonTable()) daemon.check(sink_);
    checkHookFiles(sink_);
    checkBackups();
    // Last: whether the label's word is true follows from all the above.
    checkReadyLabel(paths_, report_);
    json::array problems;
    for (const auto& p : report_.problems) {
      problems.push_back(json::object{
          {"where", p.where}, {"problem", p.problem}, {"shows", p.shows}, {"fix", p.fix}});
      // Written only now so that the problems end up after the lines of all checks, with the
      // verdict as the very last line.
      report_.lines.push_back("problem: " + p.where + ": " + p.problem);
      if (!p.shows.empty()) report_.lines.push_back("  shows: " + p.shows);
      report_.lines.push_back("  fix: " + p.fix);
    }
    report_.doc["problems"] = std::move(problems);
    report_.doc["ok"] = report_.problems.empty();
    report_.lines.push_back(report_.problems.empty()
                                ? "check: nothing will break"
                                : "check: " + std::to_string(report_.problems.size()) +
                                      (report_.problems.size() == 1 ? " problem" : " problems"));
    return std::move(report_);
  }

 private:
  // Three outcomes of one string: empty is good, "missing" means not installed, and any other text
  // is the reason the file will not do. In that last case "installed" is true and "static" false.
  void checkHook() {
    json::object hook{{"path", paths_.hook}};
    std::string what = staticExecutable(paths_.hook);
    hook["installed"] = what != "missing";
    hook["static"] = what.empty();
    report_.doc["hook"] = std::move(hook);
    if (what.empty()) {
      sink_.line("hook: " + paths_.hook + ": a static executable for this machine");
    } else if (what == "missing") {
      sink_.line("hook: " + paths_.hook + ": not installed");
      sink_.problem("hook", paths_.hook + " is not installed",
                    "fork/exec " + paths_.hook + ": no such file or directory", installFix());
    } else {
      sink_.line("hook: " + paths_.hook + ": " + what);
      sink_.problem("hook", paths_.hook + ": " + what, "", installFix());
    }
  }

  // "" for an executable static-pie or static ELF of this machine, else what
  // it is instead.
  static std::string staticExecutable(const std::string& path) {
    auto fd = sys::open(path, O_RDONLY);
    if (!fd) return fd.error().rootErrno() == ENOENT ? "missing" : fd.error().message();
    if (::access(path.c_str(), X_OK) != 0) return "not executable";
    Elf64_Ehdr eh;
    // A file shorter than the header fails the first test, so the fields are compared only when
    // they were really read.
    if (::pread(fd->get(), &eh, sizeof eh, 0) != static_cast<ssize_t>(sizeof eh) ||
        std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) {
      return "not a 64-bit ELF executable";
    }
#if defined(__x86_64__)
    constexpr int machine = EM_X86_64;
#elif defined(__aarch64__)
    constexpr int machine = EM_AARCH64;
#else
    // No ELF header can hold -1, so on other architectures each 64-bit ELF file is reported as
    // being for another machine.
    constexpr int machine = -1;
#endif
    if (eh.e_machine != machine) return "an executable for another machine";
    for (int i = 0; i < eh.e_phnum; ++i) {
      Elf64_Phdr ph;
      // The step is the entry size the file states, not the size of the struct: with a table at 64
      // and entries of 56 bytes, entry 2 is at 64 + 2 * 56 = 176.
      off_t at = static_cast<off_t>(eh.e_phoff + static_cast<size_t>(i) * eh.e_phentsize);
      if (::pread(fd->get(), &ph, sizeof ph, at) != static_cast<ssize_t>(sizeof ph))
        return "a truncated ELF file";
      // An interpreter entry names the dynamic loader the kernel must start first. A static-pie
      // has none, even though its ELF type is that of a shared object, so this entry is the test
      // and not the type.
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
      if (!ok) missing += (missing.empty() ? "" : ", ") + std::string(name);
    }
    report_.doc["kernel"] = json::object{{"calls", std::move(out)}};
    if (missing.empty()) {
      sink_.line("kernel: open_tree, move_mount, mount_setattr, openat2, seccomp: present");
    } else {
      sink_.line("kernel: missing " + missing);
      sink_.problem("kernel", "the kernel lacks " + missing,
                    "mervane: ...: function not implemented",
                    "run a kernel of 5.12 or later built with seccomp");
    }
  }

  // The document gets either "binds" or "error", never both. The planning error, with "mervane: "
  // before it, serves as the error, and as what the problem says a container shows.
  void checkBundle() {
    auto plan = resolveBindsIn(paths_.bundle);
    json::object bundle{{"path", paths_.bundle}};
    if (plan) {
      json::array binds;
      sink_.line("bundle: " + paths_.bundle + ": " + std::to_string(plan->size()) + " binds");
      for (const auto& b : *plan) {
        binds.push_back(json::object{{"source", b.src}, {"target", b.dst}});
        sink_.line("  " + b.src + " -> " + b.dst);
      }
      bundle["binds"] = std::move(binds);
    } else {
      std::string hookLine = "mervane: " + plan.error().message();
      bundle["error"] = hookLine;
      sink_.line("bundle: " + paths_.bundle + ": the hook would fail");
      sink_.problem("bundle", "every container that asks for the bundle fails", hookLine,
                    "put the driver bundle at " + paths_.bundle + " (" +
                        std::string(kBundleLibSubdir) + "/ and " + std::string(kBundleTool) + ")");
    }
    report_.doc["bundle"] = std::move(bundle);
  }

  // The old files mervane-node kept: the operator's to remove once they are
  // no longer wanted.
  void checkBackups() {
    std::string dir = Transaction::backupDir(dirName(paths_.record));
    json::array files;
    std::error_code ec;
    // A directory that does not exist or cannot be opened sets ec and ends the loop at once, which
    // leaves an empty list. The error-code forms keep a failure in the walk from throwing out of
    // the whole check.
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file(ec)) files.emplace_back(it->path().string());
    }
    if (!files.empty()) {
      sink_.line(
          "backups: " + std::to_string(files.size()) + " old files under " + dir +
          " (each the file before a change by mervane-node; remove them when no longer wanted)");
    }
    report_.doc["backups"] = std::move(files);
  }

  const NodePaths& paths_;
  Record record_;
  Report report_;
  // Built from the three members above, so it must stay declared after them: members are
  // initialised in order of declaration.
  CheckSink sink_{paths_, record_, report_};
};

}  // namespace

Report checkNode(const NodePaths& paths) { return Checker(paths).run(); }

}  // namespace mervane::node
