#include "eventlog/config.hpp"

#include <array>

namespace circle::eventlog {
namespace {

// The palette's label colours in the order of kLevels.
constexpr std::array<std::string Palette::*, kLevels.size()> kLabelColours = {
    &Palette::fatal, &Palette::error, &Palette::warn,
    &Palette::info,  &Palette::debug, &Palette::trace,
};

// How closely a rule's pattern fits a name: 0 not at all, then "*", prefix or suffix by
// length, and an exact name above every pattern.
std::size_t fit(std::string_view pattern, std::string_view name) noexcept {
  if (pattern == "*") {
    return 1;
  }
  if (pattern.size() > 1 && pattern.back() == '*') {
    const auto prefix = pattern.substr(0, pattern.size() - 1);
    return name.starts_with(prefix) ? 2 + prefix.size() : 0;
  }
  if (pattern.size() > 1 && pattern.front() == '*') {
    const auto suffix = pattern.substr(1);
    return name.ends_with(suffix) ? 2 + suffix.size() : 0;
  }
  return pattern == name ? static_cast<std::size_t>(-1) : 0;
}

}  // namespace

const std::string& Palette::of(Level level) const noexcept {
  return this->*kLabelColours[level_index(level)];
}

std::string& Palette::of(Level level) noexcept {
  return this->*kLabelColours[level_index(level)];
}

Level level_for(const Config& config, std::string_view name) noexcept {
  Level level = config.level;
  std::size_t best = 0;
  for (const auto& rule : config.rules) {
    const std::size_t f = fit(rule.pattern, name);
    if (f != 0 && f >= best) {
      best = f;
      level = rule.level;
    }
  }
  return level;
}

}  // namespace circle::eventlog
