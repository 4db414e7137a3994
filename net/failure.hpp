// How net's source files describe a failed call; for net/ alone, not part of its interface.
// A failed system call is described by circle::system_failure() (result/system_failure.hpp).
#pragma once

#include <string>

#include "result/result.hpp"
#include "result/system_failure.hpp"

namespace circle::net {

// The failure of a call on a socket that was closed before it: "WHAT: the socket is closed".
[[nodiscard]] Error closed_failure(std::string what);

}  // namespace circle::net
