#include "protocol/datagram.hpp"

#include <charconv>
#include <system_error>

namespace circle::protocol {

std::string_view format_answer(std::int64_t request_number, double area,
                               std::span<char, kMaxAnswerChars> out) noexcept {
  char* const begin = out.data();
  char* const end = begin + out.size();
  char* next = std::to_chars(begin, end, request_number).ptr;
  *next++ = ',';
  // Fixed notation with precision 6 rounds the double's exact binary value, ties to even,
  // which is what the answer promises.
  auto written = std::to_chars(next, end, area, std::chars_format::fixed, 6);
  if (written.ec != std::errc{}) {
    // Only an area of 40 digits and more, or a negative one of 39, gets here; the shortest
    // round-trip form always fits, so the answer stays a faithful number instead of being cut.
    written = std::to_chars(next, end, area);
  }
  return {begin, static_cast<std::size_t>(written.ptr - begin)};
}

}  // namespace circle::protocol
