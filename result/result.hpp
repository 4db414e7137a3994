// The outcome of an operation that can fail: either a value or a failure that carries its kind,
// the system's errno where there is one, and a short description of what went wrong (for
// example "recv from 127.0.0.1:6000 on 127.0.0.1:41234: Connection refused"). Callers test it
// where the call is made, by kind, never by text; nothing here throws.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace circle {

// What sort of failure an Error is: what a caller may react to.
enum class ErrorKind : std::uint8_t {
  system,    // a system call failed; Error::system_error() is its errno
  timeout,   // nothing arrived within the time allowed
  closed,    // the socket or stream had been closed before the call
  address,   // an endpoint text that names no address: its form, its port or its host
  protocol,  // bytes that are not what the protocol defines, or a record it cannot encode
  setting,   // an operator's setting (an environment variable) that is not of its form
  storage,   // the state file: a database call failed, or the file is not one this program keeps
};

// A failure: its description is what the event log shows under the key "error".
class Error {
 public:
  // A failure of `kind`; `system_error` is the errno of a failed system call, 0 otherwise.
  Error(ErrorKind kind, std::string description, int system_error = 0)
      : description_(std::move(description)), system_error_(system_error), kind_(kind) {}

  [[nodiscard]] ErrorKind kind() const noexcept { return kind_; }
  // The errno of the failed system call; 0 when the failure did not come from one.
  [[nodiscard]] int system_error() const noexcept { return system_error_; }
  // The human-readable description: the failing call, the addresses involved and the reason.
  [[nodiscard]] const std::string& description() const noexcept { return description_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string description_;
  int system_error_;
  ErrorKind kind_;
};

// A value of type T, or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  // Implicit on purpose: `return value;` and `return Error(...);` both read naturally.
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
