// For tests of the event log and of the code that logs: a logger configuration whose entries are
// the same bytes at every run, its clock, process id and call stack fixed.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "eventlog/config.hpp"

namespace circle::eventlog::testing {

// 2026-12-20 14:03:27.123456 UTC; the tests run with TZ=UTC.
inline std::chrono::system_clock::time_point fixed_time() {
  return std::chrono::system_clock::time_point(std::chrono::microseconds(1'797'775'407'123'456));
}

inline std::string fixed_stack() {
  return "stack";
}

// What a repeatable logger's entries carry in place of the real clock, process id and stack.
struct Fixed {
  std::chrono::system_clock::time_point (*clock)() = fixed_time;
  std::string pid = "4242";
  std::string (*stack)() = fixed_stack;
  // The rate limit's clock, which a test moves by hand; nullptr leaves the config's.
  std::chrono::steady_clock::time_point (*steady_clock)() = nullptr;
};

// `config` with the hooks of `fixed`.
inline Config repeatable(Config config, Fixed fixed = {}) {
  config.clock = fixed.clock;
  config.pid = std::move(fixed.pid);
  config.stack = fixed.stack;
  if (fixed.steady_clock != nullptr) {
    config.steady_clock = fixed.steady_clock;
  }
  return config;
}

}  // namespace circle::eventlog::testing
