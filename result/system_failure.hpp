// How a failed system call becomes an Error, the same way in every library: "WHAT: REASON",
// where the caller's `what` names the call and what it was working on, and the reason is the
// system's text for the call's errno.
#pragma once

#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "result/result.hpp"

namespace circle {

// The system's reason for the errno value `code`, as strerror gives it.
[[nodiscard]] inline std::string system_reason(int code) {
  std::array<char, 256> text{};
  // The GNU strerror_r returns the message, which may or may not live in `text`.
  return strerror_r(code, text.data(), text.size());
}

// The ErrorKind::system failure of a call that set errno to `code`: "WHAT: REASON".
[[nodiscard]] inline Error system_failure(std::string what, int code) {
  what.append(": ").append(system_reason(code));
  return Error(ErrorKind::system, std::move(what), code);
}

}  // namespace circle
