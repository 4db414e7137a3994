// Splitting an answer datagram: the request number before the first comma, the area text
// after it. The client shows the area text exactly as the server wrote it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "eventlog/eventlog.hpp"

namespace circle::client {

// An answer datagram split at its first comma.
struct Answer {
  std::int64_t packagenum = 0;  // the request number the answer is for
  std::string_view yStr;        // every byte after the first comma, further commas included
};

// Splits `str`, the bytes of one received datagram, at its first comma. The text before it
// is read as a signed decimal 64-bit integer (optional sign, digits, leading zeros allowed);
// when it is not one, logs Error "decode message" with the reason and goes on with 0, or the
// nearer 64-bit limit for a number out of range. Returns nothing, and logs nothing, when `str`
// holds no comma. The area text refers into `str`.
[[nodiscard]] std::optional<Answer> parserequest(std::string_view str, eventlog::Logger& log);

}  // namespace circle::client
