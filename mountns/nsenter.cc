#include "mountns/nsenter.h"

#include <fcntl.h>

#include <cstdio>
#include <string>

#include "base/fd.h"
#include "base/sys.h"

namespace mervane {
namespace {

constexpr const char* kSelfMountNS = "/proc/self/ns/mnt";

// The pin of the calling thread for one call: while pinned, the work does
// not move to another thread and no other work runs on this one. mervane
// runs everything on its single thread, so the pin holds by construction and
// needs no mechanism; this type marks where it is taken and released. A
// thread whose restore failed is never released: it stays in the container's
// namespace and only carries the error back to the end of the run.
class ThreadPin {
 public:
  void release() noexcept { pinned_ = false; }

 private:
  bool pinned_ = true;
};

}  // namespace

Result<void> withContainerMountNS(std::uint32_t pid, Step hostStep, Step containerStep) {
  ThreadPin pin;
  // Every failure before the entry releases the pin first; the handles open
  // by then are closed afterwards by their destructors.
  auto fail = [&pin](Error e) -> Result<void> {
    pin.release();
    return e;
  };

  // Own handle first, before anything changes: the way back goes through it,
  // since nothing is opened by path once inside the container's namespace.
  auto self = sys::openAt(AT_FDCWD, kSelfMountNS, O_RDONLY);
  if (!self) {
    return fail(Error::wrap("open self mount ns",
                            Error::path("open", kSelfMountNS, self.error().errnum())));
  }

  char path[32];
  std::snprintf(path, sizeof path, "/proc/%u/ns/mnt", pid);
  auto ctr = sys::openAt(AT_FDCWD, path, O_RDONLY);
  if (!ctr) {
    return fail(Error::wrap("open mount ns for pid " + std::to_string(pid),
                            Error::path("open", path, ctr.error().errnum())));
  }
  // Declared after self, ctr is destroyed first: on every way out the
  // container handle is closed before the own handle.

  if (hostStep) {
    if (auto r = hostStep(); !r) return fail(std::move(r.error()));
  }

  // setns(CLONE_NEWNS) refuses a thread that shares its file-system
  // attributes with another thread.
  if (auto r = sys::unshareFs(); !r) return fail(Error::wrap("unshare fs", std::move(r.error())));

  if (auto r = sys::setnsMount(ctr->get()); !r) {
    return fail(
        Error::wrap("setns into pid " + std::to_string(pid) + " mount ns", std::move(r.error())));
  }

  bool restored = false;
  Result<void> result = containerStep();

  if (auto r = sys::setnsMount(self->get()); r) {
    restored = true;
  } else if (result) {
    result = Error::wrap("restore mount ns", std::move(r.error()));
  }
  // When containerStep failed too, its error stands and hides the failed
  // restore: the run ends with an error either way.

  if (restored) pin.release();

  ctr->reset();
  self->reset();
  return result;
}

}  // namespace mervane
