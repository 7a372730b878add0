// Inside node/: what the routes' units share. The route table (one row per
// route, each naming its daemon and its enable, disable and check), the
// daemon table (each daemon's part of the check), the checks that every
// route's set-up makes (the hook, the CDI file), the edit of a file and its
// record, and what a daemon's check writes into the report.
//
// A route is one row of kRouteTable (node/routes/routes.cc) and its functions,
// beside its daemon's other routes (node/routes/containerd_routes.cc,
// node/routes/docker_routes.cc).
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "node/cli/check.h"
#include "node/documents/document.h"
#include "node/routes/containerd.h"
#include "node/routes/routes.h"
#include "node/system/package_origin.h"
#include "node/system/record.h"

namespace mervane::node {

class Transaction;

using Wants = std::vector<std::pair<Key, boost::json::value>>;

// The fix for a hook or runc wrapper that is not there: installFix(), the
// package from its repository or its file (node/system/package_origin.h).

// ---- set-up and take-down

bool isExecutableFile(const std::string& path);

// The installed hook, which every route runs. Errors: "the hook <path> is
// not installed ...".
Result<void> requireHook(const NodePaths& paths);

// A CDI file that names the hook, which the CDI routes need. Errors: those
// of cdiFilesOfHook, "no CDI file in <dirs> names the hook ...".
Result<void> requireCdiFile(const NodePaths& paths);

// line, naming the backup of the old file where there is one.
std::string withBackup(const std::string& line, const std::string& backup);

// What is said of a file written whole instead of edited line by line.
inline constexpr const char* kRewritten =
    ": written whole from its parsed form, since its shape rules out a line edit (comments "
    "and layout are not kept; the old file is in the backup)";

// The file's new text: a proven line edit where the shape allows one, else
// the whole document written from its tree (*rewritten then true when there
// was an old text).
std::string editedText(const std::optional<std::string>& old, const std::vector<Change>& changes,
                       const boost::json::object& doc, bool toml, bool* rewritten);

// What the route's record keeps of a file it changed: the changes, and the
// text before and after while nobody else has written the file in between.
void recordChanges(RouteRecord& rec, const std::string& file,
                   const std::optional<std::string>& before, const std::string& after,
                   const std::vector<Change>& changes);

// A line for each change disable leaves, since it was changed after enable.
void reportKept(const Undo& undo, const std::string& file, Outcome& outcome);

// Whether the route's enable made file.
bool created(const RouteRecord& rec, const std::string& file);

// The text a file gets back: the text from before enable, byte for byte,
// when nobody has written the file since; else the file with the undone
// changes taken out (a line edit where the shape allows, else written
// whole). Nothing: the file goes (enable made it, and nothing else is in
// it).
std::optional<std::string> undoneText(const FileChanges& f, const RouteRecord& rec,
                                      const std::string& now, const Undo& undo,
                                      const boost::json::object& doc, bool toml, bool* rewritten);

// ---- the check

// What a daemon's check writes into the report (node/cli/check.cc): lines,
// problems, its JSON; and what it reads of the node.
class CheckSink {
 public:
  CheckSink(const NodePaths& paths, const Record& record, Report& report)
      : paths(paths), record_(record), report_(report) {}

  const NodePaths& paths;

  void problem(std::string where, std::string what, std::string shows, std::string fix);
  void line(std::string text);
  boost::json::object& doc() { return report_.doc; }
  // Whether mervane-node's record has the route enabled.
  bool enabled(Route route) const;

  // A daemon reads its configuration when it starts: a file it reads that
  // changed after the newest running process of it (named comm) started is
  // not in effect yet; out["restart_pending"] says so. Nothing is said when
  // the daemon does not run.
  void restartPending(const std::string& daemon, const std::string& comm,
                      const std::vector<std::string>& files, boost::json::object& out);

 private:
  const Record& record_;
  Report& report_;
};

// When the newest running process named comm started (nanoseconds since
// the epoch), nothing where none runs: read from /proc, or a test's stand-in.
using DaemonStartRunner = std::optional<long long> (*)(const std::string& comm);
DaemonStartRunner setDaemonStartRunner(DaemonStartRunner runner);

// What a daemon's check saw, for the checks of its routes: each daemon's unit
// derives its own, and its routes' checks read that.
struct DaemonSeen {
  virtual ~DaemonSeen() = default;
};

// The start of a daemon's entry in the report, whose key is daemon: where
// program is not installed, {"installed": false} and the line "<daemon>: not
// installed", and nothing (the check of that daemon ends there); else the
// entry with "installed", "config" and "version" (from version(), "" when
// it fails), that result, and the daemon's name for its lines ("<daemon>
// <version>", "(no version)" when there is none).
struct DaemonStart {
  boost::json::object entry;
  Result<Version> version;
  std::string name;
};
std::optional<DaemonStart> startDaemonCheck(CheckSink& sink, const std::string& daemon,
                                            const std::string& program, const std::string& config,
                                            Result<Version> (*version)());

// The routes of daemon, each checked against what the daemon's check saw,
// in the table's order: {route name: whether it is set up}.
boost::json::object checkRoutesOf(std::string_view daemon, const DaemonSeen& seen, CheckSink& sink);

// The hooks files and CDI files that name the hook (node/routes/hookfiles.cc).
void checkHookFiles(CheckSink& sink);

// ---- the tables

struct RouteRow {
  Route route;
  std::string_view name;
  std::string_view daemon;  // the daemon that reads its configuration
  Result<Outcome> (*enable)(const NodePaths& paths, Record& record, Transaction& tx);
  Result<Outcome> (*disable)(const NodePaths& paths, const RouteRecord& rec, Transaction& tx);
  // The route's lines and problems in its daemon's check; whether it is set up.
  bool (*check)(const DaemonSeen& seen, CheckSink& sink);
};

struct DaemonRow {
  std::string_view name;
  // The daemon's part of the check: its configuration, then each of its
  // routes through checkRoutesOf.
  void (*check)(CheckSink& sink);
};

// In the order the check reports them; disable --all takes the routes down
// in the reverse order.
std::span<const RouteRow> routeTable();
std::span<const DaemonRow> daemonTable();
const RouteRow& routeRow(Route route);

// containerd (node/routes/containerd_routes.cc).
Result<Outcome> enableContainerdHandler(const NodePaths& paths, Record& record, Transaction& tx);
Result<Outcome> disableContainerdHandler(const NodePaths& paths, const RouteRecord& rec,
                                         Transaction& tx);
bool checkContainerdHandler(const DaemonSeen& seen, CheckSink& sink);
Result<Outcome> enableContainerdCdi(const NodePaths& paths, Record& record, Transaction& tx);
Result<Outcome> disableContainerdCdi(const NodePaths& paths, const RouteRecord& rec,
                                     Transaction& tx);
bool checkContainerdCdi(const DaemonSeen& seen, CheckSink& sink);
void checkContainerd(CheckSink& sink);

// Docker (node/routes/docker_routes.cc).
Result<Outcome> enableDockerCdi(const NodePaths& paths, Record& record, Transaction& tx);
Result<Outcome> disableDockerCdi(const NodePaths& paths, const RouteRecord& rec, Transaction& tx);
bool checkDockerCdi(const DaemonSeen& seen, CheckSink& sink);
Result<Outcome> enableDockerRuntime(const NodePaths& paths, Record& record, Transaction& tx);
Result<Outcome> disableDockerRuntime(const NodePaths& paths, const RouteRecord& rec,
                                     Transaction& tx);
bool checkDockerRuntime(const DaemonSeen& seen, CheckSink& sink);
void checkDocker(CheckSink& sink);

}  // namespace mervane::node
