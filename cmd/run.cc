#include "cmd/run.h"

#include "base/path.h"
#include "base/sys.h"
#include "bundle/plan.h"
#include "cmd/rootfs.h"
#include "cmd/state.h"
#include "mountns/transfer.h"

namespace mervane {

Result<std::string> run(int stdinFd) {
  return run(stdinFd,
             RunSteps{.resolveBinds = resolveBinds, .mountInContainerNS = mountInContainerNS});
}

Result<std::string> run(int stdinFd, const RunSteps& steps) {
  auto state = decodeState(stdinFd);
  if (!state) return Error::wrap("decode hook state from stdin", state.error());
  // The pid test comes first: without a process there is nothing to inject
  // into, and the bundle is not even looked at.
  if (state->pid == 0) return Error("hook state has no container pid");
  auto rootfs = rootfsPath(state->bundle);
  if (!rootfs) return rootfs.error();
  // A relative root filesystem lies where config.json was read: beneath the
  // working directory. Entering the container's mount namespace moves the
  // working directory to that namespace's root, so the path handed on is
  // made absolute here, before it; the summary keeps it as config.json gave it.
  std::string reachable = rootfs->path;
  if (reachable.front() != '/') {
    auto cwd = sys::getcwd();
    if (!cwd) return Error::wrap("root filesystem " + rootfs->path, cwd.error());
    reachable = joinPath(*cwd, reachable);
  }
  auto plan = steps.resolveBinds();
  if (!plan) return plan.error();
  // The namespace code takes the pid as an unsigned 32-bit number: the low
  // bits of the state's value, so -1 arrives with all 32 bits set.
  const auto pid32 = static_cast<std::uint32_t>(static_cast<std::uint64_t>(state->pid));
  for (const bind& b : *plan) {
    if (auto r = steps.mountInContainerNS(pid32, b.src, reachable, b.dst, rootfs->owner); !r) {
      return Error::wrap("inject " + b.src + " -> " + b.dst, r.error());
    }
  }
  return "injected " + std::to_string(plan->size()) + " files into container " + state->id +
         " (pid " + std::to_string(state->pid) + ", rootfs " + rootfs->path + ")";
}

}  // namespace mervane
