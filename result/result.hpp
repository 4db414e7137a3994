// The outcome of an operation that can fail: either a value or a failure that carries a short
// description of what went wrong (for example "read udp 127.0.0.1:6000: connection refused").
// Callers test it where the call is made; nothing here throws.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace circle {

// A failure: its description is what the event log shows under the key "error".
class Error {
 public:
  explicit Error(std::string description) : description_(std::move(description)) {}

  // The human-readable description of the failure.
  [[nodiscard]] const std::string& description() const noexcept { return description_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string description_;
};

// A value of type T, or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  // Implicit on purpose: `return value;` and `return Error{...};` both read naturally.
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}      // NOLINT
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  // True when the result holds a value.
  [[nodiscard]] bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  // The value; only valid when ok().
  [[nodiscard]] T& value() & { return checked_value(); }
  [[nodiscard]] const T& value() const& { return const_cast<Result*>(this)->checked_value(); }
  [[nodiscard]] T&& value() && { return std::move(checked_value()); }
  T& operator*() & { return checked_value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &checked_value(); }
  const T* operator->() const { return &value(); }

  // The failure; only valid when !ok().
  [[nodiscard]] const Error& error() const {
    const Error* error = std::get_if<1>(&state_);
    if (error == nullptr) {
      std::abort();  // a caller asked for the failure of a success
    }
    return *error;
  }

 private:
  T& checked_value() {
    T* value = std::get_if<0>(&state_);
    if (value == nullptr) {
      std::abort();  // a caller asked for the value of a failure
    }
    return *value;
  }

  std::variant<T, Error> state_;
};

// The outcome of an operation that yields nothing but can fail.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;                                // success
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit like Result<T>

  [[nodiscard]] bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }

  // The failure; only valid when !ok().
  [[nodiscard]] const Error& error() const {
    if (!error_.has_value()) {
      std::abort();  // a caller asked for the failure of a success
    }
    return *error_;
  }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace circle
