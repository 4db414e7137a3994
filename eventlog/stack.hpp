// The call-stack excerpt that failure entries carry: the logging thread's frames from the
// function that logged towards main.
#pragma once

#include <string>

namespace circle::eventlog {

// The logging thread's call stack as text, one frame per line ("function" or
// "file+0xoffset" where the binary has no name for it), at most `frames` frames, leaving out
// the event log's own frames and stopping after main.
[[nodiscard]] std::string call_stack(int frames = 8);

}  // namespace circle::eventlog
