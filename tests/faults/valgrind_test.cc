// valgrind memcheck over the hook's process-level paths: every way out of
// a run, from a state that does not decode to a whole injection, must be
// free of memory errors and leaks. memcheck runs the dynamically linked
// build of the hook (see CMakeLists.txt: it cannot watch the static-pie
// one's allocations). Its report goes to a file of its own, so stderr still
// holds exactly the hook's one line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/container.h"
#include "tests/support/emulation.h"
#include "tests/support/privileged.h"
#include "tests/support/process.h"

namespace mervane {
namespace {

using testsupport::Container;
using testsupport::Entry;
using testsupport::Kind;

constexpr const char* kValgrind = "/usr/bin/valgrind";
constexpr const char* kCase = "/run/mervane-valgrind";

// The memcheck log without valgrind's warning about open_tree (syscall 428),
// which it does not know: five lines, each "--<pid>-- ...".
std::string withoutUnknownSyscall(const std::string& log) {
  std::string out;
  size_t skip = 0;
  for (size_t i = 0; i < log.size();) {
    size_t end = log.find('\n', i);
    end = end == std::string::npos ? log.size() : end + 1;
    std::string line = log.substr(i, end - i);
    if (line.find("WARNING: unhandled amd64-linux syscall: 428") != std::string::npos) skip = 5;
    if (skip > 0) {
      --skip;
    } else {
      out += line;
    }
    i = end;
  }
  return out;
}

struct Row {
  std::string name;
  std::vector<Entry> bundle;  // the driver bundle
  std::vector<Entry> rootfs;  // beneath the container's rootfs
  std::string config;         // config.json; empty: the Container's own
  // The state on stdin (empty: the container's) and the whole line wanted.
  std::function<std::string(const Container&)> state;
  std::function<std::string(const Container&)> line;
};

TEST(Valgrind, MemcheckCleanOnEveryWayOut) {
  MERVANE_REQUIRE_PRIVILEGED();
  MERVANE_SKIP_UNDER_EMULATION(
      "valgrind runs programs of the build machine's architecture only, and not under an "
      "emulator");
  ASSERT_EQ(access(kValgrind, X_OK), 0) << "valgrind is not installed";
  const Entry smi = {"nvidia-smi", Kind::File, "smi"};
  const std::vector<Entry> bundle = {{"lib/libA.so.1", Kind::File, "A"},
                                     {"lib/libA.so", Kind::Link, "libA.so.1"},
                                     {"lib/sub/x", Kind::File, "x"},
                                     smi};
  const std::vector<Row> rows = {
      {"empty stdin",
       bundle,
       {},
       "",
       [](const Container&) { return std::string(); },
       [](const Container&) {
         return std::string("mervane: decode hook state from stdin: unexpected end of input\n");
       }},
      {"no pid",
       bundle,
       {},
       "",
       [](const Container&) { return std::string(R"({"bundle":"/nowhere"})"); },
       [](const Container&) { return std::string("mervane: hook state has no container pid\n"); }},
      {"config.json fails its type test",
       bundle,
       {},
       R"({"root":{"path":"rootfs"},"process":{"user":{"uid":-1}}})",
       [](const Container& c) { return c.state("c1"); },
       [](const Container&) {
         return std::string(
             "mervane: parse config.json: process.user.uid: want an unsigned 32-bit integer, got "
             "-1\n");
       }},
      {"dangling library link",
       {{"lib/libB.so", Kind::Link, "/run/mervane-valgrind/none"}, smi},
       {},
       "",
       [](const Container& c) { return c.state("c1"); },
       [](const Container&) {
         return std::string(
             "mervane: resolve bundle lib libB.so: lstat /run/mervane-valgrind/none: no such file "
             "or "
             "directory\n");
       }},
      // valgrind 3.19 (Debian 12) does not know open_tree (nor move_mount
      // and mount_setattr): it answers ENOSYS, so under memcheck every
      // injection ends at the first open_tree. The way through the
      // container's namespace is covered by the ASan and UBSan build.
      {"injection, up to open_tree",
       bundle,
       {},
       "",
       [](const Container& c) { return c.state("c1"); },
       [](const Container&) {
         return std::string(
             "mervane: inject /run/nvidia-bundle/lib/libA.so.1 -> /usr/lib/libA.so: open_tree "
             "\"/run/nvidia-bundle/lib/libA.so.1\": function not implemented\n");
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(kCase);
    testsupport::makeDriverBundle(row.bundle);
    Container c(kCase, row.rootfs);
    if (!row.config.empty()) testsupport::writeFile(c.bundle() + "/config.json", row.config);
    const std::string log = std::string(kCase) + "/memcheck.log";
    testsupport::ProcessOptions opts;
    opts.args = {"-q",
                 "--error-exitcode=99",
                 "--leak-check=full",
                 "--show-leak-kinds=definite,indirect,possible",
                 "--errors-for-leak-kinds=definite,indirect,possible",
                 "--log-file=" + log,
                 MERVANE_DYNAMIC_HOOK_PATH};
    opts.timeout = std::chrono::seconds(120);
    auto r = testsupport::runProcess(kValgrind, row.state(c), opts);
    ASSERT_FALSE(r.timedOut) << row.name;
    EXPECT_EQ(r.err, row.line(c)) << row.name;
    EXPECT_EQ(r.exitStatus, row.line(c).starts_with("mervane: injected ") ? 0 : 1) << row.name;
    EXPECT_EQ(withoutUnknownSyscall(testsupport::readFile(log)), "")
        << row.name << ": memcheck found errors";
  }
  std::filesystem::remove_all(kCase);
}

}  // namespace
}  // namespace mervane
