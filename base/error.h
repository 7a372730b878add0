// Error values: how every failure travels through mervane.
//
// An Error carries a message, the errno that caused it (0 when none) and,
// when it wraps another error, that cause. The message of a wrapping error is
// "context: <cause message>"; the cause stays reachable through cause(), so a
// caller can still ask what lies underneath (isAlreadyExists()).
//
// Operations return Result<T>: a std::expected<T, Error> that the compiler
// refuses to let a caller drop. Nothing below the entry point logs or exits.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace mervane {

class Error {
 public:
  // A plain message with no errno, e.g. "hook state has no container pid".
  explicit Error(std::string message, int errnum = 0);

  // The bare system error text of errnum, e.g. "operation not permitted".
  static Error sys(int errnum);

  // A failed operation on a named path: "<op> <path>: <system error text>".
  static Error path(std::string_view op, std::string_view path, int errnum);

  // "<context>: <cause message>", keeping cause as the inspectable cause.
  static Error wrap(std::string_view context, Error cause);

  const std::string& message() const { return message_; }
  // The errno of this level alone (0 when this level has none).
  int errnum() const { return errnum_; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }

  // The first non-zero errno found walking down the chain, else 0.
  int rootErrno() const;
  // True when any level of the chain is EEXIST or ENOTEMPTY.
  bool isAlreadyExists() const;

 private:
  std::string message_;
  int errnum_ = 0;
  std::shared_ptr<const Error> cause_;  // shared: errors are immutable, copies are cheap
};

// The result of an operation that can fail. Class-level [[nodiscard]] makes
// every dropped result a -Werror build failure.
template <typename T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(Error e)
      : std::expected<T, Error>(std::unexpect, std::move(e)) {}  // NOLINT: implicit by design
};

}  // namespace mervane
