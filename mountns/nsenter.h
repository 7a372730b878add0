// withContainerMountNS: one piece of work inside a container's mount
// namespace, and back.
//
// The namespace switch acts on the calling thread alone. mervane runs on one
// thread, so that thread is "pinned" for the whole call simply because no
// other work exists to move it or to share it; the contract that goes with
// the pin still holds: a thread whose return to its own namespace failed is
// never handed other work, it only carries the error back to the end of the
// run.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace mervane {

class Step;

// What a Step can refer to: anything callable with no arguments that returns
// Result<void> (other than a Step itself).
template <typename F>
concept StepCallable =
    !std::is_same_v<std::remove_cvref_t<F>, Step> && std::is_invocable_r_v<Result<void>, F&>;

// Step: a non-owning reference to a callable taking nothing and returning
// Result<void>. Cheap to pass (two pointers, no allocation); the callable
// must outlive the call it is passed to, as a lambda written in the call's
// argument list does. A default-constructed Step is empty.
class Step {
 public:
  Step() = default;

  template <StepCallable F>
  Step(F&& f) noexcept  // NOLINT: implicit, like a function reference
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* obj) -> Result<void> {
          return (*static_cast<std::remove_reference_t<F>*>(obj))();
        }) {}

  explicit operator bool() const noexcept { return call_ != nullptr; }
  Result<void> operator()() const { return call_(obj_); }

 private:
  void* obj_ = nullptr;
  Result<void> (*call_)(void*) = nullptr;
};

// Runs hostStep (when not empty) in the own mount namespace and then
// containerStep inside the mount namespace of process pid, and switches the
// calling thread back to the own namespace. In this order:
//  1. open "/proc/self/ns/mnt", then "/proc/<pid>/ns/mnt" (read-only,
//     close-on-exec);
//  2. hostStep;
//  3. unshare(CLONE_FS), so the thread's root, cwd and umask are its own
//     (never undone);
//  4. setns into the container's namespace;
//  5. containerStep;
//  6. setns back through the own handle, whatever step 5 returned;
//  7. close the container handle, then the own handle (results ignored).
// A failure in steps 1 to 4 stops there; the handles open by then are closed
// in the same order.
//
// Errors: the errors of both steps come back unchanged. Otherwise:
//  - "open self mount ns: open /proc/self/ns/mnt: <text>";
//  - "open mount ns for pid <pid>: open /proc/<pid>/ns/mnt: <text>";
//  - "unshare fs: <text>";
//  - "setns into pid <pid> mount ns: <text>";
//  - "restore mount ns: <text>" when only the way back failed. When
//    containerStep failed as well, its error is returned and the failed
//    restore is not reported.
// After a failed restore the thread stays in the container's namespace.
Result<void> withContainerMountNS(std::uint32_t pid, Step hostStep, Step containerStep);

}  // namespace mervane
