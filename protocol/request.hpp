// The request record `Data` and its datagram form: a JSON object with seven members in field
// order, no whitespace. The encoder writes byte for byte what every server reads; the decoder
// is strict and never reads past the payload it is given.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "result/result.hpp"

namespace circle::protocol {

// One request. The field names and their order are also the member names and order on the
// wire.
struct Data {
  std::int64_t Numpackage = 0;     // request number within a client run, from 0
  std::int64_t Globalpackage = 0;  // the sender's transmission counter when it sent this copy
  std::int64_t Point1x = 0;        // the circle's centre
  std::int64_t Point1y = 0;
  std::int64_t Point2x = 0;  // a point on the circle
  std::int64_t Point2y = 0;
  std::string Client;  // the client number text exactly as the registration reply carried it

  friend bool operator==(const Data&, const Data&) = default;
};

// An upper bound of the encoded size of a request whose Client text has `client_bytes` bytes:
// every Client byte may take a six-character escape.
[[nodiscard]] constexpr std::size_t encoded_request_bound(std::size_t client_bytes) noexcept {
  return 88 + 6 * 20 + 6 * client_bytes;
}

// Writes the JSON form of `request` at the start of `out` and returns it. Fails only when
// `out` is shorter than the encoded text; encoded_request_bound() bytes always suffice.
// Does not allocate.
[[nodiscard]] Result<std::string_view> encode_request(const Data& request, std::span<char> out);

// Decodes request datagrams. Holds the JSON parser and a padded copy of the payload, so one
// decoder serves any number of calls without allocating once warmed up. Not thread-safe.
class RequestDecoder {
 public:
  RequestDecoder();
  ~RequestDecoder();
  RequestDecoder(const RequestDecoder&) = delete;
  RequestDecoder& operator=(const RequestDecoder&) = delete;

  // Decodes one payload (any bytes). On failure the error says briefly what was wrong, for
  // example `member "Point1x": expected an integer`.
  [[nodiscard]] Result<Data> decode(std::string_view payload);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace circle::protocol
