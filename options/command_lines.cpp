// The option declarations of both programs.
#include "options/command_lines.hpp"

namespace circle::options {

namespace {
constexpr const char* kDefaultEndpoint = "127.0.0.1:6000";
constexpr const char* kEndpointUsage = "set server IP address and port";
constexpr const char* kHelpUsage = "print options list";
}  // namespace

ServerOptions declare_server_options(OptionSet& set) {
  return ServerOptions{
      .addr = set.text("addr", kDefaultEndpoint, kEndpointUsage),
      .help = set.boolean("help", false, kHelpUsage),
  };
}

ClientOptions declare_client_options(OptionSet& set) {
  return ClientOptions{
      .server = set.text("server", kDefaultEndpoint, kEndpointUsage),
      .n = set.unsigned64("n", 10, "set the number of requests"),
      .help = set.boolean("help", false, kHelpUsage),
  };
}

}  // namespace circle::options
