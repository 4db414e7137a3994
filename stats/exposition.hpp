// Reading the Prometheus text format that the server's metrics endpoint answers: each sample's
// name, labels and value, the comment lines (# HELP, # TYPE) passed over. Pure: text in,
// samples out.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result/result.hpp"

namespace circle::stats {

// One sample line: "name{label="value",...} value [timestamp]".
struct Sample {
  std::string name;
  std::vector<std::pair<std::string, std::string>> labels;  // label values unescaped
  double value = 0;

  // The value of the label `label`; empty when the sample has none.
  [[nodiscard]] std::string_view label(std::string_view label) const noexcept;
};

// The samples of `text`, in their order; an ErrorKind::protocol failure naming the line for
// a line that is neither a sample nor a comment.
[[nodiscard]] Result<std::vector<Sample>> parse_exposition(std::string_view text);

}  // namespace circle::stats
