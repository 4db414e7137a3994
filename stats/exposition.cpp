/*
 * Parses a metrics page line by line, each helper taking what it recognised off the front of a
 * string_view and leaving the rest for the next. Name, labels and value must therefore be read in
 * that order. The helpers report trouble as false or an empty name, and parse_exposition turns it
 * into an error with the line's number. The first bad line ends the parse, so a caller gets the
 * samples of the whole text or none.
 */
#include "stats/exposition.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace circle::stats {
namespace {

Error malformed(std::size_t number, std::string_view why) {
  return {ErrorKind::protocol,
          "line " + std::to_string(number) + " of the metrics: " + std::string(why)};
}

bool name_character(char c, bool first) noexcept {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
  return letter || (!first && c >= '0' && c <= '9');
}

// The name at the start of `text`, taken off it.
std::string_view take_name(std::string_view& text) noexcept {
  std::size_t end = 0;
  // A digit may not begin a name, so "1x" gives an empty name and leaves `text` as it was.
  while (end < text.size() && name_character(text[end], end == 0)) {
    ++end;
  }
  const std::string_view name = text.substr(0, end);
  text.remove_prefix(end);
  return name;
}

// A sample value: a number, or "NaN", "+Inf", "-Inf".
bool read_value(std::string_view text, double& value) noexcept {
  if (text == "NaN") {
    value = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  if (text == "+Inf" || text == "-Inf") {
    value = text[0] == '-' ? -std::numeric_limits<double>::infinity()
                           : std::numeric_limits<double>::infinity();
    return true;
  }
  // The test of `end` refuses a number with something after it: "1z" stops at the "z". A number
  // out of range fails through `status`.
  const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
  return status == std::errc() && end == text.data() + text.size();
}

// The labels of `text`, which starts after the "{", up to and past the "}".
bool read_labels(std::string_view& text, Sample& sample) {
  // Looking for the brace before a name lets "{}" through with no labels. A line that ends without
  // its brace fails on the empty name.
  while (true) {
    if (text.starts_with('}')) {
      text.remove_prefix(1);
      return true;
    }
    const std::string_view name = take_name(text);
    if (name.empty() || !text.starts_with("=\"")) {
      return false;
    }
    text.remove_prefix(2);
    std::string value;
    while (!text.empty() && text.front() != '"') {
      // An escape is taken as a pair, so that \" does not end the value.
      if (text.front() == '\\' && text.size() > 1) {
        value.push_back(text[1] == 'n' ? '\n' : text[1]);
        text.remove_prefix(2);
      } else {
        value.push_back(text.front());
        text.remove_prefix(1);
      }
    }
    if (text.empty()) {
      return false;
    }
    text.remove_prefix(1);
    sample.labels.emplace_back(std::string(name), std::move(value));
    if (text.starts_with(',')) {
      text.remove_prefix(1);
    }
  }
}

}  // namespace

std::string_view Sample::label(std::string_view wanted) const noexcept {
  for (const auto& [label_name, label_value] : labels) {
    if (label_name == wanted) {
      return label_value;
    }
  }
  return {};
}

Result<std::vector<Sample>> parse_exposition(std::string_view text) {
  std::vector<Sample> samples;
  std::size_t number = 0;
  while (!text.empty()) {
    // Counted before blank and comment lines are skipped, so that the number is the line's place
    // in the whole text.
    ++number;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a line feed gives npos; npos + 1 would wrap to 0, take nothing off and
    // loop forever.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.starts_with('#')) {
      continue;
    }
    Sample sample;
    sample.name = std::string(take_name(line));
    if (sample.name.empty()) {
      return malformed(number, "no metric name");
    }
    if (line.starts_with('{')) {
      line.remove_prefix(1);
      if (!read_labels(line, sample)) {
        return malformed(number, "its labels are not name=\"value\" pairs in braces");
      }
    }
    if (!line.starts_with(' ')) {
      return malformed(number, "no value after the name");
    }
    line.remove_prefix(1);
    // A time stamp may follow the value.
    const std::string_view value = line.substr(0, line.find(' '));
    if (!read_value(value, sample.value)) {
      return malformed(number, "the value is not a number");
    }
    samples.push_back(std::move(sample));
  }
  return samples;
}

}  // namespace circle::stats
