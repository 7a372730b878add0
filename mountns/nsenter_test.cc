/*
 * Runs withContainerMountNS once per table row, each with a different step made to fail, and
 * compares a text report with the one expected. The report is built in a child process from what
 * the two steps recorded while running, then from where the thread ended and which descriptors
 * stayed open. Namespaces are told apart by inode number. The expected report is derived from the
 * row's fields, so a new row must fit those derivations as well as the table.
 */
#include "mountns/nsenter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "tests/support/container.h"
#include "tests/support/emulation.h"
#include "tests/support/privileged.h"
#include "tests/support/process.h"
#include "tests/support/text.h"

namespace mervane {
namespace {

using testsupport::Container;
using testsupport::inChild;
using testsupport::sortedLines;

enum class Target { Container, NoSuchPid };
// None passes an empty Step. EnterUserNS succeeds as a step, but leaves the thread without
// CAP_SYS_ADMIN over the container's namespace, so the setns that follows is refused.
enum class Host { None, Ok, Fail, EnterUserNS };
// DropSysAdmin also returns success, so the only error left to report is that of the way back.
enum class Inside { Ok, Fail, DropSysAdmin, FailAndDropSysAdmin };

// Takes CAP_SYS_ADMIN out of the effective set: the setns back is refused.
bool dropSysAdmin() {
  // A zero pid in the header means the calling thread. Version 3 spreads the capability bits over
  // two 32-bit words, hence the array of two.
  struct __user_cap_header_struct head = {_LINUX_CAPABILITY_VERSION_3, 0};
  struct __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &head, data) != 0) return false;
  // CAP_SYS_ADMIN is 21, so this clears bit 21 of word 0. The sets were read first so that the
  // other capabilities are written back unchanged.
  data[CAP_SYS_ADMIN / 32].effective &= ~(1u << (CAP_SYS_ADMIN % 32));
  return syscall(SYS_capset, &head, data) == 0;
}

struct Row {
  const char* name;
  bool noProc;  // the own namespace handle can't be opened (no /proc)
  Target target;
  Host host;
  Inside inside;
  std::string want;  // {pid} and {nopid} stand for the process IDs
};

// Every row runs in a child of its own: some leave their thread stranded in
// the container's namespace, without a capability or in a user namespace.
TEST(WithContainerMountNS, StepOrderNamespacesAndFailures) {
  MERVANE_REQUIRE_PRIVILEGED();
  MERVANE_REQUIRE_MOUNT_API();
  Container ctr;
  const unsigned nopid = testsupport::noSuchPid();
  const ino_t theirs = testsupport::nsInode("/proc/" + std::to_string(ctr.pid()) + "/ns/mnt");
  ASSERT_NE(theirs, 0u);
  // If the two were the same namespace, where() would answer "own" inside the container too and
  // the rows would prove nothing.
  ASSERT_NE(theirs, testsupport::nsInode("/proc/self/ns/mnt"));

  // The rows for a missing process and for a missing /proc keep Host::Ok on purpose: both handles
  // are opened before the host step, so it must not run. In the last row the container step's
  // error hides the failed restore.
  const Row rows[] = {
      {"both steps", false, Target::Container, Host::Ok, Inside::Ok, "ok"},
      {"empty host step", false, Target::Container, Host::None, Inside::Ok, "ok"},
      {"pid names no process", false, Target::NoSuchPid, Host::Ok, Inside::Ok,
       "open mount ns for pid {nopid}: open /proc/{nopid}/ns/mnt: no such file or directory"},
      {"own handle can't be opened", true, Target::Container, Host::Ok, Inside::Ok,
       "open self mount ns: open /proc/self/ns/mnt: no such file or directory"},
      {"host step fails", false, Target::Container, Host::Fail, Inside::Ok, "host step failed"},
      {"entering refused", false, Target::Container, Host::EnterUserNS, Inside::Ok,
       "setns into pid {pid} mount ns: operation not permitted"},
      {"container step fails", false, Target::Container, Host::Ok, Inside::Fail,
       "container step failed"},
      {"restore fails", false, Target::Container, Host::Ok, Inside::DropSysAdmin,
       "restore mount ns: operation not permitted"},
      {"container step and restore fail", false, Target::Container, Host::Ok,
       Inside::FailAndDropSysAdmin, "container step failed"},
  };

  for (const Row& row : rows) {
    // An emulator's process has a thread of its own (qemu-user's), and
    // unshare(CLONE_NEWUSER) takes a single-threaded process: the row
    // cannot be made there, and says so.
    if (row.host == Host::EnterUserNS && *testsupport::emulator() != '\0') {
      std::cout << "row skipped under the emulator " << testsupport::emulator()
                << ": a host step entering a user namespace (the emulator's process has two "
                   "threads)\n";
      continue;
    }
    // What one call did, as text: the outcome, where each step ran, where
    // the thread ended, the handles the steps saw and what leaked.
    std::string got = inChild([&]() -> std::string {
      int proc = open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC);  // survives the unmount below
      if (row.noProc) {
        // The descriptor in proc keeps the mount busy, so a plain unmount would fail with EBUSY;
        // MNT_DETACH takes it out of the tree at once.
        if (unshare(CLONE_NEWNS) != 0 || umount2("/proc", MNT_DETACH) != 0) return "prep failed";
      }
      // Looks up "self/ns/mnt" relative to the descriptor, so it works with /proc unmounted and
      // from inside the container's namespace. A failed lookup gives 0, which where() reports as
      // "unknown".
      auto nsNow = [proc]() -> ino_t {
        struct stat st;
        return fstatat(proc, "self/ns/mnt", &st, 0) == 0 ? st.st_ino : 0;
      };
      // Taken after the unshare above, so in the row without /proc "own" means the child's new
      // namespace.
      const ino_t own = nsNow();
      auto where = [&]() -> std::string {
        ino_t now = nsNow();
        return now == 0 ? "unknown" : now == own ? "own" : now == theirs ? "container" : "other";
      };
      std::string hostRan = "not run", insideRan = "not run", handles;
      // proc is already open here, so it counts neither as a handle seen by the container step nor
      // as a leak.
      const auto before = testsupport::openFds();

      auto hostStep = [&]() -> Result<void> {
        // Recorded before any failure is returned, so a failing host step still counts as having
        // run.
        hostRan = "ran in " + where();
        if (row.host == Host::Fail) return Error("host step failed");
        if (row.host == Host::EnterUserNS && unshare(CLONE_NEWUSER) != 0) return Error("no userns");
        return {};
      };
      auto insideStep = [&]() -> Result<void> {
        insideRan = "ran in " + where();
        // The new descriptors in the order opened (lowest first): which
        // namespace each names, and whether it is close-on-exec.
        for (int fd : testsupport::openFds()) {
          if (before.count(fd) != 0) continue;
          struct stat st;
          std::string ns = fstat(fd, &st) != 0   ? "?"
                           : st.st_ino == own    ? "own"
                           : st.st_ino == theirs ? "container"
                                                 : "other";
          handles += (handles.empty() ? "" : ", ") + ns +
                     (fcntl(fd, F_GETFD) & FD_CLOEXEC ? " (cloexec)" : " (inherited by exec)");
        }
        // Dropping the capability comes after the handles are recorded and before the failure is
        // returned, so that FailAndDropSysAdmin produces both errors. The way in is over by now;
        // only the setns back still needs the capability.
        if ((row.inside == Inside::DropSysAdmin || row.inside == Inside::FailAndDropSysAdmin) &&
            !dropSysAdmin()) {
          return Error("capset failed");
        }
        if (row.inside == Inside::Fail || row.inside == Inside::FailAndDropSysAdmin) {
          return Error("container step failed");
        }
        return {};
      };

      std::uint32_t pid = row.target == Target::Container ? ctr.pid() : nopid;
      // The empty braces make a default-constructed Step, which is skipped. The lambdas are named
      // locals because a Step only refers to its callable, which must outlive the call.
      Result<void> r = row.host == Host::None ? withContainerMountNS(pid, {}, insideStep)
                                              : withContainerMountNS(pid, hostStep, insideStep);
      // Covers the failing rows too: each expected report ends with nothing leaked, whichever way
      // the function returned.
      std::string leaked = testsupport::leakedFds(before, testsupport::openFds());
      return "result: " + (r ? std::string("ok") : r.error().message()) +
             "\nhost step: " + hostRan + "\ncontainer step: " + insideRan +
             "\nhandles in container step: " + handles + "\nthread ends in: " + where() +
             "\nleaked: " + leaked;
    });

    const bool entered = row.target == Target::Container && !row.noProc && row.host != Host::Fail &&
                         row.host != Host::EnterUserNS;
    // Looks at the inside field alone, which holds only while rows that drop the capability also
    // get into the container. A row that drops it but fails earlier would need entered in this
    // condition.
    const bool stranded =
        row.inside == Inside::DropSysAdmin || row.inside == Inside::FailAndDropSysAdmin;
    // Unlike entered, this stays true when the host step fails or enters a user namespace. For
    // "entering refused" the report therefore has the host step in "own", the container step "not
    // run", no handles, and the thread ending in "own".
    const bool hostRuns = row.host != Host::None && row.target == Target::Container && !row.noProc;
    std::string want =
        "result: " +
        testsupport::expand(
            row.want, {{"pid", std::to_string(ctr.pid())}, {"nopid", std::to_string(nopid)}}) +
        "\nhost step: " + (hostRuns ? "ran in own" : "not run") +
        "\ncontainer step: " + (entered ? "ran in container" : "not run") +
        "\nhandles in container step: " + (entered ? "own (cloexec), container (cloexec)" : "") +
        "\nthread ends in: " + (stranded ? "container" : "own") + "\nleaked: ";
    EXPECT_EQ(got, want) << "row: " << row.name;
  }
}

}  // namespace
}  // namespace mervane
