// The call-stack excerpt that failure entries carry: the logging thread's frames from the
// function that logged towards main.
#pragma once

#include <string>

namespace circle::eventlog {

// The logging thread's call stack as text, one frame per line ("function" or
// "file+0xoffset" where the binary has no name for it), at most `frames` frames, leaving out
// the event log's own frames and stopping after main. The text of a call path this thread
// has logged from before is kept, so a repeated failure costs a walk of the frame pointers
// and a look-up. The reference stays valid until the thread's next call.
[[nodiscard]] const std::string& call_stack(int frames = 8);

// The same text as a JSON string (in quotes, escaped), kept the same way, for the JSON
// layout's "_c".
[[nodiscard]] const std::string& call_stack_json(int frames = 8);

// The same text, found afresh by the unwinder every time: what call_stack() keeps.
[[nodiscard]] std::string uncached_call_stack(int frames = 8);

}  // namespace circle::eventlog
