/*
 * Declares the client's options with their defaults and returns references to the values held in
 * the caller's set, which must therefore outlive the result.
 */
#include "client/options.hpp"

#include "protocol/datagram.hpp"

namespace circle::client {

Options declare_options(options::OptionSet& set) {
  return Options{
      .server_address = set.text("server", std::string(protocol::kDefaultEndpoint),
                                 "set server IP address and port"),
      .request_count = set.unsigned64("n", 10, "set the number of requests"),
      .help_requested = set.boolean("help", false, "print options list"),
  };
}

}  // namespace circle::client
