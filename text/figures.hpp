// Figures as the operator's views show them to a person: counts in groups of three digits
// parted by a blank (1 204), rates that never round an event away (0.2 a second for one event
// in five seconds). The status line (server/service.hpp) and circle-stats share them.
#pragma once

#include <cstdint>
#include <string>

namespace circle::text {

// Appends `value` in groups of three digits parted by a blank: "0", "999", "1 204".
void append_grouped(std::string& out, std::uint64_t value);

// Appends `count` events in `seconds` as a rate: from 10 a second up whole and grouped,
// below it with two significant digits ("4", "0.2", "0.017"), so that a count above 0 never
// shows as 0; "0" when `seconds` is not above 0.
void append_rate(std::string& out, std::uint64_t count, double seconds);

}  // namespace circle::text
