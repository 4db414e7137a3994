// A request datagram as the server reads it: the one record of a request on the server side,
// decoded once by the worker that received it and passed whole to the client table and the
// answer cache (server/client_table.hpp, server/answer_cache.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/request.hpp"
#include "result/result.hpp"
#include "server/area.hpp"

namespace circle::server {

// The members of a request datagram: its seven numbers, and its Client text as it came.
struct Request {
  std::int64_t request_number = 0;        // the request's index within its client run
  std::int64_t transmission_counter = 0;  // grows with every copy that the client sends
  Point centre{};
  Point on_circle{};               // a point that the circle passes through
  std::int64_t client_number = 0;  // the Client text read as a decimal number (not a number: 0)
  std::string client_text{};       // the Client text as the request carried it

  friend bool operator==(const Request&, const Request&) = default;
};

// Decodes a request datagram with `decoder` and reads its Client text as a number: an
// optional sign and decimal digits; any other text is 0, a number beyond the 64-bit range
// the nearer limit. Fails with the decoder's failure when the payload does not decode.
[[nodiscard]] Result<Request> decode_request(protocol::RequestDecoder& decoder,
                                             std::string_view payload);

}  // namespace circle::server
