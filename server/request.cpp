#include "server/request.hpp"

#include <utility>

#include "protocol/decimal.hpp"

namespace circle::server {

Result<Request> decode_request(protocol::RequestDecoder& decoder, std::string_view payload) {
  auto data = decoder.decode(payload);
  if (!data) {
    return data.error();
  }
  // A Client text that is not a number reads as 0, and one beyond the range as the nearer
  // limit, on purpose: that is how the protocol has always read a number text, and the
  // request is then judged as client 0's (or as an unknown client's), whose sender check
  // still refuses it from any address but that client's.
  return Request{data->Numpackage,
                 data->Globalpackage,
                 {data->Point1x, data->Point1y},
                 {data->Point2x, data->Point2y},
                 protocol::parse_int64(data->Client).value,
                 std::move(data->Client)};
}

}  // namespace circle::server
