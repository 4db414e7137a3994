// The command line of `server`, declared once so that the program, its tests and the fuzz
// target all read the same options.
#pragma once

#include <string>

#include "options/options.hpp"

namespace circle::server {

// The options of `server`; the references point into the OptionSet they were declared in.
struct Options {
  std::string& listen_address;  // "addr": the endpoint to listen on
  bool& help_requested;         // "help": print the option list, then go on serving
};

// Declares "addr" and "help" in `set`.
[[nodiscard]] Options declare_options(options::OptionSet& set);

}  // namespace circle::server
