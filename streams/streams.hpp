// The process's standard streams, as each program finds them at start-up: making sure that
// descriptors 0, 1 and 2 are open before anything else opens a file or a socket, reading the
// command line with its messages on standard error, and telling whether one of them is a
// terminal.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "options/options.hpp"
#include "result/result.hpp"

namespace circle::streams {

// Puts /dev/null onto each of the descriptors 0, 1 and 2 that is closed. A program started
// with a standard stream closed would otherwise give that number to the first file or socket
// it opens, and read its input from, or write its output to, that file or socket. Call it
// first in main, before anything opens a descriptor. Fails, leaving what it has opened, when
// /dev/null cannot be opened.
[[nodiscard]] Status open_standard_streams();

// The start of a program's main, once it has declared its options in `set`: the standard
// streams opened (open_standard_streams()), then the command line `argv` parsed. Returns the
// exit status to end with at once, its reason written to standard error: 1 when a stream
// cannot be opened, the parser's status for a rejected command line or "-h"; none when the
// program goes on, the arguments after the options then stored in `operands` when it is given.
[[nodiscard]] std::optional<int> start_program(options::OptionSet& set, int argc,
                                               const char* const* argv,
                                               std::vector<std::string>* operands = nullptr);

// Writes `text` to standard error, where a program reports its own trouble; a failed write
// there has no one left to tell.
void write_error_output(std::string_view text) noexcept;

// True when `fd` is a terminal, as a terminal-attributes query tells.
[[nodiscard]] bool is_terminal(int fd) noexcept;

}  // namespace circle::streams
