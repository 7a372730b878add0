// The engine's judgement of a change, one row per shape of a node's
// containerd configuration (each containerd release Debian has, by config
// version, imports, drop-in versions and operator edits), the daemon's trial
// stood in by recorded answers: what the trial of the files as they are and
// of the candidate reported, and whether the change may be written.
#include "node/routes/engine.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "node/routes/containerd.h"

namespace mervane::node {
namespace {

namespace json = boost::json;

// A recorded answer: the members of ContainerdTrial as JSON, "effective" as
// the dump's tree.
ContainerdTrial answer(const char* text) {
  json::object o = json::parse(text).as_object();
  ContainerdTrial t;
  // A list that is not in the text comes out empty, so a row that gives no "ignored" stands for a
  // trial that ignored nothing.
  auto strings = [&](const char* name) {
    std::vector<std::string> out;
    if (auto* v = o.if_contains(name))
      for (const auto& e : v->as_array()) out.emplace_back(e.as_string());
    return out;
  };
  // ran, started and cri count as true when left out, so a row spells out just what went wrong:
  // {"cri": false} is a trial that ran and whose daemon started, but without its CRI plugin.
  t.ran = !o.contains("ran") || o.at("ran").as_bool();
  t.why = o.contains("why") ? std::string(o.at("why").as_string()) : "";
  t.started = !o.contains("started") || o.at("started").as_bool();
  t.criLoaded = !o.contains("cri") || o.at("cri").as_bool();
  t.handlers = strings("handlers");
  t.ignoredKeys = strings("ignored");
  t.missingImports = strings("missing");
  t.daemonLines = strings("lines");
  if (auto* e = o.if_contains("effective")) t.effective = e->as_object();
  if (auto* c = o.if_contains("criConfig")) t.criConfig = c->as_object();
  return t;
}

// The effective configurations the rows compare, in the two dumps' layouts.
constexpr const char* kV2Runc =
    R"({"version": 2, "plugins": {"io.containerd.grpc.v1.cri": {"containerd": {
        "default_runtime_name": "runc", "runtimes": {"runc": {"runtime_type": "io.containerd.runc.v2"}}}}}})";
// Differs from kV2Runc by the mervane table alone. Going from one to the other therefore changes
// nothing outside the route's own keys, in either direction, which is what the accepted enable and
// disable rows rely on.
constexpr const char* kV2Handler =
    R"({"version": 2, "plugins": {"io.containerd.grpc.v1.cri": {"containerd": {
        "default_runtime_name": "runc", "runtimes": {"runc": {"runtime_type": "io.containerd.runc.v2"},
        "mervane": {"runtime_type": "io.containerd.runc.v2", "base_runtime_spec": "/b.json"}}}}}})";
// The log line size of 12345 plays the operator's setting. The two version 3 trees below both add
// the handler: one has 16384 in its place, so the setting is lost, and the other keeps 12345.
constexpr const char* kV3Log12345 =
    R"({"version": 3, "plugins": {"io.containerd.cri.v1.runtime": {"max_container_log_line_size": 12345,
        "containerd": {"runtimes": {"runc": {"runtime_type": "io.containerd.runc.v2"}}}}}})";
constexpr const char* kV3Log16384Handler =
    R"({"version": 3, "plugins": {"io.containerd.cri.v1.runtime": {"max_container_log_line_size": 16384,
        "containerd": {"runtimes": {"runc": {"runtime_type": "io.containerd.runc.v2"},
        "mervane": {"runtime_type": "io.containerd.runc.v2"}}}}}})";
constexpr const char* kV3Log12345Handler =
    R"({"version": 3, "plugins": {"io.containerd.cri.v1.runtime": {"max_container_log_line_size": 12345,
        "containerd": {"runtimes": {"runc": {"runtime_type": "io.containerd.runc.v2"},
        "mervane": {"runtime_type": "io.containerd.runc.v2"}}}}}})";

// Puts the further members after the tree. With "handlers": ["runc"] as rest the result is
// {"effective": ..., "handlers": ["runc"]}; an empty rest adds no comma, since the parser would
// reject a trailing one.
std::string wrapped(const char* effective, const std::string& rest) {
  return std::string(R"({"effective": )") + effective + (rest.empty() ? "" : ", " + rest) + "}";
}

// The two answers are std::string because wrapped() builds them at run time; the other texts are
// literals and can stay pointers.
struct Row {
  const char* shape;
  std::string now;        // the answer for the files as they are
  std::string candidate;  // the answer for the candidate files
  // Present in the rows that add the route, Absent in those that take it away.
  HandlerAfter handler;
  // Used for the path of the handler's table. It has to match the version of the trees in the row,
  // or the exempted path would name a table they do not have.
  const CriLayout* dump;  // the layout the effective configuration is in
  const char* refusal;    // "" where the change may be written; else a part of the error
};

TEST(Engine, TheTrialJudgesEachShape) {
  // The reported handlers are given apart from the effective tree, as the trial holds them in
  // separate members. A row must therefore keep the two in step itself.
  const std::string handlers = R"("handlers": ["mervane", "runc"])";
  const std::string runcOnly = R"("handlers": ["runc"])";
  // In the second row both answers are the same tree with runc alone. Nothing is lost, yet the
  // change is refused because the wanted handler is not reported. In the fifth row the same key is
  // ignored before and after, so it does not count against the change.
  const Row rows[] = {
      {"containerd 1.6.20, version 2, one file: the handler comes", wrapped(kV2Runc, runcOnly),
       wrapped(kV2Handler, handlers), HandlerAfter::Present, &kLayout2, ""},
      {"containerd 1.7.24, version 2, an import's CRI section replaces config.toml's whole: the "
       "handler in config.toml is not read",
       wrapped(kV2Runc, runcOnly), wrapped(kV2Runc, runcOnly), HandlerAfter::Present, &kLayout2,
       "does not report the handler mervane with the changed files (it reports: runc)"},
      {"containerd 2.1.9, version 3 config.toml, the operator's version 2 drop-in: a version 3 "
       "drop-in read last drops the operator's keys",
       wrapped(kV3Log12345, runcOnly),
       wrapped(kV3Log16384Handler,
               handlers +
                   R"(, "ignored": ["io.containerd.grpc.v1.cri restrict_oom_score_adj"],
                   "lines": ["level=warning msg=\"Ignoring unknown key in TOML for plugin\" key=restrict_oom_score_adj plugin=io.containerd.grpc.v1.cri"])"),
       HandlerAfter::Present, &kLayout3,
       "ignore keys with the changed files that it reads today "
       "(io.containerd.grpc.v1.cri restrict_oom_score_adj)"},
      {"containerd 2.1.9, the operator's setting changed although no key is reported ignored",
       wrapped(kV3Log12345, runcOnly), wrapped(kV3Log16384Handler, handlers), HandlerAfter::Present,
       &kLayout3,
       "plugins.\"io.containerd.cri.v1.runtime\".max_container_log_line_size (12345 -> 16384)"},
      {"containerd 2.1.9, Debian's version 2 config.toml and a version 3 drop-in: keys ignored "
       "already are no new fault of the change",
       wrapped(kV3Log12345, runcOnly + R"(, "ignored": ["io.containerd.grpc.v1.cri cni"])"),
       wrapped(kV3Log12345Handler, handlers + R"(, "ignored": ["io.containerd.grpc.v1.cri cni"])"),
       HandlerAfter::Present, &kLayout3, ""},
      {"containerd 2.1.9, a missing import: the daemon exits", wrapped(kV3Log12345, runcOnly),
       wrapped(kV3Log12345,
               R"("started": false, "missing": ["/etc/containerd/gone.toml"],
                  "lines": ["containerd: failed to load TOML: /etc/containerd/gone.toml: open /etc/containerd/gone.toml: no such file or directory"])"),
       HandlerAfter::Present, &kLayout3, "an import names no file (/etc/containerd/gone.toml)"},
      {"containerd 1.7.24 (Debian 13), disable leaves the operator's handler table without the "
       "runc table: the CRI plugin does not load",
       wrapped(kV2Handler, handlers),
       wrapped(
           kV2Runc,
           R"("cri": false, "lines": ["no corresponding runtime configured in containerd.runtimes for default runtime name"])"),
       HandlerAfter::Absent, &kLayout2, "CRI plugin does not load"},
      {"containerd 1.7.24, disable with the operator's sed in the handler's table: the handler "
       "is still there",
       wrapped(kV2Handler, handlers), wrapped(kV2Handler, handlers), HandlerAfter::Absent,
       &kLayout2, "still reports the handler mervane"},
      {"containerd 1.7.24, disable takes the table whole", wrapped(kV2Handler, handlers),
       wrapped(kV2Runc, runcOnly), HandlerAfter::Absent, &kLayout2, ""},
      {"a trial that cannot run is no pass", wrapped(kV2Runc, runcOnly),
       R"({"ran": false, "why": "containerd is not installed"})", HandlerAfter::Present, &kLayout2,
       "could not run (containerd is not installed)"},
  };
  for (const Row& row : rows) {
    // Adds the row's shape to any failure below, since the assertions are the same lines for every
    // row.
    SCOPED_TRACE(row.shape);
    ContainerdTrial now = answer(row.now.c_str());
    ContainerdTrial candidate = answer(row.candidate.c_str());
    TrialWants wants;
    wants.route = "containerd-handler";
    wants.handler = row.handler;
    // The paths the change may alter: the version, and the handler's own table in the CRI section
    // of the row's layout. Neighbouring keys are still compared, which is how 12345 -> 16384 gets
    // refused although the handler's table arrived as wanted.
    wants.routeKeys = {{"version"}, criKey(*row.dump, {"containerd", "runtimes", kHandlerName})};
    // The answer for the files as they are goes in too, because ignored keys and changed settings
    // are judged against it.
    auto verdict = judgeContainerdTrial(&now, candidate, wants);
    if (std::string(row.refusal).empty()) {
      // The message is streamed when the expectation fails, so error() is not asked of a verdict
      // that passed.
      EXPECT_TRUE(verdict) << verdict.error().message();
    } else {
      // ASSERT, not EXPECT, because the lines below read the error, which a passing verdict does
      // not have. It leaves the whole test, so the rows after a wrongly accepted one do not run.
      ASSERT_FALSE(verdict);
      // A part of the message is enough, so the words around it can change without touching the
      // rows.
      EXPECT_NE(verdict.error().message().find(row.refusal), std::string::npos)
          << verdict.error().message();
      // The daemon's own lines are quoted.
      for (const auto& line : candidate.daemonLines)
        EXPECT_NE(verdict.error().message().find(line), std::string::npos) << line;
    }
  }
}

// containerd-cdi judged by CDI in effect: what the trial's CRI service
// reports (enableCDI), else the trial daemon's dump; after disable it must be
// off, after enable on, and a trial that cannot tell decides nothing.
TEST(Engine, TheTrialJudgesCdiInEffect) {
  struct CdiRow {
    const char* shape;
    const char* candidate;
    bool wantOn;
    // Empty means the trial cannot tell, which is a different answer from false: with CDI wanted
    // off, both let the change through, but with it wanted on, false is refused.
    std::optional<bool> seen;  // trialCdi's answer
    const char* refusal;       // "" where the change may be written
  };
  // The rows fix the order of the sources. enableCDI in criConfig answers by itself; without it
  // the dump's enable_cdi is read, in the version 3 or the version 2 section. In the last row
  // enableCDI is true but the plugin did not load, so there is no answer and the refusal is about
  // the plugin.
  const CdiRow rows[] = {
      {"containerd 1.7.24, disable: CDI off in the trial's CRI service",
       R"({"criConfig": {"enableCDI": false}})", false, false, ""},
      {"containerd 1.7.24, disable while an operator's file sets enable_cdi = true",
       R"({"criConfig": {"enableCDI": true}})", false, true,
       "still has CDI on without containerd-cdi's keys (enableCDI = true in its trial)"},
      {"containerd 2.1.9, disable that takes the operator's enable_cdi = false out: on by "
       "default",
       R"({"criConfig": {"enableCDI": true, "cdiSpecDirs": ["/etc/cdi"]}})", false, true,
       "or this containerd has CDI on by default"},
      {"containerd 1.7.24, enable whose key lands in a file containerd does not read",
       R"({"criConfig": {"enableCDI": false}})", true, false, "has CDI off with the changed files"},
      {"no enableCDI from the CRI service: the dump's (version 3) says it is on",
       R"({"effective": {"plugins": {"io.containerd.cri.v1.runtime": {"enable_cdi": true}}}})",
       false, true, "still has CDI on"},
      {"no enableCDI from the CRI service: the dump's (version 2) says it is off",
       R"({"effective": {"plugins": {"io.containerd.grpc.v1.cri": {"enable_cdi": false}}}})", false,
       false, ""},
      {"the trial cannot tell: no judgement of CDI", R"({"effective": {}})", false, std::nullopt,
       ""},
      {"a CRI plugin that does not load tells nothing of CDI",
       R"({"cri": false, "criConfig": {"enableCDI": true}})", false, std::nullopt,
       "CRI plugin does not load"},
  };
  for (const CdiRow& row : rows) {
    SCOPED_TRACE(row.shape);
    ContainerdTrial candidate = answer(row.candidate);
    // Checked apart from the verdict, and with EXPECT so that the verdict is still tried. A
    // failure then shows whether the reading of CDI or the judgement of it went wrong.
    EXPECT_EQ(trialCdi(candidate), row.seen);
    TrialWants wants;
    wants.route = "containerd-cdi";
    wants.cdi = row.wantOn;
    // There is no answer for the files as they are here, so the candidate alone has to decide, and
    // a null first argument must be accepted.
    auto verdict = judgeContainerdTrial(nullptr, candidate, wants);
    if (std::string(row.refusal).empty()) {
      EXPECT_TRUE(verdict) << verdict.error().message();
    } else {
      // Stops before error() is read from a verdict that passed.
      ASSERT_FALSE(verdict);
      EXPECT_NE(verdict.error().message().find(row.refusal), std::string::npos)
          << verdict.error().message();
    }
  }
}

// The two trees differ in p.x and p.r.a. Besides that, z is an empty string found in a alone and n
// an empty array found in b alone; neither may show up as a difference.
TEST(Engine, EffectiveDifferenceLeavesTheRoutesKeysAndZeroValuesOut) {
  json::object a = json::parse(R"({"p": {"x": 1, "r": {"a": 1}, "z": ""}})").as_object();
  json::object b = json::parse(R"({"p": {"x": 2, "r": {"a": 2}, "n": []}})").as_object();
  // With p.r left out, x remains, written as its dotted path with the old and the new value.
  EXPECT_EQ(effectiveDifference(a, b, {{"p", "r"}}), std::vector<std::string>{"p.x (1 -> 2)"});
  // A path covers everything below it, so leaving out p leaves nothing to compare.
  EXPECT_EQ(effectiveDifference(a, b, {{"p"}}), std::vector<std::string>{});
  // Without exempted paths p.x and p.r.a both count, which makes 2; a result of 4 would mean that
  // the empty z and n were counted.
  EXPECT_EQ(effectiveDifference(a, b, {}).size(), 2u);
}

}  // namespace
}  // namespace mervane::node
