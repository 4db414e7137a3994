// The request record and its datagram form: a JSON object with seven members in field order,
// no whitespace. The encoder writes byte for byte what every server reads; the decoder
// is strict and never reads past the payload it is given.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "result/result.hpp"

namespace circle::protocol {

// One request as it crosses the wire. The field names and their order are the member names
// and order on the wire, spelled as the protocol spells them, so that the record reads like the
// datagram it becomes.
struct Request {
  std::int64_t Numpackage = 0;     // request number within a client run, from 0
  std::int64_t Globalpackage = 0;  // the sender's transmission counter when it sent this copy
  std::int64_t Point1x = 0;        // the circle's centre
  std::int64_t Point1y = 0;
  std::int64_t Point2x = 0;  // a point on the circle
  std::int64_t Point2y = 0;
  std::string Client;  // the client number text exactly as the registration reply carried it

  friend bool operator==(const Request&, const Request&) = default;
};

// An upper bound of the encoded size of a request whose Client text has `client_bytes` bytes:
// every Client byte may take a six-character escape.
[[nodiscard]] constexpr std::size_t encoded_request_bound(std::size_t client_bytes) noexcept {
  return 88 + 6 * 20 + 6 * client_bytes;
}

// Writes the JSON form of `request` at the start of `out` and returns it: the seven members in
// field order, no whitespace, numbers in plain decimal. Client is escaped thus: `"` and `\`
// get a backslash; newline, carriage return and tab become \n, \r and \t; other bytes below
// 0x20 and `<`, `>`, `&` become \u00XX (lowercase hex); U+2028 and U+2029 become \u2028 and
// \u2029; every other well-formed UTF-8 character is copied as it is. Ill-formed UTF-8
// (overlong forms, surrogates, code points beyond U+10FFFF, stray or missing continuation
// bytes) becomes \ufffd once per maximal subpart: a lead byte together with the continuation
// bytes that still fit a well-formed sequence counts as one, any other byte as one. So the
// cut "\xE2\x82" gives one \ufffd and the overlong "\xC0\x80" gives two.
// Fails only when `out` is shorter than the encoded text; encoded_request_bound() bytes always
// suffice. Allocates nothing unless it fails.
[[nodiscard]] Result<std::string_view> encode_request(const Request& request, std::span<char> out);

// Decodes request datagrams. Holds the JSON parser and a padded copy of the payload, so one
// decoder serves any number of calls without allocating once warmed up. Not thread-safe.
//
// What it accepts: one complete JSON text (whitespace between and around tokens allowed)
// whose value is an object with exactly the seven members, each once, in any order, named in
// the letter case of the field names (escapes in names count as their characters). The six
// numbers are JSON integers from -9223372036854775808 to 9223372036854775807 ("-0" is 0);
// Client is a string, unescaped, surrogate pairs included. Everything else fails: cut or
// trailing content, raw control bytes (NUL included), ill-formed UTF-8 or lone surrogate
// escapes, a value that is not an object, an unknown member or one in another letter case, a
// member given twice or missing, null, a number with a fraction or an exponent or beyond the
// range, and any other type. The payload is copied, so nothing past its length is ever read.
class RequestDecoder {
 public:
  RequestDecoder();
  ~RequestDecoder();
  RequestDecoder(const RequestDecoder&) = delete;
  RequestDecoder& operator=(const RequestDecoder&) = delete;

  // Decodes one payload (any bytes). On failure the error says briefly what was wrong, for
  // example `member "Point1x": expected an integer, got a string`, `member "Client": missing`
  // or `not a JSON text: ...` with the parser's reason; nothing partly decoded is returned.
  [[nodiscard]] Result<Request> decode(std::string_view payload);

  // The two ways a payload can be read: the encoder's exact form directly, which nearly every
  // datagram takes, or anything else through the general JSON parser. Both give the same
  // outcome; tests tell them apart to make sure they compare one with the other.
  enum class Path : std::uint8_t {
    none,        // nothing decoded yet
    exact_form,  // the shortcut read the payload and decoded it
    general,     // the general parser decided, success or failure
  };

  // The path the last decode() took.
  [[nodiscard]] Path last_path() const noexcept { return last_path_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Path last_path_ = Path::none;
};

}  // namespace circle::protocol
