// The built hook's line in the system log. A stand-in /dev/log of the test's
// own, on a tmpfs over /dev in the test's private mount namespace
// (tests/support/systemlog.h), receives exactly one datagram per run: the
// stderr line without its newline, tagged mervane with the hook's pid,
// facility daemon, severity info on success and err on failure, stamped with
// the time in UTC (whatever /etc/localtime and TZ say). With the log out of
// reach (no socket, nobody bound, a full queue) the run is as before.
#include "tests/support/systemlog.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/container.h"
#include "tests/support/emulation.h"
#include "tests/support/privileged.h"
#include "tests/support/process.h"
#include "tests/support/tree.h"

namespace mervane {
namespace {

using testsupport::Kind;
using testsupport::ProcessOptions;
using testsupport::ProcessResult;

// The zone put at /etc/localtime for these tests, UTC+05:30 all year: it
// must not show in the stamp.
constexpr const char* kZoneFile = "/usr/share/zoneinfo/Asia/Kolkata";

// The syslog time stamp of t in UTC, worked out apart from the hook.
std::string stamp(std::time_t t) {
  std::tm tm;
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%h %e %T", &tm);
  return buf;
}

class SystemLog : public ::testing::Test {
 protected:
  void SetUp() override {
    MERVANE_REQUIRE_PRIVILEGED();
    MERVANE_REQUIRE_MOUNT_API();
    // /etc/localtime is usually a link; the mount lands on what it names,
    // in this namespace only.
    ASSERT_EQ(mount(kZoneFile, "/etc/localtime", nullptr, MS_BIND, nullptr), 0)
        << "bind " << kZoneFile << " over /etc/localtime: " << strerror(errno);
    zoneBound_ = true;
    testsupport::makeDriverBundle(
        {{"lib/a.so", Kind::File, "a"}, {"nvidia-smi", Kind::File, "smi"}});
    testsupport::buildTree(dir_.path(), {{"none", Kind::Dir}});
    dev_ = std::make_unique<testsupport::PrivateDev>();
  }
  void TearDown() override {
    dev_.reset();
    containers_.clear();
    if (zoneBound_) umount2("/etc/localtime", MNT_DETACH);
  }

  struct Run {
    std::string name;
    std::string state;
    std::string wantErr;
    int wantStatus;
  };
  // A run that injects (into a fresh container each time) and two that fail.
  std::vector<Run> runs() {
    containers_.push_back(std::make_unique<testsupport::Container>(
        dir_ / ("c" + std::to_string(containers_.size()))));
    const testsupport::Container& c = *containers_.back();
    return {
        {"success", c.state("c1"),
         "mervane: injected 2 files into container c1 (pid " + std::to_string(c.pid()) +
             ", rootfs " + c.rootfs() + ")\n",
         0},
        {"no pid", R"({"pid":0})", "mervane: hook state has no container pid\n", 1},
        {"no config.json", R"({"pid":1,"bundle":")" + dir_.path() + R"(/none"})",
         "mervane: read config.json: open " + dir_.path() +
             "/none/config.json: no such file or directory\n",
         1},
    };
  }

  testsupport::TempDir dir_;
  std::vector<std::unique_ptr<testsupport::Container>> containers_;
  std::unique_ptr<testsupport::PrivateDev> dev_;
  bool zoneBound_ = false;
};

TEST_F(SystemLog, OneDatagramPerRunWithTheLine) {
  testsupport::LogReceiver log("/dev/log");
  ProcessOptions o;
  // No zone may show in the stamp, neither TZ's nor /etc/localtime's.
  for (const char* tz : {"TZ=America/New_York", "TZ=UTC"}) {
    o.env = {tz};
    for (const Run& r : runs()) {
      SCOPED_TRACE(r.name + ", " + tz);
      // The hook's stamp comes from the real-time clock; time(2) reads a
      // coarser one, which may still be in the second before.
      const std::time_t before =
          std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
      ProcessResult got = testsupport::runHook(r.state, o);
      const std::time_t after =
          std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
      ASSERT_TRUE(got.exited);
      EXPECT_EQ(got.err, r.wantErr);
      EXPECT_EQ(got.exitStatus, r.wantStatus);
      const auto messages = log.take();
      ASSERT_EQ(messages.size(), 1u) << ::testing::PrintToString(messages);
      const std::string line = r.wantErr.substr(0, r.wantErr.size() - 1);
      const std::string pri = r.wantStatus == 0 ? "<30>" : "<27>";
      std::vector<std::string> want;
      for (std::time_t t = before; t <= after; ++t) {
        want.push_back(pri + stamp(t) + " mervane[" + std::to_string(got.pid) + "]: " + line);
      }
      EXPECT_NE(std::find(want.begin(), want.end(), messages[0]), want.end())
          << messages[0] << "\nnot one of:\n"
          << ::testing::PrintToString(want);
    }
  }
}

// The log out of reach changes nothing: the same line and status, and the
// hook does not wait (the hang guard would end it).
TEST_F(SystemLog, RunUnchangedWithTheLogOutOfReach) {
  struct Reach {
    std::string name;
    std::function<std::unique_ptr<testsupport::LogReceiver>()> setUp;
  };
  const std::vector<Reach> reaches = {
      {"no socket", [] { return nullptr; }},
      {"a socket nobody is bound to",
       [] {
         testsupport::buildTree("/dev", {{"log", Kind::Socket}});
         return nullptr;
       }},
      {"a socket nobody reads, queue full",
       [] {
         auto log = std::make_unique<testsupport::LogReceiver>("/dev/log");
         EXPECT_GT(log->fill(), 0);
         return log;
       }},
  };
  ProcessOptions o;
  o.timeout = std::chrono::seconds(10);
  for (const Reach& reach : reaches) {
    auto log = reach.setUp();
    for (const Run& r : runs()) {
      SCOPED_TRACE(r.name + ", " + reach.name);
      ProcessResult got = testsupport::runHook(r.state, o);
      ASSERT_FALSE(got.timedOut);
      ASSERT_TRUE(got.exited);
      EXPECT_EQ(got.err, r.wantErr);
      EXPECT_EQ(got.exitStatus, r.wantStatus);
      EXPECT_EQ(got.out, "");
    }
    if (log) {
      for (const std::string& m : log->take()) EXPECT_EQ(m, "filler") << reach.name;
    }
    log.reset();
    ::unlink("/dev/log");
  }
}

}  // namespace
}  // namespace mervane
