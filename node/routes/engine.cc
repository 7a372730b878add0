/*
 * Decides whether a planned change to containerd's or Docker's configuration may go ahead. For
 * containerd, proveAndWrite tries the files as they are, then the plan's files, passes both
 * results to judgeContainerdTrial, and touches the transaction only once that judgement holds. The
 * judgement goes from coarse failures to fine ones, so its later tests build on a daemon that
 * started and loaded its CRI plugin. Docker's side ends at a verdict, which proveDockerConfig
 * returns to a caller that does its own writing. Three process-wide runner pointers choose between
 * a substitute and the real trial or query.
 */
#include "node/routes/engine.h"

#include <unistd.h>

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <set>

#include "node/documents/formats.h"
#include "node/routes/layout.h"
#include "node/routes/route_parts.h"
#include "node/system/grpc.h"
#include "node/system/transaction.h"

namespace mervane::node {

namespace json = boost::json;

namespace {

// Null selects the node's own implementation, and the choice is made at each call, so a
// replacement counts from the next call on. These are plain globals without a lock: set them while
// no other thread runs a trial or a query.
ContainerdTrialRunner gRunner = nullptr;
DockerTrialRunner gDockerRunner = nullptr;
RunningHandlersRunner gRunningRunner = nullptr;

// The handlers a CRI service's configuration names (containerd.runtimes).
std::optional<std::vector<std::string>> askRunning(const std::string& socket) {
  // A socket path that does not exist is answered here, before a call is attempted.
  if (::access(socket.c_str(), F_OK) != 0) return std::nullopt;
  // The limit is a point on the steady clock, so a change of the wall clock neither shortens nor
  // stretches the five seconds.
  grpc::CallLimits limits{std::chrono::steady_clock::now() + std::chrono::seconds(5)};
  auto answer =
      grpc::unaryCall(socket, "/runtime.v1.RuntimeService/Status", grpc::statusRequest(), limits);
  if (!answer) return std::nullopt;
  auto status = grpc::decodeStatusResponse(*answer);
  if (!status) return std::nullopt;
  std::vector<std::string> names;
  // The "config" entry is itself JSON text. If it is missing, does not parse or has no runtimes
  // object, the names simply stay out, and the handler list below can still supply some.
  if (auto c = status->info.find("config"); c != status->info.end()) {
    if (auto cfg = parseJsonObject(c->second, "the CRI configuration")) {
      auto runtimes = valueAt(*cfg, {"containerd", "runtimes"});
      if (runtimes && runtimes->is_object())
        for (const auto& m : runtimes->as_object()) names.emplace_back(m.key());
    }
  }
  // CRI uses an empty name for the default handler, which is no name a caller could look for.
  for (const auto& h : status->handlers)
    if (!h.empty()) names.push_back(h);
  // Both sources may name the same handler, and std::unique drops only neighbouring repeats, so
  // the sort has to come first: runc, mervane, runc becomes mervane, runc.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  // The list may be empty here, which means the service answered but named no handler; an absent
  // result means there was no usable answer.
  return names;
}

// A prefix test: allowed a.b covers a.b and a.b.c, but not a alone. An empty allowed key would
// cover everything.
bool within(const Key& key, const std::vector<Key>& allowed) {
  for (const Key& a : allowed) {
    // The size comparison must stay first, since std::equal would otherwise read past the end of a
    // shorter key.
    if (key.size() >= a.size() && std::equal(a.begin(), a.end(), key.begin())) return true;
  }
  return false;
}

// Walks both values in step; a null pointer stands for a key missing on that side. The path in at
// is one shared buffer, so each push needs its pop before the next name is taken.
void differences(const json::value* a, const json::value* b, Key& at,
                 const std::vector<Key>& allowed, std::vector<std::string>& out, size_t limit) {
  if (out.size() >= limit || within(at, allowed)) return;
  if (a && b && a->is_object() && b->is_object()) {
    // The union of both sides' names visits a shared key once and finds keys that were added or
    // removed. Being sorted, it also gives the messages a stable order.
    std::set<std::string> names;
    for (const auto& m : a->as_object()) names.insert(std::string(m.key()));
    for (const auto& m : b->as_object()) names.insert(std::string(m.key()));
    for (const auto& name : names) {
      at.push_back(name);
      differences(a->as_object().if_contains(name), b->as_object().if_contains(name), at, allowed,
                  out, limit);
      at.pop_back();
    }
    return;
  }
  // A key that is there on one side only, with a zero value, reads the same
  // to the daemon.
  auto zero = [](const json::value* v) {
    if (!v || v->is_null()) return true;
    json::value w = withoutZeroValues(*v);
    return (w.is_string() && w.as_string().empty()) || (w.is_int64() && w.as_int64() == 0) ||
           (w.is_bool() && !w.as_bool()) || (w.is_array() && w.as_array().empty()) ||
           (w.is_object() && w.as_object().empty());
  };
  // Two zero values match even when their types differ, so a key going from absent to false is not
  // reported, while absent to true gives "key (not set -> true)". Otherwise both sides must exist
  // and be equal once their zero values are stripped.
  bool same = zero(a) && zero(b);
  if (!same && a && b) same = withoutZeroValues(*a) == withoutZeroValues(*b);
  if (!same) {
    out.push_back(keyText(at) + " (" + (a ? json::serialize(*a) : "not set") + " -> " +
                  (b ? json::serialize(*b) : "not set") + ")");
  }
}

bool hasHandler(const ContainerdTrial& trial) {
  return std::find(trial.handlers.begin(), trial.handlers.end(), kHandlerName) !=
         trial.handlers.end();
}

}  // namespace

std::optional<bool> trialCdi(const ContainerdTrial& trial) {
  if (!trial.criLoaded) return std::nullopt;
  // A value that is not a boolean does not settle the question; the search moves on to the dump.
  if (const json::value* on = trial.criConfig.if_contains("enableCDI"); on && on->is_bool())
    return on->as_bool();
  // The trial daemon's dump of the same files, in either layout.
  for (const CriLayout* layout : {&kLayout2, &kLayout3}) {
    auto on = valueAt(trial.effective, criKey(*layout, {"enable_cdi"}));
    if (on && on->is_bool()) return on->as_bool();
  }
  return std::nullopt;
}

// Hand the returned pointer back to this function to restore the earlier runner.
ContainerdTrialRunner setContainerdTrialRunner(ContainerdTrialRunner runner) {
  return std::exchange(gRunner, runner);
}

Result<ContainerdTrial> runContainerdTrial(const ContainerdTrialInput& input) {
  return gRunner ? gRunner(input) : tryContainerdFiles(input);
}

RunningHandlersRunner setRunningHandlersRunner(RunningHandlersRunner runner) {
  return std::exchange(gRunningRunner, runner);
}

std::optional<std::vector<std::string>> runningHandlers(const std::string& socket) {
  return gRunningRunner ? gRunningRunner(socket) : askRunning(socket);
}

DockerTrialRunner setDockerTrialRunner(DockerTrialRunner runner) {
  return std::exchange(gDockerRunner, runner);
}

Result<void> proveDockerConfig(const std::string& daemonJsonPath, const std::string& content) {
  constexpr int kSeconds = 20;
  auto trial = gDockerRunner ? gDockerRunner(daemonJsonPath, content, kSeconds)
                             : tryDockerConfig(daemonJsonPath, content, kSeconds);
  if (!trial) return trial.error();
  // This must precede the test of valid: a trial that never ran says nothing about the file, and
  // its message gives the reason instead of blaming the content.
  if (!trial->ran) {
    return Error("Docker's trial of " + daemonJsonPath + " could not run (" + trial->why +
                 "), and a change no trial has proven is not made: fix what stops the trial and "
                 "run mervane-node again");
  }
  if (!trial->valid) {
    std::string lines;
    for (const auto& l : trial->daemonLines) lines += "\n  dockerd: " + l;
    return Error("dockerd refuses " + daemonJsonPath +
                 " with the change; correct the file, then "
                 "run mervane-node again" +
                 lines);
  }
  return {};
}

std::vector<std::string> effectiveDifference(const json::object& now, const json::object& candidate,
                                             const std::vector<Key>& allowed, size_t limit) {
  std::vector<std::string> out;
  // The walk takes JSON values, so both objects are copied into one. With a limit of 0 it stops at
  // once and the result is empty whatever differs.
  json::value a = now, b = candidate;
  Key at;
  differences(&a, &b, at, allowed, out, limit);
  return out;
}

std::string quotedDaemonLines(const ContainerdTrial& trial, size_t limit) {
  std::string out;
  // Keeps the tail: with 10 lines and a limit of 6, it starts at index 4. The comparison guards
  // the unsigned subtraction, which would wrap for a trial with fewer lines than the limit.
  size_t from = trial.daemonLines.size() > limit ? trial.daemonLines.size() - limit : 0;
  for (size_t i = from; i < trial.daemonLines.size(); ++i)
    out += "\n  containerd: " + trial.daemonLines[i];
  return out;
}

Result<void> judgeContainerdTrial(const ContainerdTrial* now, const ContainerdTrial& candidate,
                                  const TrialWants& wants) {
  const std::string& route = wants.route;
  if (!candidate.ran) {
    return Error("containerd's trial of the changed files could not run (" + candidate.why +
                 "), and a change no trial has proven is not made: fix what stops the trial and "
                 "run mervane-node again, or set " +
                 route + " up by hand (docs/containerd.md)");
  }
  if (now && !now->ran) {
    return Error("containerd's trial of the files as they are could not run (" + now->why +
                 "): fix what stops the trial and run mervane-node again");
  }
  if (!candidate.missingImports.empty()) {
    return Error("containerd does not start with the changed files: an import names no file (" +
                 candidate.missingImports.front() +
                 "); create it or remove it from imports, then run mervane-node again" +
                 quotedDaemonLines(candidate));
  }
  if (!candidate.started) {
    return Error("containerd does not start with the changed files" +
                 (candidate.why.empty() ? std::string() : " (" + candidate.why + ")") +
                 quotedDaemonLines(candidate));
  }
  if (!candidate.criLoaded) {
    return Error(
        "containerd's CRI plugin does not load with the changed files, and no pod would start" +
        quotedDaemonLines(candidate));
  }
  // Only newly ignored keys count: if today's trial ignores x and the candidate's ignores x and y,
  // just y is reported. Without a trial to compare with, each ignored key is held against the
  // change.
  std::vector<std::string> ignored;
  for (const auto& key : candidate.ignoredKeys) {
    if (!now ||
        std::find(now->ignoredKeys.begin(), now->ignoredKeys.end(), key) == now->ignoredKeys.end())
      ignored.push_back(key);
  }
  if (!ignored.empty()) {
    std::string list;
    for (const auto& k : ignored) list += (list.empty() ? "" : ", ") + k;
    return Error("containerd would ignore keys with the changed files that it reads today (" +
                 list +
                 "): the files mix configuration versions (a version 2 file beside a version 3 "
                 "one); write them in one version, then run mervane-node again" +
                 quotedDaemonLines(candidate));
  }
  // An empty handler list is meaningful evidence here because the CRI plugin is already known to
  // have loaded. HandlerAfter::Any passes this test and the next.
  if (wants.handler == HandlerAfter::Present && !hasHandler(candidate)) {
    std::string list;
    for (const auto& h : candidate.handlers) list += (list.empty() ? "" : ", ") + h;
    return Error("containerd's CRI service does not report the handler " +
                 std::string(kHandlerName) +
                 " with the changed files (it reports: " + (list.empty() ? "none" : list) +
                 "): the file mervane-node would write is not the one whose CRI settings "
                 "containerd uses" +
                 quotedDaemonLines(candidate));
  }
  if (wants.handler == HandlerAfter::Absent && hasHandler(candidate)) {
    return Error("containerd's CRI service still reports the handler " + std::string(kHandlerName) +
                 " without the route's table: another file of the configuration sets it");
  }
  // CDI as the trial's CRI service runs it: what a container asking for
  // mervane.dev/bundle=all meets. Where the trial cannot tell, the dump's
  // value (proven before the trial) stands.
  if (auto on = trialCdi(candidate); wants.cdi && on && *on != *wants.cdi) {
    // The trial contradicts the wanted value at this point, so wanting CDI on means it was found
    // off, and the message after this block covers the reverse.
    if (*wants.cdi) {
      return Error(
          "containerd's CRI service has CDI off with the changed files (enableCDI = false in "
          "its trial): the file mervane-node would write is not the one whose CRI settings "
          "containerd uses" +
          quotedDaemonLines(candidate));
    }
    return Error(
        "containerd's CRI service still has CDI on without " + route +
        "'s keys (enableCDI = true in its trial): another file of the configuration sets "
        "enable_cdi = true, or this containerd has CDI on by default; take enable_cdi out of "
        "that file (or set it to false), then run mervane-node disable " +
        route + " again");
  }
  // This comparison comes last, so a failure with a more specific explanation is reported first.
  // The message lists no more differences than effectiveDifference's default limit of 8.
  if (now) {
    auto diff = effectiveDifference(now->effective, candidate.effective, wants.routeKeys);
    if (!diff.empty()) {
      std::string list;
      for (const auto& d : diff) list += "\n  " + d;
      return Error("the change would alter containerd's effective configuration beyond " + route +
                   "'s own keys:" + list);
    }
  }
  return {};
}

ContainerdTrialInput trialInput(const NodePaths& paths, const Plan& plan) {
  ContainerdTrialInput input;
  input.binary = nodeLayout().binary;
  input.config = paths.containerdConfig;
  // A step without text is entered as well, so the trial sees that file as gone. Rendered files
  // are assigned afterwards and win if a path is in both.
  for (const auto& step : plan.steps) input.files[step.path] = step.text;
  for (const auto& [path, text] : plan.rendered) input.files[path] = text;
  return input;
}

Result<std::optional<ContainerdTrial>> proveAndWrite(const NodePaths& paths, const Plan& plan,
                                                     const TrialWants& wants, Transaction& tx,
                                                     Outcome& outcome) {
  if (plan.empty()) return std::optional<ContainerdTrial>();
  // Its files map stays empty: no replacements, just the configuration already on the node.
  ContainerdTrialInput asIs;
  asIs.binary = nodeLayout().binary;
  asIs.config = paths.containerdConfig;
  auto now = runContainerdTrial(asIs);
  if (!now) return now.error();
  auto candidate = runContainerdTrial(trialInput(paths, plan));
  if (!candidate) return candidate.error();
  if (auto j = judgeContainerdTrial(&*now, *candidate, wants); !j) {
    return Error::wrap("the change is refused, nothing was written", j.error());
  }
  // Follows the plan's order, because a file may have to exist before another names it. An error
  // midway returns at once, with the earlier steps already passed to tx and their lines already in
  // outcome.
  for (const auto& step : plan.steps) {
    Result<std::string> backup =
        step.text ? tx.write(step.path, *step.text, step.mode) : tx.remove(step.path);
    if (!backup) return backup.error();
    for (const auto& line : step.lines) outcome.lines.push_back(withBackup(line, *backup));
  }
  return std::optional<ContainerdTrial>(std::move(*candidate));
}

}  // namespace mervane::node
