#include "mountns/nsenter.h"

#include <fcntl.h>

#include <charconv>
#include <cstring>
#include <string>

#include "base/fd.h"
#include "base/sys.h"

namespace mervane {
namespace {

constexpr const char* kSelfMountNS = "/proc/self/ns/mnt";

// open(2) of a namespace handle's path, failing as sys::open does ("open
// <path>: ..."). Once a bind: the path is a C string already, and no copy of
// it is made for the call.
Result<Fd> openHandle(const char* path) {
  auto fd = sys::openAt(AT_FDCWD, path, O_RDONLY);
  if (!fd) return Error::path("open", path, fd.error().errnum());
  return fd;
}

}  // namespace

Result<void> withContainerMountNS(std::uint32_t pid, Step hostStep, Step containerStep) {
  // The pin of the calling thread holds by construction: the hook runs on
  // one thread only, so the work cannot move and nothing else runs on it.
  // On every way out the handles open by then are closed by their
  // destructors.
  //
  // Own handle first, before anything changes: the way back goes through it,
  // since nothing is opened by path once inside the container's namespace.
  auto self = openHandle(kSelfMountNS);
  if (!self) return Error::wrap("open self mount ns", std::move(self.error()));

  // "/proc/PID/ns/mnt", formed without the formatted-output machinery.
  char path[32] = "/proc/";
  char* end = std::to_chars(path + 6, path + 16, pid).ptr;  // at most 10 digits
  std::memcpy(end, "/ns/mnt", sizeof "/ns/mnt");
  auto ctr = openHandle(path);
  if (!ctr) {
    return Error::wrap("open mount ns for pid " + std::to_string(pid), std::move(ctr.error()));
  }
  // Declared after self, ctr is destroyed first: on every way out the
  // container handle is closed before the own handle.

  if (hostStep) {
    if (auto r = hostStep(); !r) return std::move(r.error());
  }

  // setns(CLONE_NEWNS) refuses a thread that shares its file-system
  // attributes with another thread.
  if (auto r = sys::unshareFs(); !r) return Error::wrap("unshare fs", std::move(r.error()));

  if (auto r = sys::setnsMount(ctr->get()); !r) {
    return Error::wrap("setns into pid " + std::to_string(pid) + " mount ns", std::move(r.error()));
  }

  Result<void> result = containerStep();
  if (auto r = sys::setnsMount(self->get()); !r && result) {
    result = Error::wrap("restore mount ns", std::move(r.error()));
  }
  // When containerStep failed too, its error stands and hides the failed
  // restore: the run ends with an error either way.

  ctr->reset();
  self->reset();
  return result;
}

}  // namespace mervane
