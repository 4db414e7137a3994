#include "server/service.hpp"

#include <systemd/sd-daemon.h>

#include <array>
#include <cstring>
#include <string>
#include <utility>

namespace circle::server {
namespace {

Status notify(const std::string& state) {
  // Negative: the errno of the failure; 0: no service manager listens; positive: sent.
  const int sent = sd_notify(0, state.c_str());
  if (sent >= 0) {
    return {};
  }
  std::array<char, 256> reason{};
  std::string text = "notify the service manager of ";
  text.append(state.substr(0, state.find('\n')));
  // The GNU strerror_r returns the message, which may or may not live in `reason`.
  text.append(": ").append(strerror_r(-sent, reason.data(), reason.size()));
  return Error(ErrorKind::system, std::move(text), -sent);
}

}  // namespace

Status notify_ready(std::string_view address) {
  std::string state = "READY=1\nSTATUS=listening on ";
  state.append(address);
  return notify(state);
}

Status notify_stopping() {
  return notify("STOPPING=1");
}

}  // namespace circle::server
