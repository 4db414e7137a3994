// What one event-log entry is made of, before any layout: the values a log call passes, how
// they pair into keys and values, and the entry itself. Nothing here copies the caller's
// texts; an Entry lives for one log call.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "eventlog/level.hpp"
#include "result/result.hpp"

namespace circle::eventlog {

// An absent value: "<nil>" in the happy and text layouts, null in JSON.
struct Null {};
inline constexpr Null nil{};

// A failure value: shows its description; in JSON the entry also gets the call stack ("_c").
struct Failure {
  std::string_view description;
};

// One argument of a log call. It refers to, and does not copy, the caller's text, which only
// has to live until the call returns.
class Value {
 public:
  enum class Kind : std::uint8_t { text, integer, number, null, failure };

  constexpr Value(std::string_view text) noexcept : kind_(Kind::text), text_(text) {}  // NOLINT
  constexpr Value(const char* text) noexcept : Value(std::string_view(text)) {}        // NOLINT
  Value(const std::string& text) noexcept : Value(std::string_view(text)) {}           // NOLINT
  template <std::integral I>
  requires(!std::same_as<I, bool> &&
           !std::same_as<I, char>) constexpr Value(I integer) noexcept  // NOLINT
      : kind_(Kind::integer), integer_(static_cast<std::int64_t>(integer)) {}
  constexpr Value(double number) noexcept : kind_(Kind::number), number_(number) {}  // NOLINT
  constexpr Value(Null /*unused*/) noexcept : kind_(Kind::null) {}                   // NOLINT
  constexpr Value(Failure failure) noexcept                                          // NOLINT
      : kind_(Kind::failure), text_(failure.description) {}
  Value(const Error& error) noexcept : Value(Failure{error.description()}) {}  // NOLINT

  [[nodiscard]] constexpr Kind kind() const noexcept { return kind_; }
  // The text of a text or failure value.
  [[nodiscard]] constexpr std::string_view text() const noexcept { return text_; }
  [[nodiscard]] constexpr std::int64_t integer() const noexcept { return integer_; }
  [[nodiscard]] constexpr double number() const noexcept { return number_; }

 private:
  Kind kind_;
  std::string_view text_;
  std::int64_t integer_ = 0;
  double number_ = 0;
};

// One key/value pair of an entry's arguments. `key` is nullptr for a lone last argument,
// which every layout shows under "_".
struct Pair {
  const Value* key;
  const Value& value;
};

// Calls `f` with each pair of `args` in order: key, value, key, value..., and a lone last
// argument as a pair without key.
template <class F>
void for_each_pair(std::span<const Value> args, F&& f) {
  std::size_t i = 0;
  for (; i + 1 < args.size(); i += 2) {
    f(Pair{&args[i], args[i + 1]});
  }
  if (i < args.size()) {
    f(Pair{nullptr, args[i]});
  }
}

// The keys an entry's own members use in the JSON and text layouts; a pair with one of them
// is shown with an extra "_" in front.
inline constexpr std::string_view kReservedKeys[] = {"_t", "_p", "_l", "_n", "_m", "_c"};

[[nodiscard]] constexpr bool reserved(std::string_view key) noexcept {
  for (const auto r : kReservedKeys) {
    if (key == r) {
      return true;
    }
  }
  return false;
}

// One entry as a log call makes it.
struct Entry {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string_view pid;     // the process id as text
  std::string_view logger;  // the logger's name
  std::string_view message;
  std::span<const Value> args;
  bool with_stack = true;  // false: no call stack, whatever the values and the level
};

}  // namespace circle::eventlog
