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
  // Not a number counts as 0 and a number beyond the range as the nearer limit, on purpose:
  // the protocol reads the request number the way the server reads a Client text, so an
  // answer whose number is junk still answers request 0. It is logged, not dropped.
  if (number.status != protocol::DecimalStatus::ok) {
    const std::string reason = protocol::describe_decimal_failure(number_text, number.status);
    log.error("decode message", "error", eventlog::Failure{reason});
  }
  return Answer{number.value, datagram.substr(comma + 1)};
}

}  // namespace circle::client
