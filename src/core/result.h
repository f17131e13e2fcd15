#pragma once

#include <QString>
#include <utility>
#include <variant>

// What the core hands back across its edges (network, disk, child processes): a value, or one
// sentence a technician can read. Failures are never thrown between the core and the pages.
namespace vek {

struct Error {
  QString message;
};

inline Error fail(QString message) {
  return Error{std::move(message)};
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
  QString error() const { return ok() ? QString() : std::get<1>(state_).message; }

 private:
  std::variant<T, Error> state_;
};

// A step that gives nothing back but may fail.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : failed_(true), message_(std::move(error.message)) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  QString error() const { return message_; }

 private:
  bool failed_ = false;
  QString message_;
};

using Status = Result<void>;

}  // namespace vek
