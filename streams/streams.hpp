// The process's standard streams, as both programs find them at start-up: making sure that
// descriptors 0, 1 and 2 are open before anything else opens a file or a socket, and telling
// whether one of them is a terminal.
#pragma once

#include "result/result.hpp"

namespace circle::streams {

// Puts /dev/null onto each of the descriptors 0, 1 and 2 that is closed. A program started
// with a standard stream closed would otherwise give that number to the first file or socket
// it opens, and read its input from, or write its output to, that file or socket. Call it
// first in main, before anything opens a descriptor. Fails, leaving what it has opened, when
// /dev/null cannot be opened.
[[nodiscard]] Status open_standard_streams();

// True when `fd` is a terminal, as a terminal-attributes query tells.
[[nodiscard]] bool is_terminal(int fd) noexcept;

}  // namespace circle::streams
