// One datagram to a local (Unix-domain) datagram socket, sent without waiting: the way the
// server tells the service manager how it goes. A reader that never reads must not hold up
// the sender, so a full socket is a failure like any other.
#pragma once

#include <string_view>

#include "result/result.hpp"

namespace circle::net {

// Sends `text` as one datagram to the local socket at `path`, a file system path or, after
// a leading "@", a name in the abstract namespace. Never waits: fails with EAGAIN when the
// socket's queue is full. An ErrorKind::system failure names `path`; a path that does not
// fit a socket address is an ErrorKind::address failure.
[[nodiscard]] Status send_local_datagram(std::string_view path, std::string_view text);

}  // namespace circle::net
