#include "server/service.hpp"

#include <systemd/sd-daemon.h>

#include <string>
#include <utility>

#include "result/system_failure.hpp"

namespace circle::server {
namespace {

Status notify(const std::string& state) {
  // Negative: the errno of the failure; 0: no service manager listens; positive: sent.
  const int sent = sd_notify(0, state.c_str());
  if (sent >= 0) {
    return {};
  }
  std::string text = "notify the service manager of ";
  text.append(state.substr(0, state.find('\n')));
  return system_failure(std::move(text), -sent);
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
