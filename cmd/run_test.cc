// The run sequence with stand-ins for the bind plan and the mount transfer:
// what reaches them, in which order, and what comes back.
#include "cmd/run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/fd.h"
#include "tests/support/tree.h"

namespace mervane {
namespace {

using testsupport::Kind;

// Stand-ins that record their calls; mount call number failAt (1-based)
// fails with "<errno text>" when set.
struct FakeSteps {
  Result<BindPlan> plan = BindPlan{};
  // 0 means that no call fails, since the count it is compared with is at least 1 by then.
  int failAt = 0;
  bool planAsked = false;
  std::vector<std::string> mounts;  // "pid src rootfs dst"
  std::vector<std::string> owners;  // "uid gid", "-" for an absent id

  // Both functions hold a pointer to this object, so it has to stay in place and outlive the
  // RunSteps it returns. That is also how a test can read the recorded calls after the run.
  RunSteps steps() {
    return RunSteps{
        .resolveBinds = [this]() -> Result<BindPlan> {
          planAsked = true;
          return plan;
        },
        .mountInContainerNS = [this](std::uint32_t pid, std::string_view src,
                                     std::string_view rootfs, std::string_view dst,
                                     const DirOwner& owner) -> Result<void> {
          // The views point into strings local to run, which are gone once it returns, so the text
          // is copied.
          mounts.push_back(std::to_string(pid) + " " + std::string(src) + " " +
                           std::string(rootfs) + " " + std::string(dst));
          // An absent id becomes "-", which keeps it apart from host id 0.
          auto id = [](const std::optional<std::uint32_t>& v) {
            return v ? std::to_string(*v) : std::string("-");
          };
          owners.push_back(id(owner.uid) + " " + id(owner.gid));
          // Tested after the call is recorded, so the size is this call's own number, counted from
          // 1: with failAt 3 the third call is in mounts and then fails.
          if (static_cast<int>(mounts.size()) == failAt) return Error::sys(EROFS);
          return {};
        },
    };
  }
};

// Runs with state on a pipe (closed after writing).
Result<std::string> runWith(const std::string& state, FakeSteps& fake) {
  int fds[2];
  // Trouble in the set-up is thrown, because the ASSERT macros cannot be used in a function that
  // returns a value.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  Fd r(fds[0]), w(fds[1]);
  // Nothing reads the pipe yet, so the state has to fit into its buffer or this write would block
  // for good. The short JSON texts used here do.
  if (::write(w.get(), state.data(), state.size()) != static_cast<ssize_t>(state.size())) {
    throw std::runtime_error("write");
  }
  // The reader sees the end of input only when the last write end is closed. With w still open, a
  // read to the end would wait forever, as run is called on this same thread.
  w.reset();
  return run(r.get(), fake.steps());
}

const BindPlan kPlan = {
    {"/run/nvidia-bundle/lib/libalpha.so.1", "/usr/lib/libalpha.so.1"},
    {"/opt/drv/libbeta.so.550", "/usr/lib/libbeta.so.1"},
    {"/run/nvidia-bundle/lib/libgamma.so", "/usr/lib/libgamma.so"},
    {"/run/nvidia-bundle/nvidia-smi", "/usr/local/bin/nvidia-smi"},
};

// The framework makes a new fixture object for each test, so each has its own directory and may
// rewrite config.json without touching the others.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::buildTree(dir_.path(),
                           {{"b/config.json", Kind::File, R"({"root":{"path":"rootfs"}})"}});
  }
  // The pid goes in without quotes and so becomes a JSON number; passing it as text allows any
  // value, up to the ends of the 64-bit range. The id is inserted as it is and must not contain
  // characters that JSON would need escaped.
  std::string state(const std::string& id, const std::string& pid) {
    return R"({"id":")" + id + R"(","pid":)" + pid + R"(,"bundle":")" + dir_.path() + "/b\"}";
  }
  std::string rootfs() { return dir_.path() + "/b/rootfs"; }

  testsupport::TempDir dir_;
};

TEST_F(RunTest, InjectsEveryBindInPlanOrderAndSummarises) {
  FakeSteps fake;
  fake.plan = kPlan;
  auto got = runWith(state("c1", "4242"), fake);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "injected 4 files into container c1 (pid 4242, rootfs " + rootfs() + ")");
  std::vector<std::string> want;
  // The expected calls are built by walking the plan, and the vectors are compared whole, so a
  // missing, extra or reordered bind fails.
  for (const bind& b : kPlan) want.push_back("4242 " + b.src + " " + rootfs() + " " + b.dst);
  EXPECT_EQ(fake.mounts, want);
}

// The host ids that the container's id 0 maps to in config.json reach every
// bind as the owner of the directories it creates.
TEST_F(RunTest, OwnerFromTheIdMappingsReachesEveryBind) {
  // linuxKey begins with a comma because it is spliced in after the root member; left empty, the
  // document is just {"root":{"path":"rootfs"}}.
  struct Row {
    std::string name, linuxKey, want;
  };
  const std::vector<Row> rows = {
      {"no linux", "", "- -"},
      {"no mappings", R"(,"linux":{"namespaces":[{"type":"user"}]})", "- -"},
      {"empty mappings", R"(,"linux":{"uidMappings":[],"gidMappings":null})", "- -"},
      {"both map id 0",
       R"(,"linux":{"uidMappings":[{"containerID":0,"hostID":100000,"size":65536}],)"
       R"("gidMappings":[{"containerID":0,"hostID":200000,"size":65536}]})",
       "100000 200000"},
      {"id 0 not mapped",
       R"(,"linux":{"uidMappings":[{"containerID":1,"hostID":100000,"size":65535}],)"
       R"("gidMappings":[{"containerID":0,"hostID":100000,"size":0}]})",
       "- -"},
      {"uid mapped, gid not",
       R"(,"linux":{"uidMappings":[{"containerID":1000,"hostID":5,"size":1},)"
       R"({"containerID":0,"hostID":4000,"size":1}]})",
       "4000 -"},
  };
  for (const Row& r : rows) {
    testsupport::writeFile(dir_.path() + "/b/config.json",
                           R"({"root":{"path":"rootfs"})" + r.linuxKey + "}");
    FakeSteps fake;
    fake.plan = BindPlan{{"/s", "/usr/lib/s"}, {"/t", "/usr/local/bin/t"}};
    auto got = runWith(state("c", "9"), fake);
    ASSERT_TRUE(got) << r.name << ": " << got.error().message();
    // The plan has two binds, so the same owner is expected twice. The uid and gid are looked up
    // separately, which is why one row gives "4000 -".
    EXPECT_EQ(fake.owners, std::vector<std::string>(2, r.want)) << r.name;
  }
}

// 4294967297 is 2^32 + 1, so its low 32 bits are 1. The lowest 64-bit number has low bits of 0 and
// still reaches the mounts, because run compares the full value with 0 before cutting it. The
// summary prints the full signed value in every row.
TEST_F(RunTest, PidReachesTheMountsAsItsLow32Bits) {
  struct Row {
    std::string pid, wantMount, wantSummary;
  };
  const std::vector<Row> rows = {
      {"-1", "4294967295", "-1"},
      {"4294967297", "1", "4294967297"},
      {"-9223372036854775808", "0", "-9223372036854775808"},
      {"2147483648", "2147483648", "2147483648"},
  };
  for (const Row& r : rows) {
    FakeSteps fake;
    fake.plan = BindPlan{{"/s", "/usr/lib/s"}};
    auto got = runWith(state("c", r.pid), fake);
    ASSERT_TRUE(got) << r.pid << ": " << got.error().message();
    // The element is indexed next, so an empty list has to end the test first.
    ASSERT_EQ(fake.mounts.size(), 1u) << r.pid;
    EXPECT_EQ(fake.mounts[0], r.wantMount + " /s " + rootfs() + " /usr/lib/s") << r.pid;
    EXPECT_EQ(*got, "injected 1 files into container c (pid " + r.wantSummary + ", rootfs " +
                        rootfs() + ")")
        << r.pid;
  }
}

// A relative bundle is read from the working directory, and so is a relative
// root filesystem: it reaches the mounts joined to the working directory
// (entering the container's namespace would move the working directory to
// that namespace's root), while the summary shows it as config.json gave it.
TEST_F(RunTest, RelativeRootfsReachesTheMountsFromTheWorkingDirectory) {
  // wantSummary and wantMount differ when the bundle and the root path are both relative. From
  // sub, the bundle ../b/ gives ../b/rootfs for the summary; joined to the working directory and
  // cleaned, the mounts get b/rootfs beneath the temporary directory.
  struct Row {
    std::string name, cwd, bundle, rootPath, wantSummary, wantMount;
  };
  testsupport::buildTree(dir_.path(), {{"sub", Kind::Dir, ""}});
  const std::string d = dir_.path();
  const std::vector<Row> rows = {
      {"bundle and root relative", d, "b", "rootfs", "b/rootfs", d + "/b/rootfs"},
      {"bundle with ..", d + "/sub", "../b/", "rootfs", "../b/rootfs", d + "/b/rootfs"},
      {"root with ..", d, "./b", "../sub/r", "sub/r", d + "/sub/r"},
      {"root absolute", d, "b", "/abs/rootfs", "/abs/rootfs", "/abs/rootfs"},
      {"bundle absolute", "/", d + "/b", "rootfs", d + "/b/rootfs", d + "/b/rootfs"},
  };
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  for (const Row& r : rows) {
    testsupport::writeFile(d + "/b/config.json", R"({"root":{"path":")" + r.rootPath + "\"}}");
    FakeSteps fake;
    fake.plan = BindPlan{{"/s", "/usr/lib/s"}};
    ASSERT_EQ(::chdir(r.cwd.c_str()), 0) << r.name;
    auto got = runWith(R"({"id":"c1","pid":42,"bundle":")" + r.bundle + "\"}", fake);
    ASSERT_EQ(::chdir(old), 0);
    ASSERT_TRUE(got) << r.name << ": " << got.error().message();
    EXPECT_EQ(*got, "injected 1 files into container c1 (pid 42, rootfs " + r.wantSummary + ")")
        << r.name;
    EXPECT_EQ(fake.mounts, std::vector<std::string>{"42 /s " + r.wantMount + " /usr/lib/s"})
        << r.name;
  }
}

// An empty id is not an error; it leaves two blanks in a row in the summary.
TEST_F(RunTest, EmptyIdStillSummarises) {
  FakeSteps fake;
  fake.plan = kPlan;
  auto got = runWith(state("", "7"), fake);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "injected 4 files into container  (pid 7, rootfs " + rootfs() + ")");
}

TEST_F(RunTest, FirstFailingBindEndsTheRun) {
  FakeSteps fake;
  fake.plan = kPlan;
  fake.failAt = 3;
  auto got = runWith(state("c1", "42"), fake);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "inject /run/nvidia-bundle/lib/libgamma.so -> /usr/lib/libgamma.so: "
            "read-only file system");
  ASSERT_NE(got.error().cause(), nullptr);
  EXPECT_EQ(got.error().rootErrno(), EROFS);
  EXPECT_EQ(fake.mounts.size(), 3u);  // the fourth is not tried
}

// The error is built in two layers, to show that run hands back the whole text without a prefix of
// its own.
TEST_F(RunTest, PlanErrorPassesUnchanged) {
  FakeSteps fake;
  fake.plan = Error::wrap("resolve bundle nvidia-smi",
                          Error::path("lstat", "/run/nvidia-bundle/nvidia-smi", ENOENT));
  auto got = runWith(state("c1", "42"), fake);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "resolve bundle nvidia-smi: lstat /run/nvidia-bundle/nvidia-smi: no such file or "
            "directory");
  EXPECT_TRUE(fake.mounts.empty());
}

// The plan keeps its default here. Having nothing to mount counts as success, and the summary says
// 0 files.
TEST_F(RunTest, AnEmptyPlanInjectsNothing) {
  FakeSteps fake;
  auto got = runWith(state("c1", "42"), fake);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "injected 0 files into container c1 (pid 42, rootfs " + rootfs() + ")");
}

// Each test stops the run before the plan is asked for.
TEST_F(RunTest, StopsBeforeThePlan) {
  // The /nonexistent rows prove the order of the checks: if the bundle were looked at before the
  // pid, they would report a failed open. The row with pid -5 shows the reverse, as a negative pid
  // passes and the run stops at the empty bundle.
  struct Row {
    std::string name, state, want;
  };
  const std::vector<Row> rows = {
      {"empty stdin", "", "decode hook state from stdin: unexpected end of input"},
      {"malformed", "{\"pid\":", "decode hook state from stdin: unexpected end of input"},
      {"wrong type", R"({"pid":"42"})",
       "decode hook state from stdin: pid: want a signed 64-bit integer, got string"},
      {"pid zero", R"({"pid":0,"bundle":"/nonexistent"})", "hook state has no container pid"},
      {"pid null", R"({"pid":null,"bundle":"/nonexistent"})", "hook state has no container pid"},
      {"pid absent", R"({"bundle":"/nonexistent"})", "hook state has no container pid"},
      {"neither pid nor bundle", "{}", "hook state has no container pid"},
      {"top-level null", "null", "hook state has no container pid"},
      {"no bundle", R"({"pid":1})", "hook state has no bundle path"},
      {"empty bundle", R"({"pid":-5,"bundle":""})", "hook state has no bundle path"},
      {"no config.json", R"({"pid":1,"bundle":")" + dir_.path() + "/nothing\"}",
       "read config.json: open " + dir_.path() + "/nothing/config.json: no such file or directory"},
  };
  for (const Row& r : rows) {
    FakeSteps fake;
    // A plan with binds in it makes the check on mounts mean something: a run that went too far
    // would record calls, which an empty plan would hide.
    fake.plan = kPlan;
    auto got = runWith(r.state, fake);
    ASSERT_FALSE(got) << r.name;
    EXPECT_EQ(got.error().message(), r.want) << r.name;
    EXPECT_FALSE(fake.planAsked) << r.name;
    EXPECT_TRUE(fake.mounts.empty()) << r.name;
  }
}

}  // namespace
}  // namespace mervane
