// run: one whole hook invocation, from the state on stdin to the summary.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "bundle/bind.h"
#include "mountns/owner.h"

namespace mervane {

// Carries out the hook, stopping at the first failure and undoing nothing:
//  1. decodes the state from stdinFd (decodeState), failing with
//     "decode hook state from stdin: <cause>";
//  2. fails with "hook state has no container pid" when pid is 0 (only 0:
//     negative pids pass);
//  3. asks rootfsPath for the root filesystem and the owner of created
//     directories (its error passes unchanged); a relative root filesystem
//     is taken from the working directory, as config.json was, and handed
//     on joined to it, failing with "root filesystem <rootfs>: getcwd:
//     <text>" when the working directory has no path;
//  4. asks resolveBinds for the bind plan (its error passes unchanged);
//  5. hands every bind, in plan order, to mountInContainerNS with the low 32
//     bits of pid and that owner, failing with "inject <src> -> <dst>: <cause>" (dst as the
//     plan gives it, without the root filesystem in front).
// Returns the summary "injected <n> files into container <id> (pid <pid>,
// rootfs <rootfs>)", without the "mervane: " prefix and the newline: n counts
// every bind of the plan, id and rootfs are unchanged, pid is signed decimal.
Result<std::string> run(int stdinFd);

// The two later steps of run, replaceable so that the sequence itself can be
// tested without a driver bundle or a container.
struct RunSteps {
  std::function<Result<BindPlan>()> resolveBinds;
  std::function<Result<void>(std::uint32_t pid, std::string_view src, std::string_view rootfs,
                             std::string_view dst, const DirOwner& owner)>
      mountInContainerNS;
};

// run with the given steps instead of resolveBinds and mountInContainerNS.
Result<std::string> run(int stdinFd, const RunSteps& steps);

}  // namespace mervane
