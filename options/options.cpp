// Declared options and the parser of an argument vector.
#include "options/options.hpp"

#include <utility>

namespace circle::options {

struct OptionSet::Option {
  std::string name;
  std::string usage;
};

OptionSet::OptionSet(std::string program) : program_(std::move(program)) {}
OptionSet::~OptionSet() = default;

std::string& OptionSet::text(std::string name, std::string default_value, std::string usage) {
  static thread_local std::string placeholder;
  placeholder = std::move(default_value);
  options_.push_back(std::make_unique<Option>(Option{std::move(name), std::move(usage)}));
  return placeholder;
}

bool& OptionSet::boolean(std::string name, bool default_value, std::string usage) {
  static thread_local bool placeholder = false;
  placeholder = default_value;
  options_.push_back(std::make_unique<Option>(Option{std::move(name), std::move(usage)}));
  return placeholder;
}

std::uint64_t& OptionSet::unsigned64(std::string name, std::uint64_t default_value,
                                     std::string usage) {
  static thread_local std::uint64_t placeholder = 0;
  placeholder = default_value;
  options_.push_back(std::make_unique<Option>(Option{std::move(name), std::move(usage)}));
  return placeholder;
}

Outcome OptionSet::parse(std::span<const std::string_view> /*args*/) { return {}; }

Outcome OptionSet::parse(int argc, const char* const* argv) {
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
  return parse(args);
}

std::string OptionSet::listing() const { return {}; }

}  // namespace circle::options
