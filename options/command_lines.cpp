// The option declarations of both programs.
#include "options/command_lines.hpp"

#include "protocol/datagram.hpp"

namespace circle::options {

namespace {
constexpr std::string_view kDefaultEndpoint = protocol::kDefaultEndpoint;
constexpr const char* kEndpointUsage = "set server IP address and port";
constexpr const char* kHelpUsage = "print options list";
}  // namespace

// The struct holds references into `set`, so the set must outlive it; a later parse() of `set` is
// seen through the same references.
ServerOptions declare_server_options(OptionSet& set) {
  return ServerOptions{
      .serverAddrStr = set.text("addr", std::string(kDefaultEndpoint), kEndpointUsage),
      .helpFlag = set.boolean("help", false, kHelpUsage),
  };
}

ClientOptions declare_client_options(OptionSet& set) {
  // As `n` is an unsigned option, the parser refuses "-1" itself; 0 is accepted, so the caller has
  // to cope with it.
  return ClientOptions{
      .serverAddrStr = set.text("server", std::string(kDefaultEndpoint), kEndpointUsage),
      .n = set.unsigned64("n", 10, "set the number of requests"),
      .helpFlag = set.boolean("help", false, kHelpUsage),
  };
}

}  // namespace circle::options
