// Error values and results. Operations report failure by returning an Error
// (or a Result<T> holding one); no exception crosses an operation boundary.
// An Error carries the text shown to users and, where it came from the
// system or a child process, the errno or exit status so callers can still
// recognise the cause after the text was wrapped with a prefix.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vesk {

class Error {
 public:
  // The default value means success.
  Error() = default;

  static Error msg(std::string text) { return Error(std::move(text)); }
  // "open /etc/x: No such file or directory": operation, path, strerror.
  static Error fromErrno(std::string_view op, std::string_view path, int errnum);
  // "op: strerror" for failures that concern no path.
  static Error fromErrno(std::string_view op, int errnum);
  // A child that exited non-zero: "exit status N".
  static Error exitStatus(int status);
  // A child killed by a signal: "signal: killed" and so on.
  static Error signaled(int signum);

  bool ok() const { return !failed_; }
  const std::string& message() const { return message_; }
  int sysErrno() const { return errno_; }
  // The child's exit status when the innermost cause is "exit status N".
  std::optional<int> exitCode() const { return exit_code_; }

  // prefix + this error's text; the cause (errno, exit status) is kept.
  Error wrap(std::string_view prefix) const;
  // this error's text + suffix; the cause is kept.
  Error append(std::string_view suffix) const;

 private:
  explicit Error(std::string text) : failed_(true), message_(std::move(text)) {}

  bool failed_ = false;
  std::string message_;
  int errno_ = 0;
  std::optional<int> exit_code_;
};

// A value or the error that prevented it.
template <typename T>
class Result {
 public:
  Result(T value) : state_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : state_(std::move(error)) {}  // NOLINT

  bool ok() const { return std::holds_alternative<T>(state_); }
  const Error& error() const {
    static const Error none;
    return ok() ? none : std::get<Error>(state_);
  }
  T& value() & { return std::get<T>(state_); }
  const T& value() const& { return std::get<T>(state_); }
  T&& value() && { return std::get<T>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, Error> state_;
};

}  // namespace vesk
