/*
 * Binds "addr" and "help" to the caller's OptionSet, so that a later parse of that set shows
 * through the returned references.
 */
#include "server/options.hpp"

#include "protocol/datagram.hpp"

namespace circle::server {

Options declare_options(options::OptionSet& set) {
  return Options{
      .listen_address = set.text("addr", std::string(protocol::kDefaultEndpoint),
                                 "set server IP address and port"),
      .help_requested = set.boolean("help", false, "print options list"),
  };
}

}  // namespace circle::server
