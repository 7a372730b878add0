// The one way a route's change reaches the node's files. A route's enable or
// disable reads the files and edits their text into a plan: each file it
// writes or removes, in the order they must be written (a base spec before
// the configuration that names it). The engine then proves the plan with the
// daemon that will read it: the node's containerd is started on the
// candidate files (the daemon's trial, node/system/trial.h), and the plan is
// written through the run's Transaction only when the trial shows that
//   - the daemon starts and its CRI plugin loads, and no import is missing;
//   - no key is ignored that the current files' trial did not already ignore;
//   - the route's handler is (enable) or is not (disable) among the runtime
//     handlers the trial's CRI service reports;
//   - the effective configuration differs from today's only by the route's
//     keys.
// A trial that cannot run (no containerd, no time left, no namespaces) is no
// pass: the change is refused with the reason. Nothing is written then, and
// the error quotes the daemon's own lines and says what to do.
//
// The trial is reached through a seam (setContainerdTrialRunner) so that the
// command tests can stand a recorded daemon answer in for a real daemon.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "node/documents/document.h"
#include "node/routes/routes.h"
#include "node/system/trial.h"

namespace mervane::node {

// A file of the plan: its new text (nothing: the file goes), and the lines
// said once it is written (each gets the backup's name).
struct FileStep {
  std::string path;
  std::optional<std::string> text;
  mode_t mode = 0644;
  std::vector<std::string> lines;
};

struct Plan {
  std::vector<FileStep> steps;  // in the order they are written
  // Files the trial sees as given here, written by no step: what a
  // distribution will render from a template the plan writes.
  std::map<std::string, std::optional<std::string>> rendered;
  bool empty() const { return steps.empty(); }
};

// ---- the trial seam

using ContainerdTrialRunner = Result<ContainerdTrial> (*)(const ContainerdTrialInput& input);
// Sets the runner every later trial goes through, and returns the one
// before; nullptr: the node's own (tryContainerdFiles).
ContainerdTrialRunner setContainerdTrialRunner(ContainerdTrialRunner runner);
Result<ContainerdTrial> runContainerdTrial(const ContainerdTrialInput& input);

using DockerTrialRunner = Result<DockerTrial> (*)(const std::string& daemonJsonPath,
                                                  const std::string& content, int timeoutSeconds);
// As setContainerdTrialRunner, for Docker's (tryDockerConfig).
DockerTrialRunner setDockerTrialRunner(DockerTrialRunner runner);
// The trial of daemon.json's candidate text, judged: dockerd --validate
// where the release has it, else the strict reader as Docker 20.10 reads
// the file. Errors: a trial that could not run (never a pass), or the
// daemon's own lines and what to do.
Result<void> proveDockerConfig(const std::string& daemonJsonPath, const std::string& content);

// The runtime handlers the node's running containerd reports (its CRI
// Status, verbose, through its own socket): nothing where no containerd
// answers there (not running, its CRI plugin not loaded).
using RunningHandlersRunner =
    std::optional<std::vector<std::string>> (*)(const std::string& socket);
RunningHandlersRunner setRunningHandlersRunner(RunningHandlersRunner runner);
std::optional<std::vector<std::string>> runningHandlers(const std::string& socket);

// ---- the judgement

// What a route's change must show in its trial.
enum class HandlerAfter { Present, Absent, Any };
struct TrialWants {
  std::string route;  // its name, for the messages
  HandlerAfter handler = HandlerAfter::Any;
  // CDI on (true) or off (false) in the trial's CRI service; nothing: either.
  std::optional<bool> cdi;
  std::vector<Key> routeKeys;  // the keys of the effective configuration it may change
};

// The keys (as "a.b.c") at which two effective configurations differ, the
// keys within `allowed` (and below them) left out. At most `limit` of them.
std::vector<std::string> effectiveDifference(const boost::json::object& now,
                                             const boost::json::object& candidate,
                                             const std::vector<Key>& allowed, size_t limit = 8);

// Whether candidate's trial proves the change against now's (the trial of
// the files as they are). Errors: why not, the daemon's own lines quoted,
// and what to do. now may be nothing where the files as they are do not
// matter (nothing to compare).
Result<void> judgeContainerdTrial(const ContainerdTrial* now, const ContainerdTrial& candidate,
                                  const TrialWants& wants);

// Whether the trial's CRI service has CDI on: its own configuration's
// enableCDI (the verbose Status of containerd 1.7 and 2 reports it), else
// enable_cdi in the trial daemon's dump of the same files. Nothing where the
// trial cannot tell: the CRI plugin did not load, or neither says.
std::optional<bool> trialCdi(const ContainerdTrial& trial);

// The daemon's lines of a trial, one per line and indented, for a message.
std::string quotedDaemonLines(const ContainerdTrial& trial, size_t limit = 6);

// ---- the engine

// The trial input of a plan: every step's file as the plan leaves it, and
// what the distribution renders from it; the layout's containerd
// (nodeLayout(), node/routes/layout.h) runs it.
ContainerdTrialInput trialInput(const NodePaths& paths, const Plan& plan);

// Runs the trial of the files as they are, then of the plan, judges them
// (judgeContainerdTrial), and only then writes the plan through tx,
// adding each step's lines (with its backup) to outcome. Returns the trial
// of the plan; an empty plan is not tried (nothing). Errors: the
// judgement's, prefixed with "the change is refused, nothing was written";
// those of the trial and of tx.
Result<std::optional<ContainerdTrial>> proveAndWrite(const NodePaths& paths, const Plan& plan,
                                                     const TrialWants& wants, Transaction& tx,
                                                     Outcome& outcome);

}  // namespace mervane::node
