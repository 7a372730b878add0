/*
 * Each message is built in full when the error is made, while the chain queries walk from the
 * outermost level down to the leaf.
 */
#include "base/error.h"

#include <cerrno>

#include "base/errtext.h"

namespace mervane {

Error::Error(std::string message, int errnum) : message_(std::move(message)), errnum_(errnum) {}

Error Error::sys(int errnum) { return Error(errnoText(errnum), errnum); }

Error Error::path(std::string_view op, std::string_view path, int errnum) {
  std::string msg;
  // The 40 spare bytes cover the separators and a usual system text; a longer one just makes the
  // string grow.
  msg.reserve(op.size() + path.size() + 40);
  msg.append(op).append(" ").append(path).append(": ").append(errnoText(errnum));
  return Error(std::move(msg), errnum);
}

Error Error::wrap(std::string_view context, Error cause) {
  std::string msg;
  msg.reserve(context.size() + 2 + cause.message_.size());
  msg.append(context).append(": ").append(cause.message_);
  Error e(std::move(msg));
  // Moved last, because the append above still reads cause.message_.
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

int Error::rootErrno() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // wrap() leaves its own level at 0, so the walk goes on to the level that holds the errno.
    if (e->errnum_ != 0) return e->errnum_;
  }
  return 0;
}

bool Error::isAlreadyExists() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->errnum_ == EEXIST || e->errnum_ == ENOTEMPTY) return true;
  }
  return false;
}

}  // namespace mervane
