// What the server tells the service manager that started it, by its readiness protocol
// (libsystemd's sd_notify): that it is ready, and that it is stopping. When no service manager
// listens (NOTIFY_SOCKET is unset) nothing is sent and both succeed.
#pragma once

#include <string_view>

#include "result/result.hpp"

namespace circle::server {

// "READY=1" with "STATUS=listening on ADDRESS": the socket is bound at `address` and the
// state is loaded, so the service counts as started.
[[nodiscard]] Status notify_ready(std::string_view address);

// "STOPPING=1": the server is ending in order.
[[nodiscard]] Status notify_stopping();

}  // namespace circle::server
