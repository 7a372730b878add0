// The built hook, run as a process, for each failure of the bind plan. The
// bundle is built at /run/nvidia-bundle inside the test's private tmpfs over
// /run, which the hook inherits with the test's mount namespace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/container.h"
#include "tests/support/privileged.h"
#include "tests/support/process.h"
#include "tests/support/tree.h"

namespace mervane {
namespace {

using testsupport::Entry;
using testsupport::Kind;

TEST(HookBindPlan, FailureLines) {
  MERVANE_REQUIRE_PRIVILEGED();
  struct Row {
    const char* name;
    std::vector<Entry> tree;  // beneath /run/nvidia-bundle
    std::string wantErr;      // the whole of stderr
  };
  const std::vector<Row> rows = {
      {"bundle not mounted",
       {},
       "mervane: read bundle lib dir /run/nvidia-bundle/lib (is the nvidia-bundle mounted?): "
       "open /run/nvidia-bundle/lib: no such file or directory\n"},
      {"dangling library entry",
       {{"lib/a.so", Kind::File, ""},
        {"lib/libalpha.so", Kind::Link, "/run/mervane-drv/libalpha.so.1"},
        {"nvidia-smi", Kind::File, ""}},
       "mervane: resolve bundle lib libalpha.so: lstat /run/mervane-drv: "
       "no such file or directory\n"},
      {"missing tool",
       {{"lib/a.so", Kind::File, ""}},
       "mervane: resolve bundle nvidia-smi: lstat /run/nvidia-bundle/nvidia-smi: "
       "no such file or directory\n"},
  };

  // A container bundle that gets the hook as far as the plan; the plan
  // fails before any namespace is entered, so the pid need only be set.
  testsupport::TempDir oci;
  testsupport::buildTree(oci.path(), {{"config.json", Kind::File, R"({"root":{"path":"rootfs"}})"},
                                      {"rootfs", Kind::Dir, ""}});
  const std::string state = testsupport::stateJson("c1", ::getpid(), oci.path());

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.tree.empty()) {
      std::filesystem::remove_all(testsupport::kDriverBundle);
    } else {
      testsupport::makeDriverBundle(row.tree);
    }
    auto r = testsupport::runHook(state);
    ASSERT_FALSE(r.timedOut) << row.name;
    ASSERT_TRUE(r.exited) << row.name << ": ended by signal " << r.signal;
    EXPECT_EQ(r.exitStatus, 1) << row.name;
    EXPECT_EQ(r.err, row.wantErr) << row.name;
    EXPECT_EQ(r.out, "") << row.name;
  }
  std::filesystem::remove_all(testsupport::kDriverBundle);
}

}  // namespace
}  // namespace mervane
