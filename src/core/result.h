#pragma once

#include <QString>
#include <optional>
#include <utility>
#include <variant>

// What the core hands back across its edges (network, disk, child processes): a value, or one
// sentence a technician can read. Failures are never thrown between the core and the pages.
namespace vek {

// `message` is the sentence as the log shows it, whole; `detail` is what explains it, on its own
// (the system's, adb's or the server's words, or the failure of a step beneath), for a caller
// that gives the reason a line of its own or puts a sentence of its own in front of it.
struct Error {
  QString message;
  QString detail = {};   // may be empty
  bool stopped = false;  // the technician's Stop ended the work: not a failure of the work itself
};

inline Error fail(QString message, QString detail = {}) {
  return Error{std::move(message), std::move(detail)};
}

// The work was ended by Stop; `message` says what was stopped.
inline Error stopped_error(QString message) {
  return Error{std::move(message), {}, true};
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  const T& value() const& { return std::get<0>(state_); }
  T& value() & { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }
  T value_or(T other) const { return ok() ? value() : std::move(other); }

  // The sentence that says what went wrong; empty when ok.
  QString error() const { return ok() ? QString() : failure().message; }
  // What explains the sentence; empty when ok or when there is nothing to add.
  QString detail() const { return ok() ? QString() : failure().detail; }
  // Whether Stop ended the work.
  bool stopped() const { return !ok() && failure().stopped; }
  // The whole failure, to hand on as it is; only when not ok.
  const Error& failure() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

// A step that gives nothing back but may fail.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  QString error() const { return error_ ? error_->message : QString(); }
  QString detail() const { return error_ ? error_->detail : QString(); }
  bool stopped() const { return error_ && error_->stopped; }
  const Error& failure() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace vek
