// Trimming: the one way the settings and the log's layouts take blanks off both ends of a text.
#pragma once

#include <string_view>

namespace circle::text {

// `text` without the characters of `blanks` at either end.
[[nodiscard]] constexpr std::string_view trim(std::string_view text,
                                              std::string_view blanks) noexcept {
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace circle::text
