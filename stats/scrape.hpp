// Fetching the server's metrics: one HTTP GET of /metrics at an address and port, as a
// monitoring system scrapes it, with time limits so that circle-stats never hangs on an
// endpoint that does not answer.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "result/result.hpp"

namespace circle::stats {

// True when `address` is a host (a name, an IPv4 address or an IPv6 address in brackets), a
// colon and a port of digits, with nothing that a URL would read as more: no "/", "@", "?",
// "#", blank or control character.
[[nodiscard]] bool is_endpoint(std::string_view address) noexcept;

// The body of GET http://ADDRESS/metrics. Fails with ErrorKind::address for an address that
// is not is_endpoint(), ErrorKind::system when no connection can be made or the answer does
// not come within `timeout` (the reason as the HTTP library words it), and ErrorKind::protocol
// when the answer is not 200.
[[nodiscard]] Result<std::string> scrape(std::string_view address,
                                         std::chrono::milliseconds timeout);

}  // namespace circle::stats
