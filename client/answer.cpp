#include "client/answer.hpp"

#include <string>

#include "protocol/decimal.hpp"

namespace circle::client {

std::optional<Answer> split_answer(std::string_view datagram, eventlog::Logger& log) {
  const std::size_t comma = datagram.find(',');
  if (comma == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view number_text = datagram.substr(0, comma);
  const protocol::DecimalValue number = protocol::parse_int64(number_text);
  // Read as 0, junk from the server's address would be printed as the area of request 0:
  // it is logged and passed over instead, as the server passes over a request that does not
  // decode.
  if (number.status != protocol::DecimalStatus::ok) {
    const std::string reason = protocol::describe_decimal_failure(number_text, number.status);
    log.error("decode message", "error", eventlog::Failure{reason});
    return std::nullopt;
  }
  return Answer{number.value, datagram.substr(comma + 1)};
}

}  // namespace circle::client
