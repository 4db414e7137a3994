#include "protocol/datagram.hpp"

namespace circle::protocol {

std::string_view format_answer(std::int64_t request_number, double area,
                               std::span<char, kMaxAnswerChars> out) noexcept {
  (void)request_number;
  (void)area;
  return {out.data(), 0};
}

}  // namespace circle::protocol
