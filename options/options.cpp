// Declared options, the parser of an argument vector, and the quoting of values in messages.
#include "options/options.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <optional>
#include <utility>
#include <variant>

#include "text/decimal.hpp"
#include "text/escape.hpp"

namespace circle::options {

// Both variants are built from the same default, so they hold the same alternative, and parsing
// changes only the contents of `value`. The references handed out by text(), boolean() and
// unsigned64() point into `value`, so its alternative must never change.
struct OptionSet::Option {
  std::string name;
  std::string usage;
  // The current value; its alternative is the option's type.
  std::variant<std::string, bool, std::uint64_t> value;
  // The declared default, as the listing shows it.
  std::variant<std::string, bool, std::uint64_t> default_value;
};

std::string quote(std::string_view value) {
  return text::quote_option_value(value);
}

namespace {

// Only these exact spellings count: "tRUE", "yes" and an empty text all give nothing, which the
// parser reports as a parse error.
std::optional<bool> parse_boolean(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return std::nullopt;
}

// Reads an unsigned number in any of the accepted bases. Returns the reason for a refusal as
// the message shows it, or nothing when `result` was set. A malformed text is a parse error even
// when its digits would also be too many.
std::optional<std::string_view> parse_unsigned(std::string_view text, std::uint64_t& result) {
  static constexpr std::string_view kParseError = "parse error";
  int base = 10;
  // Whether an underscore may follow the prefix directly.
  bool prefixed = false;
  // A lone "0" is too short for a prefix and is read as decimal.
  if (text.size() >= 2 && text[0] == '0') {
    const char marker = text[1];
    if (marker == 'x' || marker == 'X') {
      base = 16;
      text.remove_prefix(2);
    } else if (marker == 'o' || marker == 'O') {
      base = 8;
      text.remove_prefix(2);
    } else if (marker == 'b' || marker == 'B') {
      base = 2;
      text.remove_prefix(2);
    } else {
      // A bare leading zero means octal: "017" is 15, and "08" is refused below because 8 is no
      // octal digit.
      base = 8;
      text.remove_prefix(1);
    }
    prefixed = true;
  }
  // Every underscore stands between two digits, or between the prefix and a digit.
  std::string digits;
  // Starting as if a digit had just been read lets "0x_ff" through, while "_1", which has no
  // prefix, is refused.
  bool after_digit = prefixed;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '_') {
      // "1_000" passes as 1000; "1__0" and "1_" are refused here.
      if (!after_digit || i + 1 == text.size() || text[i + 1] == '_') {
        return kParseError;
      }
      after_digit = false;
      continue;
    }
    if (!text::is_digit(text[i], base)) {
      return kParseError;
    }
    digits += text[i];
    after_digit = true;
  }
  // Each character has been checked by now, so "18446744073709551616" is out of range, while the
  // same digits followed by "z" have already returned a parse error.
  const auto number = text::read_digits<std::uint64_t>(digits, base);
  if (number.status == text::DecimalStatus::out_of_range) {
    return "value out of range";
  }
  if (!number.ok()) {
    return kParseError;
  }
  // Written only on success, so a refused text leaves the option's earlier value in place.
  result = number.value;
  return std::nullopt;
}

}  // namespace

OptionSet::OptionSet(std::string program) : program_(std::move(program)) {}
// Defined here, where Option is complete, because destroying the owning pointers in `options_`
// needs its full definition.
OptionSet::~OptionSet() = default;

// Keeps `options_` sorted by name, which the binary search in find() and the order of the listing
// depend on. The vector holds pointers, so later insertions move those and not the options, and
// the returned reference stays valid.
OptionSet::Option& OptionSet::declare(std::unique_ptr<Option> option) {
  assert(find(option->name) == nullptr && "an option is declared once");
  // Taken before the pointer is moved away; the option itself stays where it is.
  Option& declared = *option;
  const auto place = std::lower_bound(options_.begin(), options_.end(), declared.name,
                                      [](const std::unique_ptr<Option>& existing,
                                         const std::string& n) { return existing->name < n; });
  options_.insert(place, std::move(option));
  return declared;
}

OptionSet::Option* OptionSet::find(std::string_view name) const {
  const auto place = std::lower_bound(options_.begin(), options_.end(), name,
                                      [](const std::unique_ptr<Option>& existing,
                                         std::string_view n) { return existing->name < n; });
  return place != options_.end() && (*place)->name == name ? place->get() : nullptr;
}

std::string& OptionSet::text(std::string name, std::string default_value, std::string usage) {
  // Braced initialisers run left to right, so the default is copied into `value` before it is
  // moved into `default_value`; the other order would copy a moved-from string.
  auto option = std::make_unique<Option>(
      Option{std::move(name), std::move(usage), default_value, std::move(default_value)});
  return std::get<std::string>(declare(std::move(option)).value);
}

bool& OptionSet::boolean(std::string name, bool default_value, std::string usage) {
  auto option = std::make_unique<Option>(
      Option{std::move(name), std::move(usage), default_value, default_value});
  return std::get<bool>(declare(std::move(option)).value);
}

std::uint64_t& OptionSet::unsigned64(std::string name, std::uint64_t default_value,
                                     std::string usage) {
  auto option = std::make_unique<Option>(
      Option{std::move(name), std::move(usage), default_value, default_value});
  return std::get<std::uint64_t>(declare(std::move(option)).value);
}

Outcome OptionSet::reject(std::string_view message) const {
  std::string output(message);
  output += '\n';
  output += usage();
  return Outcome{Outcome::Kind::rejected, std::move(output), 2, {}};
}

std::string OptionSet::usage() const {
  return "Usage of " + program_ + ":\n" + listing();
}

// Options are stored as they are read: a repeated one keeps its last value, and a rejection leaves
// those before it set. The first operand ends the options, so in "-n 5 file -help" both "file" and
// "-help" are operands.
Outcome OptionSet::parse(std::span<const std::string_view> args) {
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // An empty argument and a lone "-" are operands too.
    if (arg.size() < 2 || arg[0] != '-') {
      break;
    }
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {
        ++i;  // "--" ends the options and is consumed
        break;
      }
    }
    std::string_view name = arg.substr(dashes);
    // `name` has at least one character here, since "-" and "--" were dealt with above. This
    // refuses "---n" and "-=5".
    if (name[0] == '-' || name[0] == '=') {
      return reject("bad flag syntax: " + std::string(arg));
    }
    std::optional<std::string_view> value;
    // The first '=' splits, so "-addr=a=b" gives "a=b". "-addr=" gives an empty value, which still
    // differs from no value at all.
    if (const auto equals = name.find('='); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    Option* option = find(name);
    if (option == nullptr) {
      // Reached only when no option named "h" is declared; a declared one is parsed like any
      // other.
      if (name == "h") {
        return Outcome{Outcome::Kind::help, usage(), 0, {}};
      }
      return reject("flag provided but not defined: -" + std::string(name));
    }
    // A boolean never takes the next argument: "-help false" sets it to true and leaves "false" as
    // the first operand.
    if (auto* flag = std::get_if<bool>(&option->value)) {
      if (!value) {
        *flag = true;
      } else if (const auto parsed = parse_boolean(*value)) {
        *flag = *parsed;
      } else {
        return reject("invalid boolean value " + quote(*value) + " for -" + std::string(name) +
                      ": parse error");
      }
      continue;
    }
    if (!value) {
      if (i + 1 == args.size()) {
        return reject("flag needs an argument: -" + std::string(name));
      }
      // The next argument is taken whatever it looks like, so "-addr -help" stores "-help" as the
      // text.
      value = args[++i];
    }
    if (auto* number = std::get_if<std::uint64_t>(&option->value)) {
      if (const auto reason = parse_unsigned(*value, *number)) {
        return reject("invalid value " + quote(*value) + " for flag -" + std::string(name) + ": " +
                      std::string(*reason));
      }
    } else {
      std::get<std::string>(option->value) = *value;
    }
  }
  Outcome parsed;
  // `i` stands at the first argument not consumed, or at the end, which gives no operands.
  parsed.operands.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return parsed;
}

Outcome OptionSet::parse(int argc, const char* const* argv) {
  std::vector<std::string_view> args;
  // Starts at 1 to skip the program's name.
  for (int i = 1; i < argc; ++i) {
    args.emplace_back(argv[i]);
  }
  return parse(args);
}

// Shows the declared defaults and not the current values, so parsing does not change the text. An
// empty, zero or false default is left out, and a boolean shows no type.
std::string OptionSet::listing() const {
  std::string out;
  for (const auto& option : options_) {
    out += "  -";
    out += option->name;
    std::string shown_default;
    if (const auto* text = std::get_if<std::string>(&option->default_value)) {
      out += " string";
      if (!text->empty()) {
        shown_default = quote(*text);
      }
    } else if (const auto* number = std::get_if<std::uint64_t>(&option->default_value)) {
      out += " uint";
      if (*number != 0) {
        shown_default = std::to_string(*number);
      }
    } else if (std::get<bool>(option->default_value)) {
      shown_default = "true";
    }
    out += "\n    \t";
    out += option->usage;
    if (!shown_default.empty()) {
      out += " (default " + shown_default + ")";
    }
    out += '\n';
  }
  return out;
}

std::string OptionSet::help(std::string_view operands, std::string_view about) const {
  std::string_view name = program_;
  // Only the last path component is shown, "server" for "/usr/bin/server", whereas usage() prints
  // the program as it was given.
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  std::string out(name);
  out += " [options]";
  if (!operands.empty()) {
    out += ' ';
    out += operands;
  }
  out += "\n\n";
  if (!about.empty()) {
    out += about;
    out += "\n\n";
  }
  return out + "Available options:\n" + listing();
}

}  // namespace circle::options
