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
  std::int64_t request_number = 0;  // the request the answer is for
  std::string_view area_text;       // every byte after the first comma, further commas included
};

// Splits `datagram`, the bytes of one received datagram, at its first comma. The text before it
// is read as a signed decimal 64-bit integer (optional sign, digits, leading zeros allowed).
// Returns nothing when `datagram` holds no comma (logging nothing) or when that text is not
// such an integer, or one beyond the 64-bit range (logging Error "decode message" with the
// reason): neither is the answer to any request. The area text refers into `datagram`.
[[nodiscard]] std::optional<Answer> split_answer(std::string_view datagram, eventlog::Logger& log);

}  // namespace circle::client
