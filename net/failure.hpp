// How net's source files describe a failed system call; for net/ alone, not part of its
// interface.
#pragma once

#include <string>

#include "result/result.hpp"

namespace circle::net {

// The failure of a system call: "WHAT: REASON", where `what` names the call and the addresses
// involved and the reason is the system's for the errno value `code`, as strerror gives it.
[[nodiscard]] Error system_failure(std::string what, int code);

// The failure of a call on a socket that was closed before it: "WHAT: the socket is closed".
[[nodiscard]] Error closed_failure(std::string what);

}  // namespace circle::net
