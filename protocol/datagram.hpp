// The fixed parts of the wire protocol between client and server: the default endpoint, the
// receive limit, the registration datagram and its reply, the answer datagram and the
// re-registration notice. Pure functions, no I/O.
#pragma once

#include <cstdint>
#include <optional>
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

// The re-registration notice: the server's reply to a request whose client it does not know
// from that sender (a number it never gave out, or one registered from another address). It
// has the answer datagram's form with the request number -1, which no request carries:
// "-1,unknown client " and the request's Client text. A client that only awaits its own
// request numbers passes over it like any other request's answer; a client whose text it
// names registers again.
inline constexpr std::int64_t kNoticeRequestNumber = -1;
inline constexpr std::string_view kNoticePrefix = "-1,unknown client ";

// Writes the notice for `client_text` at the start of `out` and returns it, cut to `limit`
// bytes (and to the receive limit): the server passes the length of the request that caused
// it, so a notice is never longer than its request.
std::string_view format_unknown_client_notice(std::string_view client_text, std::size_t limit,
                                              std::span<char, kReceiveLimit> out) noexcept;

// For an answer datagram split into `request_number` and `area_text` (the text after its
// first comma): the client text that it names when it is a re-registration notice, else
// nothing.
[[nodiscard]] std::optional<std::string_view> unknown_client_named(
    std::int64_t request_number, std::string_view area_text) noexcept;

}  // namespace circle::protocol
