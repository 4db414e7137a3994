// The command line of `client`, declared once so that the program, its tests and the fuzz
// target all read the same options.
#pragma once

#include <cstdint>
#include <string>

#include "options/options.hpp"

namespace circle::client {

// The options of `client`; the references point into the OptionSet they were declared in.
struct Options {
  std::string& server_address;   // "server": the endpoint to send to
  std::uint64_t& request_count;  // "n": how many requests to make
  bool& help_requested;          // "help": print the option list, then end
};

// Declares "server", "n" and "help" in `set`.
[[nodiscard]] Options declare_options(options::OptionSet& set);

}  // namespace circle::client
