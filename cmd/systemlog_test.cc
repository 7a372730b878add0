/*
 * Checks the text of the system log datagram and how its sending succeeds or fails. The formatter
 * is a pure function of its arguments, so its tests feed it fixed times and compare whole strings,
 * once against literals and once against strftime. The sending tests use sockets in a temporary
 * directory in place of /dev/log, passed through the socketPath parameter. They compare the open
 * descriptors before and after the call, so a socket left open fails them even when the result is
 * right.
 */
#include "cmd/systemlog.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/systemlog.h"
#include "tests/support/tree.h"

namespace mervane {
namespace {

// mon counts from 0 as in std::tm, so at(11, 7, 1, 2, 3) is Dec 7, 01:02:03. The year is fixed at
// 126, which is 2026, and appears in no expected text, since the stamp has no year.
std::tm at(int mon, int mday, int hour, int min, int sec) {
  std::tm t = {};
  t.tm_mon = mon;
  t.tm_mday = mday;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  t.tm_year = 126;
  return t;
}

TEST(SystemLogMessage, Format) {
  struct Row {
    std::string name;
    std::string line;
    LogSeverity severity;
    int pid;
    std::tm time;
    std::string want;
  };
  // The prefix is facility 3 * 8 plus the severity: 24 + 6 gives <30> for Info, 24 + 3 gives <27>
  // for Err. The largest int as pid makes a head of 41 characters, well within the formatter's
  // 96-byte buffer.
  const std::vector<Row> rows = {
      {"summary, one-digit day padded with a blank",
       "mervane: injected 5 files into container c1 (pid 4242, rootfs /run/c1/rootfs)",
       LogSeverity::Info, 4243, at(11, 7, 1, 2, 3),
       "<30>Dec  7 01:02:03 mervane[4243]: mervane: injected 5 files into container c1 (pid "
       "4242, rootfs /run/c1/rootfs)"},
      {"failure, two-digit day", "mervane: hook state has no container pid", LogSeverity::Err, 1,
       at(0, 31, 23, 59, 59),
       "<27>Jan 31 23:59:59 mervane[1]: mervane: hook state has no container pid"},
      {"midnight", "x", LogSeverity::Info, 2147483647, at(5, 10, 0, 0, 0),
       "<30>Jun 10 00:00:00 mervane[2147483647]: x"},
      {"the line as it is, bytes and all", "a\tb \"\\x01\" \xff", LogSeverity::Err, 7,
       at(8, 1, 12, 0, 9), "<27>Sep  1 12:00:09 mervane[7]: a\tb \"\\x01\" \xff"},
      {"empty line", "", LogSeverity::Info, 2, at(1, 28, 9, 5, 0),
       "<30>Feb 28 09:05:00 mervane[2]: "},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(systemLogMessage(r.line, r.severity, r.pid, r.time), r.want) << r.name;
  }
}

// The time stamp is strftime's "%h %e %T" in the C locale, for every month.
TEST(SystemLogMessage, TimeAsStrftimeWritesIt) {
  for (int mon = 0; mon < 12; ++mon) {
    // Both sides of the change from one digit to two, and no day past 28, so that the date exists
    // in all twelve months.
    for (int mday : {1, 9, 10, 28}) {
      std::tm t = at(mon, mday, 13, 4, 5);
      char stamp[64];
      // strftime returns 0 when the text does not fit, and the buffer's contents are then
      // unspecified.
      ASSERT_GT(std::strftime(stamp, sizeof stamp, "%h %e %T", &t), 0u);
      EXPECT_EQ(systemLogMessage("l", LogSeverity::Info, 9, t),
                "<30>" + std::string(stamp) + " mervane[9]: l")
          << "month " << mon << " day " << mday;
    }
  }
}

// One datagram with the exact text, sent from this process, stamped now.
TEST(SendToSystemLog, OneDatagramWithTheLine) {
  testsupport::TempDir dir;
  testsupport::LogReceiver log(dir / "log");
  for (LogSeverity severity : {LogSeverity::Info, LogSeverity::Err}) {
    // Taken after the receiver is set up, so its own descriptor is in both lists and does not
    // count as a leak.
    const auto fdsBefore = testsupport::openFds();
    // The stamp's own clock: time(2) reads a coarser one, which may still be
    // in the second before.
    const std::time_t before =
        std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    ASSERT_TRUE(sendToSystemLog("mervane: a line", severity, (dir / "log").c_str()));
    const std::time_t after =
        std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    EXPECT_EQ(testsupport::leakedFds(fdsBefore, testsupport::openFds()), "");
    auto got = log.take();
    ASSERT_EQ(got.size(), 1u);
    std::vector<std::string> want;
    // The clock may tick during the send: with before at 10 and after at 11, two messages are
    // acceptable.
    for (std::time_t t = before; t <= after; ++t) {
      std::tm local;
      ASSERT_NE(localtime_r(&t, &local), nullptr);
      want.push_back(systemLogMessage("mervane: a line", severity, getpid(), local));
    }
    EXPECT_NE(std::find(want.begin(), want.end(), got[0]), want.end())
        << got[0] << "\nnot one of:\n"
        << ::testing::PrintToString(want);
  }
}

// Every way the log can be out of reach: the bare errno, nothing waited for,
// no descriptor left open.
TEST(SendToSystemLog, LogOutOfReach) {
  testsupport::TempDir dir;
  testsupport::buildTree(dir.path(), {{"nobody", testsupport::Kind::Socket},
                                      {"file", testsupport::Kind::File, "x"},
                                      {"dir", testsupport::Kind::Dir}});
  testsupport::LogReceiver full(dir / "full");
  // Without at least one queued datagram the EAGAIN row would prove nothing.
  ASSERT_GT(full.fill(), 0);
  struct Row {
    std::string name;
    std::string path;
    int want;
  };
  // The last path has 201 characters, more than the 108 bytes of a Unix socket address.
  const std::vector<Row> rows = {
      {"no socket", dir / "none", ENOENT},
      {"nobody bound to the socket", dir / "nobody", ECONNREFUSED},
      {"a file", dir / "file", ECONNREFUSED},
      {"a directory", dir / "dir", ECONNREFUSED},
      {"receive queue full", dir / "full", EAGAIN},
      {"path too long", "/" + std::string(200, 'l'), ENAMETOOLONG},
  };
  for (const Row& r : rows) {
    // In a child with a hang guard: a send that waited would time out there.
    std::string got = testsupport::inChild(
        [&] {
          const auto fdsBefore = testsupport::openFds();
          auto sent = sendToSystemLog("mervane: a line", LogSeverity::Err, r.path.c_str());
          std::string leaked = testsupport::leakedFds(fdsBefore, testsupport::openFds());
          // Checked before the result, so a leak is reported even when the error is the expected
          // one.
          if (!leaked.empty()) return "left open: " + leaked;
          if (sent) return std::string("sent");
          return std::string(strerror(sent.error().errnum()));
        },
        std::chrono::seconds(10));
    // The child hands back text, so errors are compared by their strerror wording; "sent" or a
    // leak report matches none of them.
    EXPECT_EQ(got, strerror(r.want)) << r.name;
  }
  // The full queue holds only the filler.
  for (const std::string& m : full.take()) EXPECT_EQ(m, "filler");
}

}  // namespace
}  // namespace mervane
