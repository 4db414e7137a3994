// The fixed parts of the wire protocol between client and server: the default endpoint, the
// receive limit, the registration datagram and its reply, and the answer datagram.
// Pure functions, no I/O.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "protocol/decimal.hpp"

namespace circle::protocol {

// The endpoint both programs use unless told otherwise.
inline constexpr std::string_view kDefaultEndpoint = "127.0.0.1:6000";

// Every datagram is received into a buffer of this many bytes; a longer one is cut.
inline constexpr std::size_t kReceiveLimit = 128;

// The whole payload of a registration datagram.
inline constexpr std::string_view kRegistration = "conn";

// True when `payload` is a registration: exactly the four bytes "conn", nothing before or
// after, in this letter case.
[[nodiscard]] constexpr bool is_registration(std::string_view payload) noexcept {
  return payload == kRegistration;
}

// The registration reply: the client number in decimal digits, no sign, no leading zeros.
// Writes it at the start of `out` and returns it.
inline std::string_view format_registration_reply(std::int64_t client_number,
                                                  std::span<char, kMaxInt64Chars> out) noexcept {
  return format_int64(client_number, out);
}

// The longest answer datagram: a 20-character request number, ",", 39 digits, ".", 6 digits.
inline constexpr std::size_t kMaxAnswerChars = 67;

// The answer datagram: the request number in decimal, ",", the area in fixed-point notation
// with exactly six decimals, correctly rounded from the double's exact value (ties to even).
// Writes it at the start of `out` and returns it. `area` is meant to be finite, not negative
// and below 10^39, as every computed area is; a value that does not fit in fixed form is
// written in its shortest round-trip form instead, so the answer is never cut.
std::string_view format_answer(std::int64_t request_number, double area,
                               std::span<char, kMaxAnswerChars> out) noexcept;

}  // namespace circle::protocol
