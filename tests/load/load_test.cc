// 50 hooks at once against 50 containers, as a runtime starting many
// containers does. Every hook is started first and waits for its state on
// stdin; only when all 50 are running do the states go out, one after the
// other without waiting, so the 50 runs overlap. Every one must succeed, and
// each container must see exactly its own binds, read-only, and nothing of
// another container.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/container.h"
#include "tests/support/emulation.h"
#include "tests/support/privileged.h"
#include "tests/support/process.h"

namespace mervane {
namespace {

using testsupport::Container;
using testsupport::Kind;

constexpr int kHooks = 50;
constexpr const char* kBase = "/run/mervane-load";

struct Hook {
  pid_t pid = -1;
  int in = -1;   // its stdin
  int err = -1;  // its stderr
  std::string line;
  int status = -1;
};

Hook startHook() {
  // The command before the fork (under an emulator, the emulator and the hook).
  static const std::vector<std::string> command = testsupport::commandFor(MERVANE_HOOK_PATH);
  std::vector<char*> argv;
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int in[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  Hook h;
  h.pid = fork();
  if (h.pid < 0) throw std::runtime_error("fork");
  if (h.pid == 0) {
    dup2(in[0], 0);
    dup2(err[1], 2);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    char* envp[] = {nullptr};
    execve(argv[0], argv.data(), envp);
    _exit(127);
  }
  close(in[0]);
  close(err[1]);
  h.in = in[1];
  h.err = err[0];
  return h;
}

// "<point> <root>" of the mounts beneath dir, sorted; writable ones marked.
std::vector<std::string> attachedBeneath(pid_t pid, const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& m : testsupport::mountsBeneath(pid, dir)) {
    out.push_back(m.point + " " + m.root + (m.readOnly ? "" : " RW"));
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Load, FiftyHooksAtOnce) {
  MERVANE_REQUIRE_PRIVILEGED();
  MERVANE_REQUIRE_MOUNT_API();
  testsupport::makeDriverBundle({{"lib/libA.so.1", Kind::File, "A"},
                                 {"lib/libA.so", Kind::Link, "libA.so.1"},
                                 {"lib/firmware/fw.bin", Kind::File, "fw"},
                                 {"nvidia-smi", Kind::File, "smi"}});
  const std::vector<std::string> binds = {"/usr/lib/firmware /nvidia-bundle/lib/firmware",
                                          "/usr/lib/libA.so /nvidia-bundle/lib/libA.so.1",
                                          "/usr/lib/libA.so.1 /nvidia-bundle/lib/libA.so.1",
                                          "/usr/local/bin/nvidia-smi /nvidia-bundle/nvidia-smi"};
  std::filesystem::remove_all(kBase);

  // Ended last first, also when an assertion leaves early: each target
  // process holds the hold pipes of the ones made before it (its child
  // inherits them), so an earlier one ends only once every later one has.
  struct LastFirst : std::vector<std::unique_ptr<Container>> {
    void endAll() {
      while (!empty()) pop_back();
    }
    ~LastFirst() { endAll(); }
  } ctrs;
  for (int i = 0; i < kHooks; ++i) {
    ctrs.push_back(std::make_unique<Container>(
        std::string(kBase) + "/c" + std::to_string(i),
        std::vector<testsupport::Entry>{{"etc/hostname", Kind::File, "c" + std::to_string(i)}}));
  }
  // Every container must be in a mount namespace of its own.
  std::vector<ino_t> ns;
  for (auto& c : ctrs)
    ns.push_back(testsupport::nsInode("/proc/" + std::to_string(c->pid()) + "/ns/mnt"));
  std::sort(ns.begin(), ns.end());
  ASSERT_EQ(std::unique(ns.begin(), ns.end()) - ns.begin(), kHooks);
  const auto ownBefore = testsupport::mountsOf(getpid()).size();

  std::vector<Hook> hooks;
  for (int i = 0; i < kHooks; ++i) hooks.push_back(startHook());
  // All 50 are running (each blocked on its stdin) before any state goes out.
  for (auto& h : hooks) {
    ASSERT_EQ(waitpid(h.pid, nullptr, WNOHANG), 0) << "a hook ended before its state was written";
  }
  signal(SIGPIPE, SIG_IGN);
  for (int i = 0; i < kHooks; ++i) {
    const std::string state = ctrs[i]->state("c" + std::to_string(i));
    ASSERT_EQ(write(hooks[i].in, state.data(), state.size()), static_cast<ssize_t>(state.size()));
    close(hooks[i].in);
  }

  // Collect every line, with a hang guard.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int open = kHooks;
  while (open > 0) {
    std::vector<pollfd> fds;
    for (auto& h : hooks) fds.push_back({h.err, static_cast<short>(h.err >= 0 ? POLLIN : 0), 0});
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (size_t i = 0; i < hooks.size(); ++i) {
      if (hooks[i].err < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(hooks[i].err, buf, sizeof buf);
      if (n > 0) {
        hooks[i].line.append(buf, static_cast<size_t>(n));
      } else {
        close(hooks[i].err);
        hooks[i].err = -1;
        --open;
      }
    }
  }
  for (auto& h : hooks) {
    if (h.err >= 0) {
      kill(h.pid, SIGKILL);
      close(h.err);
    }
    int status = 0;
    waitpid(h.pid, &status, 0);
    h.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  ASSERT_EQ(open, 0) << "hooks still running after 120 s";

  int succeeded = 0;
  for (int i = 0; i < kHooks; ++i) {
    const Container& c = *ctrs[i];
    const std::string row = "container c" + std::to_string(i);
    EXPECT_EQ(hooks[i].line, "mervane: injected 4 files into container c" + std::to_string(i) +
                                 " (pid " + std::to_string(c.pid()) + ", rootfs " + c.rootfs() +
                                 ")\n")
        << row;
    EXPECT_EQ(hooks[i].status, 0) << row;
    succeeded += hooks[i].status == 0;
    // Exactly its own binds, and nothing anywhere under another container.
    std::vector<std::string> want;
    for (const auto& b : binds) want.push_back(c.rootfs() + b);
    EXPECT_EQ(attachedBeneath(c.pid(), c.rootfs()), want) << row;
    EXPECT_EQ(attachedBeneath(c.pid(), kBase), want) << row << ": sees mounts of another container";
  }
  EXPECT_EQ(testsupport::mountsOf(getpid()).size(), ownBefore)
      << "the test's own namespace gained mounts";
  std::printf("load: %d concurrent hooks, %d succeeded\n", kHooks, succeeded);
  ctrs.endAll();
  std::filesystem::remove_all(kBase);
}

}  // namespace
}  // namespace mervane
