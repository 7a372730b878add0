/*
 * Both ways of closing set fd_ to -1, so the destructor has nothing left to close.
 */
#include "base/fd.h"

#include <unistd.h>

#include <cerrno>

namespace mervane {

void Fd::reset() noexcept {
  if (fd_ >= 0) {
    (void)::close(fd_);
    fd_ = -1;
  }
}

Result<void> Fd::close() noexcept {
  if (fd_ < 0) return {};
  // Emptied before the call, so a failed close is not repeated by the destructor.
  int fd = release();
  if (::close(fd) != 0) return Error::sys(errno);
  return {};
}

}  // namespace mervane
