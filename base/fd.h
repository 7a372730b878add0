// Fd: the one owner of a file descriptor.
//
// Every descriptor mervane opens (files, directories, namespace handles,
// detached mount trees) lives in an Fd. It is move-only, holds -1 when empty,
// and closes what it holds exactly once: in the destructor (result ignored)
// or through close() where the caller needs the result. A close is never
// retried, not even on EINTR: Linux has released the descriptor by then.
#pragma once

#include "base/error.h"

namespace mervane {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd() { reset(); }

  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }

  // Hands the descriptor on; this Fd is empty afterwards.
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Closes now, ignoring the result. No-op when empty.
  void reset() noexcept;

  // Closes now and reports the outcome as the bare system error. The Fd is
  // empty afterwards whatever the outcome. Closing an empty Fd succeeds.
  Result<void> close() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace mervane
