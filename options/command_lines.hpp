// The options of the two programs, declared once so that each program's main, its tests and
// the fuzz target all read the same command line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "options/options.hpp"

namespace circle::options {

// The options of `server`; the references point into the OptionSet they were declared in.
struct ServerOptions {
  std::string& serverAddrStr;  // "addr": the endpoint to listen on
  bool& helpFlag;              // "help": print the banner and the listing, then go on
};

// Declares "addr" and "help" in `set`.
[[nodiscard]] ServerOptions declare_server_options(OptionSet& set);

// What `server` writes before the listing when "help" is set.
inline constexpr std::string_view server_help_banner = "server [options]\n\nAvailable options:\n";

// The options of `client`; the references point into the OptionSet they were declared in.
struct ClientOptions {
  std::string& serverAddrStr;  // "server": the endpoint to send to
  std::uint64_t& n;            // "n": how many requests to make
  bool& helpFlag;              // "help": print the banner and the listing, then end
};

// Declares "server", "n" and "help" in `set`.
[[nodiscard]] ClientOptions declare_client_options(OptionSet& set);

// What `client` writes before the listing when "help" is set.
inline constexpr std::string_view client_help_banner = "client [options]\n\nAvailable options:\n";

}  // namespace circle::options
